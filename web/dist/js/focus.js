// Where the keyboard's focus goes when the control that holds it is removed, hidden or disabled: to the
// control that continues the task, never to the page's body, from where the author would have to Tab all
// the way back.

// Whether `element` can hold the focus now: in the page, enabled and shown.
export function canTakeFocus(element) {
  return Boolean(element) && element !== document.body && element.isConnected && !element.disabled &&
    !element.closest("[hidden]") && element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility !== "hidden";
}

// Focuses the first of `candidates` (elements, or null) that can take the focus; returns it, or null.
export function moveFocus(candidates) {
  for (const element of candidates) {
    if (canTakeFocus(element)) {
      element.focus();
      return element;
    }
  }
  return null;
}

const guarded = [];  // {place, next, holding, origin}
let focused = null;

document.addEventListener("focusin", (event) => {
  for (const entry of guarded) {
    const inside = entry.place.contains(event.target);
    // Where the author was before coming here: the place a notice that goes away returns to.
    if (inside && !entry.holding) entry.origin = focused;
    entry.holding = inside;
  }
  focused = event.target;
});
// A blur the author made (a click on nothing, Escape out of the editor) lets go of the place; one caused by
// the element going away does not. The browser may tell of a removal before it is made: look once it is.
document.addEventListener("focusout", (event) => {
  const { target } = event;
  if (event.relatedTarget) return;
  queueMicrotask(() => {
    if (!canTakeFocus(target)) return;
    for (const entry of guarded) if (entry.place.contains(target)) entry.holding = false;
  });
});

// Watches `place`: when the focus was in it and its element goes, the focus moves to the first control
// that `next(origin)` lists and that can take it (`origin`: what had the focus before it came into the
// place). The check runs once the change is made, before the browser would move the focus to the body.
export function guardFocus(place, next) {
  const entry = { place, next, holding: false, origin: null };
  guarded.push(entry);
  new MutationObserver(() => {
    if (!entry.holding) return;
    if (canTakeFocus(document.activeElement)) return;
    entry.holding = false;
    moveFocus(next(entry.origin));
  }).observe(place, {
    subtree: true, childList: true, attributes: true,
    attributeFilter: ["hidden", "disabled", "class", "style", "data-state", "data-kind"],
  });
  return entry;
}
