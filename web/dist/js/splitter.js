// The handle between the editor and the preview. The preview's share of their common width is what is
// dragged and remembered, so both grow with the window; each keeps a minimum width.

const STORE = "tarnivolk.previewShare";
const DEFAULT_SHARE = 0.5;
const KEY_STEP = 0.02;

function stored() {
  try {
    const value = Number(localStorage.getItem(STORE));
    return value > 0 && value < 1 ? value : null;
  } catch {
    return null;  // storage refused (a private window's policy): the default holds
  }
}

export class Splitter {
  constructor({ handle, workspace, before, after }) {
    Object.assign(this, { handle, workspace, before, after });
    this.apply(stored() ?? DEFAULT_SHARE);
    handle.addEventListener("pointerdown", (event) => this.grab(event));
    handle.addEventListener("keydown", (event) => this.key(event));
    handle.addEventListener("dblclick", () => this.set(DEFAULT_SHARE));
  }

  apply(share) {
    this.share = Math.min(0.85, Math.max(0.15, share));
    this.workspace.style.setProperty("--edit-share", `${1 - this.share}fr`);
    this.workspace.style.setProperty("--preview-share", `${this.share}fr`);
    this.handle.setAttribute("aria-valuenow", String(Math.round(this.share * 100)));
  }

  set(share) {
    this.apply(share);
    try {
      localStorage.setItem(STORE, String(this.share));
    } catch {
      // kept for this page only
    }
  }

  // The share that puts the handle's centre at the pointer.
  shareAt(clientX) {
    const left = this.before.getBoundingClientRect().left;
    const right = this.after.getBoundingClientRect().right;
    const handle = this.handle.getBoundingClientRect().width;
    const total = right - left - handle;
    return total > 0 ? (right - clientX - handle / 2) / total : this.share;
  }

  grab(event) {
    if (event.button !== 0) return;
    event.preventDefault();
    this.handle.setPointerCapture(event.pointerId);
    this.handle.dataset.dragging = "yes";
    const move = (e) => this.apply(this.shareAt(e.clientX));
    const drop = () => {
      this.handle.removeEventListener("pointermove", move);
      this.handle.removeEventListener("pointerup", drop);
      this.handle.removeEventListener("pointercancel", drop);
      delete this.handle.dataset.dragging;
      this.set(this.share);
    };
    this.handle.addEventListener("pointermove", move);
    this.handle.addEventListener("pointerup", drop);
    this.handle.addEventListener("pointercancel", drop);
  }

  // Left and Right move the handle: the preview grows to the left.
  key(event) {
    const delta = { ArrowLeft: KEY_STEP, ArrowRight: -KEY_STEP }[event.key];
    if (delta === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    this.set(this.share + delta);
  }
}
