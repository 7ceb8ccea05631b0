"""The authoring page as an author uses it: Debian's Chromium, driven by chromedriver, against `tarnivolk open`
on a `tarnivolk init` project with the Python stand-in. One table of scenarios; each checks what the page
shows at its end and what is on disk.

    /usr/bin/python3 authoring_page_test.py --tarnivolk PATH --scenario NAME
    /usr/bin/python3 authoring_page_test.py --list

Exit status 0 when the scenario passes, 1 when it fails (with a screenshot and the service's log), and 77
when the browser or its driver is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

import harness
from harness import wait_for

SKIP = 77


class Page:
    """The page in the browser, with the looks and moves the scenarios need."""

    def __init__(self, driver, service):
        self.driver = driver
        self.service = service

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def load(self):
        self.driver.get(self.service.url)
        self.wait_online()

    def first_run(self, path="scenes/scene1.tvpy"):
        """Loads the page, opens `path`, runs it and waits for its first frame."""
        self.load()
        self.open_file(path)
        self.click("run")
        self.wait_run(1)
        wait_for(lambda: self.stage().get("painted") == "yes", what="the first frame")

    def wait_online(self, timeout=20):
        wait_for(lambda: self.js("return document.body.dataset.connection") == "online", timeout, "the page online")

    def css(self, selector):
        return self.driver.find_element("css selector", selector)

    def click_css(self, selector):
        """Clicks what matches; the tree is rebuilt on outside changes, so a stale element is looked up again."""
        def clicked():
            self.css(selector).click()
            return True
        wait_for(clicked, what=f"a click on {selector}")

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def tree(self):
        """[(path, kind, expanded or None, visible)] in tree order."""
        return self.js("""return [...document.querySelectorAll('#files [role=treeitem]')].map(i => [
            i.dataset.path, i.dataset.kind, i.getAttribute('aria-expanded'), !i.closest('ul[hidden]')])""")

    def selected(self):
        return self.js("return [...document.querySelectorAll('#files [aria-selected=true]')].map(i => i.dataset.path)")

    def open_file(self, path):
        wait_for(lambda: self.js("return !!document.querySelector(`#files [data-path='${arguments[0]}']`)", path),
                 what=f"{path} in the tree")
        self.click_css(f"#files [data-path='{path}'] > .row")
        wait_for(lambda: self.text("file-name") == path and self.editor_text() == self.service.read(path),
                 what=f"{path} open in the editor")

    def editor_kind(self):
        return self.js("return document.getElementById('editor-host').dataset.editor")

    def editor_text(self):
        return self.js("""const cm = document.querySelector('.CodeMirror');
            return cm ? cm.CodeMirror.getValue() : document.querySelector('.plain-editor').value""")

    def type_in_editor(self, text):
        """Replaces the editor's text by typing, as an author would."""
        from selenium.webdriver.common.keys import Keys
        if self.editor_kind() == "codemirror":
            self.css(".CodeMirror-code").click()
            target = self.driver.switch_to.active_element
        else:
            target = self.css(".plain-editor")
            target.click()
        target.send_keys(Keys.CONTROL, "a")
        target.send_keys(Keys.DELETE)
        target.send_keys(text)
        wait_for(lambda: self.editor_text() == text, what="the typed text in the editor")

    def keys(self, *keys, to=None):
        from selenium.webdriver.common.action_chains import ActionChains
        if to is not None:
            self.css(to).click() if isinstance(to, str) else to.click()
        ActionChains(self.driver).send_keys(*keys).perform()

    def save_with_keyboard(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("s").key_up(Keys.CONTROL).perform()

    def runs(self):
        """[{n, outcome, summary, why, hidden, lines: [(stream, text)]}] of the output panel, oldest first."""
        return self.js("""return [...document.querySelectorAll('#output details.run')].map(r => ({
            n: Number(r.dataset.run), outcome: r.dataset.outcome,
            summary: r.querySelector('.outcome').textContent,
            why: r.querySelector('.why')?.textContent || '',
            hidden: r.querySelector('.hidden-lines').hidden ? '' : r.querySelector('.hidden-lines').textContent,
            lines: [...r.querySelectorAll('.lines .stdout, .lines .stderr')].map(l => [l.className,
                l.className === 'stderr' ? l.lastChild.textContent : l.textContent])}))""")

    def run(self, n):
        runs = [r for r in self.runs() if r["n"] == n]
        return runs[0] if runs else None

    def wait_run(self, n, outcome="ok", timeout=30):
        def ended():
            run = self.run(n)
            return run if run and run["outcome"] not in ("running",) else None
        run = wait_for(ended, timeout, f"run {n} to end")
        assert run["outcome"] == outcome, f"run {n}: {run}"
        return run

    def export_state(self):
        return self.js("return document.getElementById('exports').dataset.state")

    def click(self, element_id):
        self.css(f"#{element_id}").click()

    def enabled(self, element_id):
        return self.js("return !document.getElementById(arguments[0]).disabled", element_id)

    def enabled_css(self, selector):
        return self.js("return !document.querySelector(arguments[0]).disabled", selector)

    def stage(self):
        return self.js("const s = document.getElementById('stage').dataset; return {...s}")

    def picture(self):
        """A digest of the preview canvas and the share of its pixels that are dark (drawn ink)."""
        return self.js("""const c = document.getElementById('frame');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let hash = 0, dark = 0;
            for (let i = 0; i < d.length; i += 4) {
              hash = (hash * 31 + d[i] + d[i + 1] * 3 + d[i + 2] * 7 + d[i + 3] * 11) | 0;
              if (d[i + 3] > 0 && d[i] + d[i + 1] + d[i + 2] < 200) dark++;
            }
            return {hash, dark: dark / (d.length / 4)}""")

    def marks(self):
        """{kind: [frame, ...]} of the timeline."""
        return self.js("""const out = {};
            for (const m of document.querySelectorAll('#marks [data-kind]'))
              (out[m.dataset.kind] = out[m.dataset.kind] || []).push(Number(m.dataset.frame));
            return out""")

    def label_frame(self):
        label = self.text("frame-label")  # "frame N of M"
        words = label.split()
        return int(words[1]), int(words[3])

    def wait_greeted(self):
        """Waits until the connection's greeting is over: from then on the page starts no run by itself."""
        wait_for(lambda: self.js("return document.body.dataset.greeting") == "over", what="the greeting over")

    def after_frames(self, count):
        """Returns once the page has drawn `count` more frames (its own clock, not the test's)."""
        self.driver.execute_async_script("""let [left, done] = arguments;
            const step = () => (--left <= 0 ? done() : requestAnimationFrame(step));
            requestAnimationFrame(step);""", count)

    def pixels(self, rect, pad=0):
        """The page's pixels in `rect` (CSS px), as drawn: a Shot whose ink marks those unlike the most
        common colour of the rect grown by `pad`."""
        grown = {"x": rect["x"] - pad, "y": rect["y"] - pad, "width": rect["width"] + 2 * pad,
                 "height": rect["height"] + 2 * pad}
        png = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": False, "clip": {**grown, "scale": 1}})["data"]
        self.driver.set_script_timeout(30)
        rows = self.driver.execute_async_script("""const [data, done] = arguments;
            const image = new Image();
            image.onload = () => {
              const canvas = document.createElement('canvas');
              [canvas.width, canvas.height] = [image.width, image.height];
              const context = canvas.getContext('2d');
              context.drawImage(image, 0, 0);
              const d = context.getImageData(0, 0, image.width, image.height).data, rows = [];
              for (let y = 0; y < image.height; y++) {
                const row = [];
                for (let x = 0; x < image.width; x++) row.push((d[(y * image.width + x) * 4] << 16) |
                  (d[(y * image.width + x) * 4 + 1] << 8) | d[(y * image.width + x) * 4 + 2]);
                rows.push(row);
              }
              done(rows);
            };
            image.src = `data:image/png;base64,${data}`;""", png)
        return Shot(rows, pad)

    def watch_requests(self, path=None):
        """From now on records the page's requests; answers to its reads of `path` count in file_reads and
        can be held back (hold_reads)."""
        self.js(FETCH_WATCH)
        self.js("window.__watch.path = arguments[0]", path)

    def requests(self):
        return self.js("return window.__watch.requests")

    def file_reads(self):
        """How many answers to reads of the watched file the page has taken in."""
        return self.js("return window.__watch.read")

    def hold_reads(self, hold):
        """Holds back the answers to reads of the watched file from now on, or lets all of them through."""
        self.js("window.__watch.hold = arguments[0]; if (!arguments[0]) window.__watch.release()", hold)

    def held_reads(self):
        return self.js("return window.__watch.held.length")

    def release_reads(self):
        """Lets the held answers through and waits until the page has taken them in."""
        held, reads = self.held_reads(), self.file_reads()
        self.js("window.__watch.release()")
        wait_for(lambda: self.file_reads() >= reads + held, what="the held answers taken in")

    # --- accessibility, keyboard and layout looks

    def axe(self, state):
        """Runs axe-core on the page, with its target-size rule (off by default) on; fails on any serious or
        critical finding, naming `state`."""
        if not self.js("return !!window.axe"):
            self.js(AXE.read_text(encoding="utf-8"))
        self.driver.set_script_timeout(60)
        found = self.driver.execute_async_script("""const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ['violations'], rules: {'target-size': {enabled: true}}})
              .then((r) => done(r.violations.map((v) =>
              ({id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' '))}))),
              (e) => done([{id: 'axe failed', impact: 'critical', nodes: [String(e)]}]))""")
        serious = [v for v in found if v["impact"] in ("serious", "critical")]
        assert not serious, f"{state}: {serious}"

    def console_errors(self):
        """The page's console errors since the last look (the driver hands each entry out once)."""
        return [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def active(self):
        return self.js("const a = document.activeElement; return a.id || a.dataset.path || a.className || a.tagName")

    def tab_to(self, selector, shift=False, limit=120):
        """Presses Tab (or Shift-Tab) until the focus is on what matches `selector`."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        for _ in range(limit):
            if self.js("return !!document.activeElement.closest(arguments[0])", selector):
                return
            self.tab(shift)
        raise AssertionError(f"Tab never reached {selector}")

    def tab(self, shift=False):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        if self.js("return !!document.activeElement.closest('.CodeMirror')"):
            ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()  # as the key hints say
        chain = ActionChains(self.driver)
        if shift:
            chain.key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
        else:
            chain.send_keys(Keys.TAB).perform()

    def ring_problem(self):
        """Why the focused element's focus ring cannot be seen, or None when it can."""
        return self.js(FOCUS_RING)

    def unreachable(self):
        """The visible controls that cannot be brought into view and hit, and any horizontal cut."""
        return self.js(REACHABLE)

    def socket_run(self, path):
        """Runs `path` on a WebSocket of the test's own and returns that run's "tree" message."""
        return self.driver.execute_async_script("""
            const [path, token, done] = arguments;
            const ws = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
            ws.onopen = () => ws.send(JSON.stringify({type: 'run', path}));
            ws.onmessage = (e) => { const m = JSON.parse(e.data); if (m.type === 'tree') { ws.close(); done(m); } };
            ws.onerror = () => done(null);""", path, harness.TOKEN)

AXE = Path(__file__).resolve().parent / "vendor" / "axe-core" / "axe.min.js"

class Shot:
    """Pixels (0xRRGGBB rows) of a part of the page; `ink`: 0/1 rows of the inner rect, 1 where a pixel is
    far from the most common colour (the background)."""

    def __init__(self, rows, pad):
        counts = {}
        for row in rows:
            for colour in row:
                counts[colour] = counts.get(colour, 0) + 1
        self.background = max(counts, key=counts.get)
        far = lambda c: sum(abs(((c >> s) & 255) - ((self.background >> s) & 255)) for s in (0, 8, 16)) > 90
        inner = rows[pad:len(rows) - pad] if pad else rows
        self.ink = [[int(far(c)) for c in (row[pad:len(row) - pad] if pad else row)] for row in inner]

    def picture(self):
        return "\n" + "\n".join("".join("#" if i else "." for i in row) for row in self.ink)


# The page's requests, recorded; the answers to its reads of one file counted once the page has read their
# text, and held back while `hold` is set, as a slow network would.
FETCH_WATCH = """
if (window.__watch) return;
const real = window.fetch.bind(window);
const watch = window.__watch = {path: null, hold: false, held: [], requests: [], read: 0};
watch.release = () => { for (const go of watch.held.splice(0)) go(); };
window.fetch = async (input, init = {}) => {
  const address = new URL(typeof input === 'string' ? input : input.url, location.href);
  const method = (init.method || 'GET').toUpperCase();
  const path = address.searchParams.get('path');
  watch.requests.push(`${method} ${address.pathname}${path ? ' ' + path : ''}`);
  const response = await real(input, init);
  if (method !== 'GET' || address.pathname !== '/file' || path !== watch.path) return response;
  if (watch.hold) await new Promise((resolve) => watch.held.push(resolve));
  for (const name of ['text', 'blob']) {
    const read = response[name].bind(response);
    // Counted after the page's own steps that follow the read.
    response[name] = async () => { const body = await read(); setTimeout(() => watch.read++, 0); return body; };
  }
  return response;
};
"""

# The ring is drawn by the focused element, by its row (tree items) or by the editor's box; it must be a
# real outline, and no ancestor that clips may cut it.
FOCUS_RING = """
const focused = document.activeElement;
if (!focused || focused === document.body) return 'nothing focused';
const drawer = focused.matches('[role=treeitem]') ? focused.querySelector('.row')
  : focused.closest('.CodeMirror') || focused;
const style = getComputedStyle(drawer);
const width = parseFloat(style.outlineWidth);
if (style.outlineStyle === 'none' || !(width >= 1)) return `${focused.outerHTML.slice(0, 80)}: no outline`;
const grow = width + parseFloat(style.outlineOffset || '0');
const box = drawer.getBoundingClientRect();
const ring = {left: box.left - grow, top: box.top - grow, right: box.right + grow, bottom: box.bottom + grow};
for (let up = drawer.parentElement; up && up !== document.documentElement; up = up.parentElement) {
  const s = getComputedStyle(up);
  const clips = s.overflowX !== 'visible' || s.overflowY !== 'visible' || /paint|strict|content/.test(s.contain);
  if (!clips || up === document.body) continue;
  const r = up.getBoundingClientRect();
  const inner = {left: r.left + up.clientLeft, top: r.top + up.clientTop,
                 right: r.left + up.clientLeft + up.clientWidth, bottom: r.top + up.clientTop + up.clientHeight};
  if (ring.left < inner.left - 0.5 || ring.top < inner.top - 0.5 || ring.right > inner.right + 0.5 ||
      ring.bottom > inner.bottom + 0.5)
    return `${focused.outerHTML.slice(0, 80)}: ring cut by ${up.id || up.className || up.tagName}`;
}
return null;
"""

# Every visible control, brought into view as the browser would for it, must be the element found at its
# middle; the page must be no wider than the window.
REACHABLE = """
const problems = [];
const root = document.scrollingElement;
if (root.scrollWidth > innerWidth + 1) problems.push(`page ${root.scrollWidth} px wide in ${innerWidth}`);
const controls = document.querySelectorAll(
  'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"]), [role=treeitem], .CodeMirror');
for (const control of controls) {
  if (!control.getClientRects().length || getComputedStyle(control).visibility === 'hidden') continue;
  control.scrollIntoView({block: 'center', inline: 'center'});
  const r = control.getBoundingClientRect();
  const target = control.matches('[role=treeitem]') ? control.querySelector('.row') : control;
  const t = target.getBoundingClientRect();
  const x = t.left + Math.min(t.width / 2, 12), y = t.top + Math.min(t.height / 2, 10);
  const hit = document.elementFromPoint(x, y);
  const name = control.id || control.name || control.dataset.path || control.textContent.trim().slice(0, 20) ||
    control.className;
  if (r.right > innerWidth + 1 || r.left < -1) problems.push(`${name}: cut at the side`);
  else if (!hit || !control.contains(hit)) problems.push(`${name}: covered or clipped`);
}
root.scrollTo(0, 0);
return problems;
"""


# --- the scenarios ------------------------------------------------------------------------------------------

TWO_SCENES = """with Scene("Intro"):
    stext("Hello world!").fade_out()
with Scene("Second"):
    stext("Second scene", size=40).fade_out(frames=24)
"""


def open_and_list(page, service):
    """The tree lists the project; folders open and close from the keyboard; new files and folders; a
    refresh on an outside change keeps the selection and the open folders."""
    from selenium.webdriver.common.keys import Keys
    page.load()
    wait_for(lambda: page.tree(), what="the file tree")
    assert [(p, k) for p, k, _, _ in page.tree()] == [
        ("scenes", "dir"), ("scenes/scene1.tvpy", "scene"), ("sequences", "dir"),
        ("sequences/sequence1.tvsq", "sequence"), ("prologue.py", "config"), ("tarnivolk.toml", "config")], page.tree()

    first = page.css("#files [data-path='scenes']")
    page.js("arguments[0].focus()", first)
    page.keys(Keys.ARROW_LEFT)
    assert page.tree()[1] == ["scenes/scene1.tvpy", "scene", None, False], "Left closes the folder"
    page.keys(Keys.ARROW_RIGHT, Keys.ARROW_DOWN, Keys.ENTER)
    wait_for(lambda: page.text("file-name") == "scenes/scene1.tvpy", what="Enter opens the file")
    assert page.editor_text() == service.read("scenes/scene1.tvpy")
    assert page.selected() == ["scenes/scene1.tvpy"]

    # New items go into the chosen file's folder.
    page.click("new-file")
    page.keys("scene2.tvpy", Keys.ENTER)
    wait_for(lambda: page.text("file-name") == "scenes/scene2.tvpy", what="the new file open")
    assert service.path("scenes/scene2.tvpy").read_text() == ""
    page.click("new-dir")
    page.keys("more", Keys.ENTER)
    wait_for(lambda: service.path("scenes/more").is_dir(), what="the new folder on disk")
    page.click_css("#files [data-path='scenes/scene2.tvpy'] > .row")
    page.click("new-file")
    page.keys("scene2.tvpy", Keys.ENTER)
    wait_for(lambda: "already exists" in page.js("return document.querySelector('#new-item .error').textContent"),
             what="the refusal of a second file of the same name")
    page.keys(Keys.ESCAPE)

    # Close a folder, then change the project from outside: the refreshed tree keeps both states.
    page.click_css("#files [data-path='sequences'] > .row")
    service.write("scenes/outside.tvpy", "print('hi')\n")
    wait_for(lambda: any(p == "scenes/outside.tvpy" for p, *_ in page.tree()), what="the outside file listed")
    tree = {p: (e, v) for p, _, e, v in page.tree()}
    assert tree["sequences"][0] == "false" and tree["sequences/sequence1.tvsq"][1] is False, tree
    assert page.selected() == ["scenes/scene2.tvpy"], page.selected()

    # A file that is not text does not open, and says so.
    service.path("picture.png").write_bytes(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe")
    wait_for(lambda: page.js("return !!document.querySelector(`#files [data-path='picture.png']`)"), what="the picture")
    page.click_css("#files [data-path='picture.png'] > .row")
    wait_for(lambda: "picture.png cannot be opened: it is not a text file." in page.text("editor-notice"),
             what="the picture refused")

    # A file over the service's save limit opens read-only and says why.
    service.write("big.txt", "x" * 99 + "\n" + ("y" * 99 + "\n") * 25000)
    page.open_file("big.txt")
    assert page.js("return !document.getElementById('read-only').hidden") and not page.enabled("save")
    assert "larger than 2 MiB, the most the service saves, so it opens read-only" in page.text("editor-notice"), \
        page.text("editor-notice")


def deep_folders(page, service):
    """A folder below the levels the service lists at once is listed when it is opened, and its files open."""
    deep = "talk/1/2/3/4/5"  # level 6: listed without its contents
    service.write(f"{deep}/6/7/8/deep.tvpy", 'with Scene():\n    stext("Deep").fade_out()\n')
    page.load()
    wait_for(lambda: page.js("return document.querySelector(`#files [data-path='${arguments[0]}']`)?.dataset.unlisted",
                             deep) == "yes", what="the unlisted folder")
    page.click_css(f"#files [data-path='{deep}'] > .row")
    wait_for(lambda: f"{deep}/6/7/8/deep.tvpy" in [p for p, *_ in page.tree()], what="the deeper folder listed")
    tree = {p: (kind, expanded, visible) for p, kind, expanded, visible in page.tree()}
    assert tree[deep] == ("dir", "true", True), tree[deep]
    assert tree[f"{deep}/6/7/8/deep.tvpy"] == ("scene", None, True), tree
    assert "Not listed" not in page.text("files")
    page.open_file(f"{deep}/6/7/8/deep.tvpy")
    page.click("run")
    page.wait_run(1)
    wait_for(lambda: page.stage().get("painted") == "yes", what="the deep scene's frame")


def run_scene(page, service):
    """Run is offered for scene files only; a run shows its output and a painted frame, and the timeline
    carries the marks of the run's "tree" message."""
    service.write("scenes/two.tvpy", 'print("making two scenes")\n' + TWO_SCENES)
    page.load()
    page.open_file("tarnivolk.toml")
    assert not page.enabled("run"), "a project file is not a scene"
    page.open_file("scenes/two.tvpy")
    assert page.editor_kind() == "codemirror"
    assert page.js("return document.querySelector('.CodeMirror-linenumber') !== null"), "line numbers"
    wait_for(lambda: page.js("return document.querySelector('.cm-keyword') !== null"), what="Python highlighting")
    page.click("run")
    run = page.wait_run(1)
    assert ["stdout", "making two scenes"] in run["lines"], run
    wait_for(lambda: page.stage().get("painted") == "yes", what="a painted frame")
    assert page.picture()["dark"] > 0.001, "the frame shows the text"
    assert page.label_frame() == (0, 83)

    tree = page.socket_run("scenes/two.tvpy")
    marks = page.marks()
    assert marks["key"] == tree["key_frames"] and marks["cue"] == tree["cue_frames"], (marks, tree)
    assert marks["scene"] == [0, 36], marks
    assert page.js("return [...document.querySelectorAll('.scene-name')].map(e => e.textContent)") == \
        ["Intro", "Second"]
    assert "Frames of run 1" in page.text("frames-from") and page.stage()["fresh"] == "current"

    # Inspect: a click on the text of the 300 x 200 frame names its node and outlines it.
    page.click("inspect")
    page.js("""const stage = document.getElementById('stage'), box = stage.getBoundingClientRect();
        const fit = Math.min((box.width - 12) / 300, (box.height - 12) / 200);
        const x = box.left + (box.width - 300 * fit) / 2 + 60 * fit, y = box.top + (box.height - 200 * fit) / 2 + 35 * fit;
        stage.dispatchEvent(new MouseEvent('click', {clientX: x, clientY: y, bubbles: true}));""")
    wait_for(lambda: "text “Hello world!”" in page.text("pick-info"), what="the picked node named")
    assert page.js("return !document.getElementById('pick-outline').hidden")


def edit_save_rerun(page, service):
    """Ctrl-S saves the edited scene to disk, the page runs it again by itself, and the frame changes."""
    page.first_run()
    before = page.picture()
    edited = 'with Scene(): stext("Edited and saved", size=48, y=80).fade_out()'
    page.type_in_editor(edited)
    assert page.js("return !document.getElementById('dirty').hidden"), "unsaved edits are marked"
    page.save_with_keyboard()
    wait_for(lambda: service.read("scenes/scene1.tvpy") == edited, what="the saved file on disk")
    wait_for(lambda: page.js("return document.getElementById('dirty').hidden"), what="the mark cleared")
    run = page.wait_run(2)
    assert "after the save" in run["why"], run
    wait_for(lambda: page.picture()["hash"] != before["hash"], what="a new frame")


def outside_edit(page, service):
    """An outside edit reloads a clean editor and re-runs; with unsaved edits the page offers both versions;
    an outside change of the prologue re-runs the scene too."""
    page.first_run()
    before = page.picture()

    outside = 'with Scene():\n    stext("Changed outside", y=100).fade_out()\n'
    service.write("scenes/scene1.tvpy", outside)
    wait_for(lambda: page.editor_text() == outside, what="the editor reloaded")
    assert "changed on disk" in page.text("editor-notice")
    page.wait_run(2)
    wait_for(lambda: page.picture()["hash"] != before["hash"], what="the new frame")

    page.type_in_editor("# my unsaved edit\n")
    service.write("scenes/scene1.tvpy", outside + "# second outside edit\n")
    wait_for(lambda: "unsaved edits" in page.text("editor-notice"), what="the conflict notice")
    assert page.editor_text() == "# my unsaved edit\n", "the edits stay"
    assert "# second outside edit" in page.js("return document.querySelector('#editor-notice .disk-version').textContent")
    assert page.run(3) is None, "no run over unsaved edits"
    page.css("#editor-notice .actions button").click()  # "Load the disk version"
    wait_for(lambda: page.editor_text() == outside + "# second outside edit\n", what="the disk version loaded")
    page.wait_run(3)

    service.write("prologue.py", service.read("prologue.py").replace("width=300", "width=400"))
    page.wait_run(4)


def run_twice_stop(page, service):
    """A second Run replaces the first; the first's late "done" does not end the second, which Stop ends."""
    service.write("scenes/slow.tvpy", 'import time\nprint("slow start", flush=True)\ntime.sleep(10)\n')
    page.load()
    page.open_file("scenes/slow.tvpy")
    page.click("run")
    wait_for(lambda: ["stdout", "slow start"] in (page.run(1) or {"lines": []})["lines"], what="run 1 going")
    assert page.js("return document.getElementById('run-state').dataset.state") == "running"
    page.click("run")
    page.wait_run(1, "stopped")
    wait_for(lambda: ["stdout", "slow start"] in (page.run(2) or {"lines": []})["lines"], what="run 2 going")
    assert page.run(2)["outcome"] == "running" and page.enabled("stop"), page.runs()
    started = time.monotonic()
    page.click("stop")
    run = page.wait_run(2, "stopped", timeout=8)
    assert time.monotonic() - started < 8 and "stopped on request" in run["summary"], run
    assert not page.enabled("stop") and page.text("run-state") == ""

    # Leaving the page stops its run.
    page.click("run")
    wait_for(lambda: ["stdout", "slow start"] in (page.run(3) or {"lines": []})["lines"], what="run 3 going")
    assert any("slow.tvpy" in line for line in scene_processes(service))
    page.driver.get("about:blank")
    wait_for(lambda: not any("slow.tvpy" in line for line in scene_processes(service)), 5, "the run stopped")


def failing_scene(page, service):
    """Failed runs say how they failed, and the preview marks its frames as older."""
    page.first_run()
    cases = [  # scene text, outcome, words of the summary, a line it printed, the line marked in the editor
        ('print("before")\nraise ValueError("the scene is broken")\n', "failed", "exit code 1",
         ["stderr", "ValueError: the scene is broken"], "2"),
        # The starter prologue's star import must leave write_tree(data) in place.
        ("write_tree('{bad')\n", "failed", "does not parse", None, None),
        ('print("nothing drawn")\n', "empty", "wrote no animation", ["stdout", "nothing drawn"], None),
    ]
    for n, (scene, outcome, words, line, marked) in enumerate(cases, start=2):
        service.write(f"scenes/bad{n}.tvpy", scene)
        page.open_file(f"scenes/bad{n}.tvpy")
        page.click("run")
        run = page.wait_run(n, outcome)
        assert words in run["summary"] and "exit code 0" not in run["summary"].replace("exit code 0, but", ""), run
        if line:
            assert line in run["lines"], run
        assert page.js("return document.getElementById('editor-host').dataset.errorLine || null") == marked
        if marked:
            assert page.text("error-at") == f"✗ error at line {marked}"
            assert "raise ValueError" in page.js("return document.querySelector('.CodeMirror .error-line').textContent")
        assert page.stage()["fresh"] == "older", page.stage()
        assert "Older" in page.text("frames-from") and "Frames of run 1 · scene1.tvpy" in page.text("frames-from")


def play_pause(page, service):
    """Play advances the label at about the frame rate and pause stops it; the keys move the playhead;
    one scene can be shown alone."""
    from selenium.webdriver.common.keys import Keys
    service.write("scenes/long.tvpy", 'with Scene("Long"):\n    stext("Playing").fade_out(frames=180)\n'
                  'with Scene("Tail"):\n    stext("Tail").fade_out()\n')
    page.load()
    page.open_file("scenes/long.tvpy")
    page.click("run")
    page.wait_run(1)
    wait_for(lambda: page.stage().get("painted") == "yes", what="the first frame")
    assert page.label_frame() == (0, 239)

    page.keys(" ", to="#stage")
    wait_for(lambda: page.label_frame()[0] >= 3, what="playback to start")
    first, t0 = page.label_frame()[0], time.monotonic()
    second = wait_for(lambda: (lambda at: at if at >= first + 48 else None)(page.label_frame()[0]), 10,
                      "two seconds of frames at 24 per second", interval=0.01)
    rate = (second - first) / (time.monotonic() - t0)
    assert 24 * 0.45 <= rate <= 24 * 1.15, f"{rate:.1f} frames per second at 24"
    page.keys(" ")
    wait_for(lambda: page.text("play").endswith("Play"), what="the pause")
    paused = page.label_frame()[0]
    page.after_frames(15)  # playing, the label would have moved on within these
    assert page.label_frame()[0] == paused

    page.keys(Keys.END)
    assert page.label_frame() == (239, 239)
    page.keys(Keys.HOME, Keys.ARROW_RIGHT)
    assert page.label_frame()[0] == 1
    from selenium.webdriver.common.action_chains import ActionChains
    ActionChains(page.driver).key_down(Keys.SHIFT).send_keys(Keys.ARROW_RIGHT).key_up(Keys.SHIFT).perform()
    assert page.label_frame()[0] == 204, "the next cue: the second scene's start"
    wait_for(lambda: page.stage().get("frame") == "204", what="the cue's frame drawn")

    from selenium.webdriver.support.select import Select
    Select(page.css("#scene-picker")).select_by_value("1")
    assert page.label_frame() == (0, 35), "the second scene alone, its own frames"
    assert page.marks()["scene"] == [0]


EXPORT_FIELD = "#exports form [name='{}']"


def export(page, expect="done", timeout=90):
    """Presses Export and returns the result line once the export has ended as `expect`."""
    page.css(EXPORT_FIELD.format("start")).click()
    wait_for(lambda: page.export_state() in ("done", "error", "asking"), timeout, "the export to end")
    result = page.js("return document.querySelector('#exports .result').textContent")
    assert page.export_state() == expect, result
    return result


def export_video(page, service):
    """The video export's bar reaches the total and exports/ holds the video; the sequence exports write
    their files, a typed name keeping to the kind's extension; a bad name is refused with the service's
    message; the preview does not move while the export reports."""
    page.first_run()
    stage = "return JSON.stringify(document.getElementById('stage').getBoundingClientRect())"
    before = page.js(stage)
    field = page.css(EXPORT_FIELD.format("filename"))
    field.clear()
    field.send_keys("../clip.mp4")
    assert "Invalid filename" in export(page, "error")
    assert page.js(stage) == before, "the error line moved the preview"
    field.clear()
    field.send_keys("clip.mp4")
    assert "exports/clip.mp4" in export(page)
    assert page.js(stage) == before, "the progress moved the preview"
    bar = page.js("const b = document.querySelector('#exports progress'); return [b.dataset.done, b.dataset.total]")
    assert bar == ["36", "36"], bar
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", str(service.path("exports/clip.mp4"))],
                           capture_output=True, text=True, check=True)
    assert probe.stdout.strip() == "36", probe

    page.css("#exports [data-kind='pdf']").click()
    from selenium.webdriver.support.select import Select
    Select(page.css(EXPORT_FIELD.format("pages"))).select_by_value("all_frames")
    assert "exports/clip.pdf" in export(page)
    pages = subprocess.run(["qpdf", "--show-npages", str(service.path("exports/clip.pdf"))],
                           capture_output=True, text=True, check=True)
    assert pages.stdout.strip() == "36", pages
    subprocess.run(["qpdf", "--check", str(service.path("exports/clip.pdf"))], capture_output=True, check=True)

    page.css("#exports [data-kind='package']").click()
    assert "exports/clip.tvpkg" in export(page)
    assert service.path("exports/clip.tvpkg").stat().st_size > 0
    # The written path leads to the file in the tree.
    page.css("#exports .result a.path").click()
    wait_for(lambda: page.js("return document.activeElement.dataset.path") == "exports/clip.tvpkg",
             what="the export shown in the tree")


def bad_project_file(page, service):
    """A tarnivolk.toml that does not load is saved, and the parser's message shows beside the editor."""
    page.load()
    page.open_file("tarnivolk.toml")
    page.type_in_editor("fps = = 24\n")
    page.save_with_keyboard()
    wait_for(lambda: "cannot load it" in page.text("editor-notice"), what="the loader's message")
    message = page.js("return document.querySelector('#editor-notice pre.message').textContent")
    assert "fps = = 24" in message or "line 1" in message, message
    assert service.read("tarnivolk.toml") == "fps = = 24\n"
    assert page.text("project-status") == "24 frames per second", "the service keeps its settings"
    page.type_in_editor('fps = 30\nprologue = "prologue.py"\n')
    page.save_with_keyboard()
    wait_for(lambda: page.text("project-status") == "30 frames per second", what="the new rate")
    assert page.js("return document.getElementById('editor-notice').hidden")


def reconnect(page, service):
    """The service stopped: a banner within 2 s and the controls off; started again on the same port, the
    page reconnects by itself and runs the scene again to bring its animation back."""
    page.first_run()
    port = service.port
    service.stop()
    stopped = time.monotonic()
    wait_for(lambda: page.js("return !document.getElementById('banner').hidden"), 2.0, "the banner")
    assert page.js("return document.body.dataset.connection") != "online"
    assert "lost" in page.text("banner-text") or "does not answer" in page.text("banner-text"), page.text("banner-text")
    assert not page.enabled("run") and not page.enabled("save") and not page.enabled("new-file")
    service.start(port)
    page.wait_online(timeout=20)
    run = page.wait_run(2)
    assert "restore the animation" in run["why"], run
    wait_for(lambda: page.js("return document.getElementById('banner').hidden"), what="the banner gone")
    assert page.enabled("run")
    wait_for(lambda: page.stage().get("painted") == "yes" and page.stage()["fresh"] == "current", what="frames back")


def plain_editor(page, service):
    """Without CodeMirror the page edits in a text area and still saves and runs."""
    page.load()
    assert page.editor_kind() == "plain"
    page.open_file("scenes/scene1.tvpy")
    page.click("run")
    page.wait_run(1)
    text = 'with Scene(): stext("Plain text area").fade_out()'
    page.type_in_editor(text)
    page.save_with_keyboard()
    wait_for(lambda: service.read("scenes/scene1.tvpy") == text, what="the saved file")
    page.wait_run(2)


def export_names(page, service):
    """The name follows the chosen sequence until the author types one, so a changed sequence writes its own
    file; a second export of one name asks first, and keeping the file leaves it as it was."""
    from selenium.webdriver.support.select import Select
    service.write("scenes/two.tvpy", TWO_SCENES)
    service.write("sequences/talk.tvsq", '{"scene_files": ["scenes/scene1.tvpy", "scenes/two.tvpy"]}')
    page.load()
    page.css("#exports [data-kind='pdf']").click()
    wait_for(lambda: len(Select(page.css(EXPORT_FIELD.format("sequence"))).options) == 2, what="both sequences")
    name = page.css(EXPORT_FIELD.format("filename"))
    assert name.get_attribute("value") == "sequence1.pdf"
    Select(page.css(EXPORT_FIELD.format("sequence"))).select_by_value("sequences/talk.tvsq")
    assert name.get_attribute("value") == "talk.pdf"
    assert "exports/talk.pdf" in export(page)
    assert not service.path("exports/sequence1.pdf").exists()
    pages = subprocess.run(["qpdf", "--show-npages", str(service.path("exports/talk.pdf"))],
                           capture_output=True, text=True, check=True)
    assert pages.stdout.strip() == "3", pages  # the cue frames: one of scene1, two of the two scenes

    # Once typed, the name stays whatever sequence is chosen.
    name.clear()
    name.send_keys("handout")
    Select(page.css(EXPORT_FIELD.format("sequence"))).select_by_value("sequences/sequence1.tvsq")
    assert name.get_attribute("value") == "handout"
    assert "exports/handout.pdf" in export(page)
    first = service.path("exports/handout.pdf").stat().st_mtime_ns

    # The same name again: asked first; kept, nothing is written (no export is asked for); replaced, the
    # file is new.
    page.watch_requests()
    assert "exports/handout.pdf exists already" in export(page, "asking")
    page.css("#exports .result [name='keep']").click()
    assert page.export_state() == "kept"
    assert page.css(EXPORT_FIELD.format("cancel")).value_of_css_property("visibility") == "hidden"
    assert not [r for r in page.requests() if r.startswith("POST /export")], page.requests()
    assert service.path("exports/handout.pdf").stat().st_mtime_ns == first
    export(page, "asking")
    page.css("#exports .result [name='replace']").click()
    wait_for(lambda: page.export_state() == "done", 60, "the replacing export")
    assert service.path("exports/handout.pdf").stat().st_mtime_ns != first


def export_cancel(page, service):
    """A running export can be cancelled: the page closes its request, says so, and exports can start again."""
    service.write("scenes/slow.tvpy", 'import time\ntime.sleep(8)\nwith Scene(): stext("Slow").fade_out()\n')
    service.write("sequences/slow.tvsq", '{"scene_files": ["scenes/slow.tvpy"]}')
    page.load()
    page.css("#exports [data-kind='package']").click()
    from selenium.webdriver.support.select import Select
    wait_for(lambda: len(Select(page.css(EXPORT_FIELD.format("sequence"))).options) == 2, what="both sequences")
    Select(page.css(EXPORT_FIELD.format("sequence"))).select_by_value("sequences/slow.tvsq")
    page.css(EXPORT_FIELD.format("start")).click()
    wait_for(lambda: page.export_state() == "working", what="the export running")
    cancel = page.css(EXPORT_FIELD.format("cancel"))
    assert cancel.is_displayed() and cancel.value_of_css_property("visibility") == "visible"
    cancel.click()
    wait_for(lambda: page.export_state() == "cancelled", 3, "the export cancelled")
    assert "Cancelled: nothing was written." in page.js("return document.querySelector('#exports .result').textContent")
    assert page.enabled_css(EXPORT_FIELD.format("start"))
    # The service stops the job: its scene run ends, and nothing lands in exports/, not even a temporary file.
    wait_for(lambda: not scene_processes(service), 5, "the scene run stopped")
    # The job is over once its work folder (in the service's TMPDIR) is gone.
    wait_for(lambda: not list(service.home.glob("tarnivolk-pkg-*")), 10, "the export job's end")
    exports = service.path("exports")
    assert not exports.exists() or not any(exports.iterdir()), list(exports.iterdir())


def scene_processes(service):
    """The command lines of the project's running scene processes (`python3 -m tarnivolk ...`)."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            words = (entry / "cmdline").read_bytes().split(b"\0")
            here = os.readlink(entry / "cwd") == str(service.project)
        except OSError:
            continue
        if here and b"tarnivolk" in words:
            found.append(" ".join(word.decode(errors="replace") for word in words))
    return found


def two_tabs(page, service):
    """Two tabs of one file: a save in one reaches the other, and a tab whose edits started from an older
    text never saves over the newer one without the author choosing to."""
    path = "scenes/scene1.tvpy"
    page.load()
    page.open_file(path)
    first = page.driver.current_window_handle
    page.driver.switch_to.new_window("window")
    second = page.driver.current_window_handle
    page.load()
    page.open_file(path)

    page.type_in_editor("# saved in the second tab\n")
    page.save_with_keyboard()
    wait_for(lambda: service.read(path) == "# saved in the second tab\n", what="the second tab's save")
    page.driver.switch_to.window(first)
    wait_for(lambda: page.editor_text() == "# saved in the second tab\n", what="the first tab told of the save")

    # Both tabs edit; the second saves first; the first is shown both versions and the file stays.
    page.type_in_editor("# the first tab's edit\n")
    page.driver.switch_to.window(second)
    page.type_in_editor("# the second tab's newer edit\n")
    page.save_with_keyboard()
    wait_for(lambda: service.read(path) == "# the second tab's newer edit\n", what="the newer save")
    page.driver.switch_to.window(first)
    page.save_with_keyboard()
    wait_for(lambda: page.js("return document.getElementById('editor-notice').dataset.kind") == "conflict",
             what="the first tab's conflict")
    notice = lambda selector: page.js(f"return document.querySelector('#editor-notice {selector}').textContent")
    assert notice(".disk-version") == "# the second tab's newer edit\n"
    assert notice(".mine") == "# the first tab's edit\n"
    wait_for(lambda: page.enabled("save"), what="the refused save over")
    assert service.read(path) == "# the second tab's newer edit\n", "nothing saved over the newer text"
    assert page.editor_text() == "# the first tab's edit\n", "the first tab's edit stays"
    page.click_css("#editor-notice .actions button:nth-child(2)")  # "Save mine over it": the author's choice
    wait_for(lambda: service.read(path) == "# the first tab's edit\n", what="the chosen version saved")
    page.driver.switch_to.window(second)
    wait_for(lambda: page.editor_text() == "# the first tab's edit\n", what="the second tab told in turn")


def write_after_save(page, service):
    """The service does not announce a change within 2 s of its own save; the page looks again, so an
    outside write right after a save is shown, and a save over it asks first."""
    path = "scenes/scene1.tvpy"
    page.load()
    page.open_file(path)
    page.click_css("#auto-run")  # no runs: this is about the text
    page.watch_requests(path)
    for text, outside in (("# page save 1\n", "# outside, right after\n"), ("# page save 2\n", "# outside again\n")):
        page.type_in_editor(text)
        page.save_with_keyboard()
        wait_for(lambda: service.read(path) == text, interval=0.02, what="the page's save")
        reads = page.file_reads()
        service.write(path, outside)
        if text.endswith("1\n"):
            wait_for(lambda: page.editor_text() == outside, 8, "the outside write shown")
            assert "changed on disk" in page.text("editor-notice")
            continue
        # Edits made right after: the save that follows does not replace the outside text.
        page.type_in_editor("# typed after the outside write\n")
        page.save_with_keyboard()
        wait_for(lambda: page.js("return document.getElementById('editor-notice').dataset.kind") == "conflict",
                 8, "the conflict shown")
        wait_for(lambda: "# outside again" in page.js(
            "return document.querySelector('#editor-notice .disk-version').textContent"), what="the disk text shown")
        # Both reads since the save taken in: the refused save's and the page's look after its own save.
        wait_for(lambda: page.file_reads() >= reads + 2, 8, "the page's look after its save")
        assert service.read(path) == outside, "the outside write kept"
        assert page.editor_text() == "# typed after the outside write\n"


def many_lines(page, service):
    """100,000 printed lines: the page answers a key press within 200 ms while they arrive, takes them all
    within 20 s (or, where the service itself is slower, as fast as a plain WebSocket client takes them from
    it), shows the last few thousand with a line counting the hidden ones, and the run's time is the
    service's."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    service.write("scenes/noisy.tvpy", 'for i in range(100000):\n    print(f"line {i}")\n'
                  'with Scene():\n    stext("printed").fade_out()\n')
    page.first_run()
    page.driver.set_script_timeout(120)
    plain = page.driver.execute_async_script("""
        const [token, done] = arguments, started = performance.now();
        const ws = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
        ws.onopen = () => ws.send(JSON.stringify({type: 'run', path: 'scenes/noisy.tvpy'}));
        ws.onmessage = (e) => { if (JSON.parse(e.data).type === 'done') { ws.close(); done((performance.now() - started) / 1000); } };
        ws.onerror = () => done(null);""", harness.TOKEN)
    bound = max(20.0, plain * 1.3 + 1)
    page.open_file("scenes/noisy.tvpy")
    # How long after the key's event the page shows its answer (the next frame drawn after it handled the
    # key): what the author sees, without the driver's own round trips.
    page.js("""window.answers = [];
        document.addEventListener('keydown', (event) => {
          const label = document.getElementById('frame-label').textContent;
          requestAnimationFrame(() => window.answers.push({ms: performance.now() - event.timeStamp,
            moved: document.getElementById('frame-label').textContent !== label}));
        }, true);""")
    started = time.monotonic()
    page.click("run")
    wait_for(lambda: len(page.run(2)["lines"]) > 0, 20, "the first lines")
    page.js("document.getElementById('stage').focus()")
    pressed = 0
    while page.js("return document.querySelector('#output [data-run=\"2\"]').dataset.outcome") == "running" \
            and pressed < 10:
        key = Keys.ARROW_RIGHT if page.label_frame()[0] < 30 else Keys.ARROW_LEFT
        ActionChains(page.driver).send_keys(key).perform()
        pressed += 1
        wait_for(lambda: page.js("return window.answers.length") >= pressed, 5, "the page's answer to the key")
    run = page.wait_run(2, timeout=max(1, bound - (time.monotonic() - started)))
    took = time.monotonic() - started
    answers = sorted(answer["ms"] for answer in page.js("return window.answers"))
    print(f"100,000 lines: the page {took:.1f} s, a plain client {plain:.1f} s; key answers (ms) {answers}")
    assert len(answers) >= 3 and all(answer["moved"] for answer in page.js("return window.answers")), answers
    assert answers[len(answers) // 2] < 200 and answers[-1] < 1000, answers
    lines = run["lines"]
    assert len(lines) == 3000 and lines[-1] == ["stdout", "line 99999"] and lines[0] == ["stdout", "line 97000"]
    assert run["hidden"].startswith("97,000 earlier lines hidden"), run["hidden"]
    seconds = float(run["summary"].rsplit("(", 1)[1].split(" ")[0])
    assert seconds <= took + 0.5, (seconds, took)


def layout(page, service):
    """The splitter moves and is kept; the preview grows with the window; menus show their whole text."""
    from selenium.webdriver.common.action_chains import ActionChains
    service.write("scenes/names.tvpy", 'with Scene("Introduction to the long talk"):\n    stext("a").fade_out()\n'
                  'with Scene("Outro"):\n    stext("b").fade_out(frames=24)\n')
    width = lambda: page.js("return document.getElementById('preview-pane').getBoundingClientRect().width")
    page.load()
    default = width()
    wide = harness.browser(1920, 1080)
    try:
        wide.get(service.url)
        wait_for(lambda: wide.execute_script("return document.body.dataset.connection") == "online", what="online")
        wider = wide.execute_script("return document.getElementById('preview-pane').getBoundingClientRect().width")
    finally:
        harness.quit_browser(wide)
    assert wider > default + 200, (default, wider)

    ActionChains(page.driver).click_and_hold(page.css("#splitter")).move_by_offset(-150, 0).release().perform()
    wait_for(lambda: abs(width() - (default + 150)) <= 3, 3, f"the preview 150 px wider than {default}")
    dragged = width()
    page.driver.refresh()
    page.wait_online()
    assert abs(width() - dragged) <= 1, (width(), dragged)

    page.open_file("scenes/names.tvpy")
    page.click("run")
    page.wait_run(1)
    cut = page.js("""const ctx = document.createElement('canvas').getContext('2d');
        return [...document.querySelectorAll('select')].filter(s => s.offsetParent).flatMap(s => {
          const style = getComputedStyle(s);
          ctx.font = `${style.fontSize} ${style.fontFamily}`;
          const room = s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;
          return [...s.options].filter(o => ctx.measureText(o.text).width > room).map(o => o.text);
        })""")
    assert cut == [], f"cut menu entries: {cut}"


def reload_shows_frame(page, service):
    """After a reload the preview shows the service's current animation without a run."""
    page.first_run()
    before = page.picture()
    page.driver.refresh()
    page.wait_online()
    wait_for(lambda: page.stage().get("painted") == "yes", 10, "the frame after the reload")
    assert page.runs() == [], "no run"
    after = page.picture()
    assert abs(after["dark"] - before["dark"]) < 0.1 * before["dark"], (before, after)


INSPECTED = 'with Scene("Look"):\n    stext("Inspect me", x=90, y=70, size=44).fade_out()\n'
BROKEN = 'print("before")\nraise ValueError("the scene is broken")\n'


def accessibility(page, service):
    """axe-core finds nothing serious or critical in any state of the page: files, a file open, a run,
    a frame with Inspect on, an export, its question, a failed run with its notice, offline."""
    service.write("scenes/look.tvpy", INSPECTED)
    page.load()
    wait_for(lambda: page.tree(), what="the file tree")
    page.axe("files")
    page.open_file("scenes/look.tvpy")
    wait_for(lambda: page.js("return !!document.querySelector('.cm-keyword')"), what="Python highlighting")
    page.axe("file open")
    for n in (1, 2):  # two summaries, one above the other
        page.click("run")
        page.wait_run(n)
    wait_for(lambda: page.stage().get("painted") == "yes", what="the frame")
    page.axe("run")
    page.click("inspect")
    page.css("#stage").click()
    wait_for(lambda: page.text("pick-info") and "marker" not in page.text("pick-info"), what="a pick")
    page.axe("frame and inspect")
    page.click("inspect")
    assert "exports/look.mp4" in export(page)
    page.axe("export")
    export(page, "asking")
    page.axe("question")
    page.css("#exports .result [name='keep']").click()
    service.write("scenes/look.tvpy", BROKEN)
    page.wait_run(3, "failed")
    wait_for(lambda: page.js("return !document.getElementById('error-at').hidden"), what="the error's line")
    page.axe("error")
    service.stop()
    wait_for(lambda: page.js("return document.body.dataset.connection") == "offline", what="offline")
    page.save_with_keyboard()
    wait_for(lambda: "Not saved" in page.text("editor-notice"), what="the notice")
    page.axe("offline")


def keyboard_only(page, service):
    """The whole loop from the keyboard: open, run, Inspect with the marker, a traceback's line, the replace
    question answered with Escape; every stop on the Tab order shows its focus ring."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    keys = lambda *k: ActionChains(page.driver).send_keys(*k).perform()
    service.write("scenes/scene1.tvpy", INSPECTED)
    page.load()
    wait_for(lambda: page.tree(), what="the file tree")
    page.tab_to("[role=treeitem]")
    keys(Keys.ARROW_DOWN, Keys.ENTER)
    wait_for(lambda: page.text("file-name") == "scenes/scene1.tvpy", what="Enter opens the scene")
    ActionChains(page.driver).key_down(Keys.CONTROL).send_keys(Keys.ENTER).key_up(Keys.CONTROL).perform()
    page.wait_run(1)
    wait_for(lambda: page.stage().get("painted") == "yes", what="the frame")

    # Every stop of the Tab order, round the page once, with its ring in sight.
    page.js("document.activeElement.blur()")
    seen = []
    for _ in range(80):
        page.tab()
        here = page.active()
        if here == "BODY":
            continue  # out of the page to the browser's own controls, and back in with the next Tab
        if seen and here == seen[0]:
            break
        seen.append(here)
        problem = page.ring_problem()
        assert problem is None, problem
    for stop in ("new-file", "scenes/scene1.tvpy", "save", "run", "SUMMARY", "splitter", "stage", "scrub", "play",
                 "inspect", "export-tab-video", "primary"):
        assert stop in seen, (stop, seen)
    assert any("CodeMirror" in stop for stop in seen) and any("export-tab" in stop for stop in seen), seen
    assert page.js("return !!document.querySelector('#output summary')")

    # Inspect: the marker moves with the arrow keys, Enter names the node under it, Escape ends it.
    page.tab_to("#inspect")
    keys(Keys.ENTER)
    assert page.js("return document.getElementById('inspect').getAttribute('aria-pressed')") == "true"
    page.tab_to("#stage", shift=True)
    box = page.js("""const q = `token=${new URLSearchParams(location.search).get('token')}&frame=0`;
        const json = (path) => fetch(`${path}?${q}`).then((r) => r.json());
        return Promise.all([json('/tree/0'), json('/node-bounds')])
          .then(([tree, all]) => all[tree.children.find((node) => node.kind === 'text').id])""")
    step = 25  # Shift moves a 40th of the 300 x 200 frame's shorter side, five times over
    dx, dy = box["x"] + box["width"] / 2 - 150, box["y"] + box["height"] / 2 - 100  # from the middle
    chain = ActionChains(page.driver).key_down(Keys.SHIFT)
    for delta, ahead, back in ((dx, Keys.ARROW_RIGHT, Keys.ARROW_LEFT), (dy, Keys.ARROW_DOWN, Keys.ARROW_UP)):
        for _ in range(round(abs(delta) / step)):
            chain.send_keys(ahead if delta > 0 else back)
    chain.key_up(Keys.SHIFT).send_keys(Keys.ENTER).perform()
    wait_for(lambda: "text “Inspect me”" in page.text("pick-info"), what="the node under the marker named")
    assert page.js("return !document.getElementById('pick-marker').hidden")
    assert page.label_frame()[0] == 0, "the arrows moved the marker, not the playhead"
    keys(Keys.ESCAPE)
    assert page.js("return document.getElementById('inspect').getAttribute('aria-pressed')") == "false"
    assert page.js("return document.getElementById('pick-marker').hidden")

    # A traceback's line is a button that shows the line in the editor.
    service.write("scenes/scene1.tvpy", BROKEN)
    page.wait_run(2, "failed")
    page.tab_to("#output button.goto")
    keys(Keys.ENTER)
    wait_for(lambda: page.js("return document.activeElement.closest('.CodeMirror') && "
                             "document.querySelector('.CodeMirror').CodeMirror.getCursor().line") == 1,
             what="the editor at line 2")

    # The replace question: Escape keeps the file.
    page.tab_to("#exports [name='start']")
    keys(Keys.ENTER)
    wait_for(lambda: page.export_state() == "done", 60, "the export")
    page.tab_to("#exports [name='start']", shift=True)
    keys(Keys.ENTER)
    wait_for(lambda: page.export_state() == "asking", what="the question")
    assert page.js("return document.activeElement.name") == "keep"
    assert page.ring_problem() is None, page.ring_problem()
    keys(Keys.ESCAPE)
    assert page.export_state() == "kept"

    # Escape closes an editor notice that has the focus. The file is replaced in one step, as editors save:
    # written in place, a loaded machine can see the truncation and the text as two changes, and the
    # second notice would come after the Escape.
    staged = service.project.parent / "scene1.tvpy.new"
    staged.write_text(INSPECTED, encoding="utf-8")
    os.replace(staged, service.path("scenes/scene1.tvpy"))
    wait_for(lambda: "changed on disk" in page.text("editor-notice"), what="the notice")
    page.tab_to("#editor-notice")
    keys(Keys.ESCAPE)
    assert page.js("return document.getElementById('editor-notice').hidden")


def zoomed_layouts(page, service):
    """At 200 % and 150 % zoom of a 1280 x 800 window and in an 800 x 600 one every control can be brought
    into view and used, nothing is cut at the side, and the preview keeps the frame's proportions; at the
    page's own sizes nothing scrolls."""
    # Two scenes of 16:9 frames, whose names and preview once made the page 6 px taller than 1280 x 800.
    service.write("prologue.py", service.read("prologue.py").replace("width=300, height=200", "width=640, height=360"))
    service.write("scenes/scene1.tvpy", TWO_SCENES)
    page.first_run()
    for width, height, factor in ((1280, 800, 1.0), (1280, 800, 2.0), (1280, 800, 1.5), (800, 600, 1.0),
                                  (1280, 800, 1.0), (1920, 1080, 1.0)):
        harness.zoom(page.driver, width, height, factor)
        where = f"{width}x{height} at {factor:.0%}"
        wait_for(lambda: page.js("return innerWidth") == round(width / factor), what=where)
        problems = page.unreachable()
        assert problems == [], f"{where}: {problems}"
        wait_for(lambda: page.js("""const r = document.getElementById('stage').getBoundingClientRect();
            return r.height >= 150 && r.height <= innerHeight"""), 5, f"{where}: the whole preview in the window")
        frame = page.js("const c = document.getElementById('frame'); return [c.clientWidth, c.clientHeight]")
        assert frame[0] > 0 and frame[1] > 0, frame
        if factor == 1.0 and width >= 1280:
            tall = page.js("return [document.scrollingElement.scrollHeight, innerHeight]")
            assert tall[0] <= tall[1], f"{where}: the page scrolls, {tall[0]} px in {tall[1]}"


def run_bar_steady(page, service):
    """The run bar keeps its height while a run goes on, so the editor does not move."""
    service.write("scenes/slow.tvpy", 'import time\nprint("slow", flush=True)\ntime.sleep(3)\n')
    page.load()
    page.open_file("scenes/slow.tvpy")
    bar = "return document.querySelector('.run-bar').getBoundingClientRect().height"
    before = page.js(bar)
    page.click("run")
    wait_for(lambda: page.js("return document.getElementById('run-state').dataset.state") == "running", what="running")
    wait_for(lambda: "Running" in page.text("run-state"), what="the run's state")
    assert page.js(bar) == before, (page.js(bar), before)


def fresh_console(page, service):
    """A fresh page logs no console error, on a service without an animation and on one with."""
    page.load()
    wait_for(lambda: page.tree(), what="the file tree")
    page.wait_greeted()  # when the page used to ask for a frame
    assert page.console_errors() == []
    page.open_file("scenes/scene1.tvpy")
    page.click("run")
    page.wait_run(1)
    page.driver.refresh()
    page.wait_online()
    wait_for(lambda: page.stage().get("painted") == "yes", what="the service's frame after the reload")
    assert page.console_errors() == []


def reconnect_race(page, service):
    """With one scene shown and another open, the service restarts and the author saves the moment the page
    is back: the saved scene's run is the one the preview shows, not the page's own restoring run."""
    service.write("scenes/s2.tvpy", 'with Scene("Two"):\n    stext("Second").fade_out()\n')
    service.write("scenes/s3.tvpy", 'with Scene("Three"):\n    stext("Third").fade_out()\n')
    page.first_run("scenes/s2.tvpy")
    page.open_file("scenes/s3.tvpy")
    port = service.port
    service.stop()
    wait_for(lambda: page.js("return !document.getElementById('banner').hidden"), what="the banner")
    edited = 'with Scene("Three"): stext("Third, edited").fade_out()'
    page.type_in_editor(edited)
    service.start(port)
    wait_for(lambda: page.js("return document.getElementById('banner').hidden"), 20, "the banner gone", interval=0.01)
    page.save_with_keyboard()
    wait_for(lambda: service.read("scenes/s3.tvpy") == edited, what="the save")
    page.wait_greeted()  # a restoring run would have started by then
    wait_for(lambda: all(r["outcome"] != "running" for r in page.runs()), 30, "the runs to end")
    wait_for(lambda: "s3.tvpy" in page.text("frames-from") and page.stage()["fresh"] == "current", 10,
             "the saved scene's frames")
    last = [r for r in page.runs() if r["outcome"] == "ok"][-1]
    assert "restore" not in last["why"], page.runs()


def look_again_held(page, service):
    """The page's look at the file after its save is held back while the author saves again: the held answer
    carries the text that save replaced, and the editor and the disk keep the last save, with no notice; an
    outside change made in the same window is still noticed."""
    path = "scenes/scene1.tvpy"
    page.load()
    page.open_file(path)
    page.click_css("#auto-run")  # no runs: this is about the text
    page.watch_requests(path)
    page.hold_reads(True)

    def save(text):
        page.type_in_editor(text)
        page.save_with_keyboard()
        wait_for(lambda: service.read(path) == text and page.enabled("save") and
                 page.js("return document.getElementById('dirty').hidden"), what=f"{text!r} saved")

    save("# save 1\n")
    for n in (2, 3, 4):
        wait_for(lambda: page.held_reads() == 1, 10, f"the look after save {n - 1}, held back")
        text = f"# save {n}\n"
        save(text)
        if n == 4:
            outside = "# written outside right after save 4\n"  # the service is quiet about it: its own save
            service.write(path, outside)
        page.release_reads()  # the look after save n - 1 answers with its text
        assert page.editor_text() == text and page.js("return document.getElementById('editor-notice').hidden"), \
            (n, page.editor_text(), page.text("editor-notice"))
        assert n == 4 or service.read(path) == text

    # The look after save 4 finds the outside text: a change on disk, reloaded into the clean editor.
    wait_for(lambda: page.held_reads() >= 1, 10, "the look after save 4")
    page.hold_reads(False)
    wait_for(lambda: page.editor_text() == outside, what="the outside text reloaded")
    assert "changed on disk" in page.text("editor-notice"), page.text("editor-notice")
    save("# save 5\n")  # over the version the page now knows: no conflict
    assert page.js("return document.getElementById('editor-notice').hidden"), page.text("editor-notice")
    assert page.editor_text() == "# save 5\n"


def focus_follows(page, service):
    """From the keyboard, a control that goes or is disabled under the focus hands it on to the control that
    continues the task: Export to Cancel and then to the written file, "Replace it" likewise, the choices
    of a conflict and a reload notice that hides itself to the editor, Retry to where the author was."""
    from selenium.webdriver.common.keys import Keys
    path = "scenes/scene1.tvpy"
    page.first_run(path)
    page.click_css("#auto-run")  # no runs in between
    focused = lambda: page.js("""const a = document.activeElement;
        if (!a || a === document.body) return 'body';
        if (a.closest('.CodeMirror')) return 'editor';
        return a.name || a.id || a.className || a.tagName""")

    def press(selector, text=None):
        page.js("""const found = [...document.querySelectorAll(arguments[0])]
            .find((b) => arguments[1] === null || b.textContent === arguments[1]); found.focus()""", selector, text)
        page.keys(Keys.ENTER)

    # Export, and "Replace it" the second time: Cancel while the job runs, then the written file.
    for answer in (None, "Replace it"):
        press("#exports [name='start']")
        if answer:
            wait_for(lambda: page.export_state() == "asking", what="the question")
            press("#exports .result button", answer)
        wait_for(lambda: page.export_state() in ("working", "done"), 30, "the export going")
        assert focused() in ("cancel", "path"), (answer, focused())
        wait_for(lambda: page.export_state() == "done", 90, "the export written")
        assert focused() == "path", (answer, focused())

    # The choices of a conflict: the editor takes the focus back.
    for n, choice in enumerate(("Decide later", "Load the disk version", "Save mine over it")):
        page.type_in_editor(f"# mine {n}\n")
        service.write(path, f"# outside {n}\n")
        wait_for(lambda: page.js("return document.getElementById('editor-notice').dataset.kind") == "conflict"
                 and page.js("return !document.getElementById('editor-notice').hidden"), what="the conflict")
        press("#editor-notice .actions button", choice)
        wait_for(lambda: page.js("return document.getElementById('editor-notice').hidden"), what=f"{choice} done")
        assert focused() == "editor", (choice, focused())
    wait_for(lambda: service.read(path) == "# mine 2\n", what="mine saved over it")

    # A reload notice hides itself while its Dismiss button has the focus.
    service.write(path, "# outside again\n")
    wait_for(lambda: "changed on disk" in page.text("editor-notice"), what="the reload notice")
    page.js("document.querySelector('#editor-notice .actions button.quiet').focus()")  # Dismiss
    assert focused() == "quiet"
    wait_for(lambda: page.js("return document.getElementById('editor-notice').hidden"), 10, "the notice gone")
    assert focused() == "editor", focused()

    # Retry now, from the editor: the button goes while the page connects; the focus goes back.
    service.stop()
    wait_for(lambda: "Trying again in 4" in page.text("banner-text"), 30, "a long wait before the next try")
    page.js("document.querySelector('.CodeMirror').CodeMirror.focus()")
    press("#retry")
    wait_for(lambda: focused() == "editor", 5, "the focus back in the editor")
    service.start(service.port)
    page.wait_online()


def forced_colours(page, service):
    """In forced colours (a high-contrast theme) the error's line is marked, cue triangles differ from
    key-frame ticks, scene-start lines and the slider's track show, and only the chosen file's row shows
    the selection bar: compared by the pixels drawn."""
    # A cue at 20, a key frame at 50 (where a node starts) and the second scene's start at 84.
    service.write("scenes/marks.tvpy", 'with Scene("One") as scene:\n    scene.cues.append(20)\n'
                  '    stext("Later", y=80).nodes[0]["start"] = 50\n    stext("First").fade_out(frames=60)\n'
                  'with Scene("Two"):\n    stext("Second").fade_out()\n')
    service.write("scenes/broken.tvpy", BROKEN)
    page.load()
    page.open_file("scenes/marks.tvpy")
    page.click("run")
    page.wait_run(1)
    page.open_file("scenes/broken.tvpy")
    page.click("run")
    page.wait_run(2, "failed")
    wait_for(lambda: page.js("return !!document.querySelector('.CodeMirror .error-line')"), what="the error line")
    page.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                {"features": [{"name": "forced-colors", "value": "active"}]})
    wait_for(lambda: page.js("return matchMedia('(forced-colors: active)').matches"), what="forced colours")
    page.js("document.activeElement.blur(); scrollTo(0, 0)")
    page.after_frames(2)

    box = lambda selector, n=0: page.js(
        "const r = document.querySelectorAll(arguments[0])[arguments[1]].getBoundingClientRect();"
        "return {x: r.left, y: r.top, width: r.width, height: r.height}", selector, n)
    # The error's line looks unlike the line above it.
    lines = page.js("return [...document.querySelectorAll('.CodeMirror-code > div')].map((l) => "
                    "l.classList.contains('error-line'))")
    assert lines[:2] == [False, True], lines
    plain, marked = page.pixels(box(".CodeMirror-code > div", 0)), page.pixels(box(".CodeMirror-code > div", 1))
    assert plain.background != marked.background, (plain.background, marked.background)

    # Marks away from the slider's thumb (at frame 0): a cue is a triangle, a key frame a tick, a scene's
    # start a line across the track.
    marks = page.js("""return [...document.querySelectorAll('#marks [data-kind]')].map((m, i) =>
        [m.dataset.kind, Number(m.dataset.frame), i])""")
    at = lambda kind, frame: box("#marks [data-kind]", next(i for k, f, i in marks if (k, f) == (kind, frame)))
    cue, key, start = (page.pixels(at(kind, frame), pad=3) for kind, frame in (("cue", 20), ("key", 50), ("scene", 84)))
    widths = lambda shot: [sum(row) for row in shot.ink if sum(row)]
    assert widths(cue) and widths(cue)[0] >= 8 and widths(cue)[-1] <= 4, ("cue", cue.picture())
    assert widths(key) and max(widths(key)) <= 4 and len(widths(key)) >= 6, ("key", key.picture())
    assert len(widths(start)) >= 24, ("scene start", start.picture())
    track = box("#scrub")
    middle = page.pixels({"x": track["x"] + track["width"] * 0.3, "y": track["y"],
                          "width": track["width"] * 0.1, "height": track["height"]})
    assert any(sum(row) == len(row) for row in middle.ink), ("the track", middle.picture())

    # Only the chosen file's row shows the bar at its left.
    rows = page.js("""return [...document.querySelectorAll('#files [role=treeitem]')]
        .filter((i) => !i.closest('ul[hidden]')).map((i) => {
          const r = i.querySelector('.row').getBoundingClientRect();
          return [i.dataset.path, i.getAttribute('aria-selected') === 'true', {x: r.left - 3, y: r.top + 2,
                  width: 9, height: r.height - 4}]})""")
    bars = {path: sum(map(sum, page.pixels(rect).ink)) >= rect["height"] * 2 for path, _, rect in rows}
    assert bars == {path: chosen for path, chosen, _ in rows}, bars


def zoomed_run_summary(page, service):
    """Run summaries are targets of at least 24 px; at 400 % (320 CSS px) a failed run's summary wraps its
    long file name, keeps its outcome in view and covers none of the traceback below it."""
    name = "scenes/a_scene_whose_file_name_is_longer_than_the_summary_is_wide.tvpy"
    service.write(name, 'print("one line before the traceback")\n' + BROKEN)
    page.load()
    page.open_file(name)
    page.click("run")
    page.wait_run(1, "failed")
    page.click("run")
    page.wait_run(2, "failed")
    heights = page.js("return [...document.querySelectorAll('#output summary')].map((s) => "
                      "s.getBoundingClientRect().height)")
    assert min(heights) >= 24, heights
    harness.zoom(page.driver, 1280, 800, 4.0)
    wait_for(lambda: page.js("return innerWidth") == 320, what="400 %")
    problems = page.js("""const output = document.getElementById('output');
        output.scrollIntoView({block: 'start'});
        const run = output.querySelector('details.run:last-of-type'), summary = run.querySelector('summary');
        const box = output.getBoundingClientRect();
        const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.left + output.clientWidth + 0.5;
        const problems = [];
        if (summary.scrollWidth > summary.clientWidth + 1) problems.push('the summary is cut');
        const outcome = summary.querySelector('.outcome');
        outcome.scrollIntoView({block: 'nearest'});
        const at = outcome.getBoundingClientRect();
        if (!inside(at) || at.right > innerWidth || at.bottom > innerHeight || at.top < 0)
          problems.push(`the outcome out of view: ${JSON.stringify(at)}`);
        // Every line of the run's output that shows in the box is not covered.
        output.scrollTop = output.scrollHeight;
        output.scrollIntoView({block: 'nearest'});
        const shown = output.getBoundingClientRect();
        for (const line of run.querySelectorAll('.lines > .chunk > div')) {
          const r = line.getBoundingClientRect();
          if (r.top < Math.max(shown.top, 0) || r.bottom > Math.min(shown.top + output.clientHeight, innerHeight)) continue;
          const hit = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
          if (!line.contains(hit)) problems.push(`covered: ${line.textContent.slice(0, 30)}`);
        }
        return problems""")
    assert problems == [], problems


# name -> (scenario, the page has no editor library)
SCENARIOS = {
    "open_and_list": (open_and_list, False),
    "deep_folders": (deep_folders, False),
    "run_scene": (run_scene, False),
    "edit_save_rerun": (edit_save_rerun, False),
    "outside_edit": (outside_edit, False),
    "run_twice_stop": (run_twice_stop, False),
    "failing_scene": (failing_scene, False),
    "play_pause": (play_pause, False),
    "export_video": (export_video, False),
    "bad_project_file": (bad_project_file, False),
    "reconnect": (reconnect, False),
    "plain_editor": (plain_editor, True),
    "export_names": (export_names, False),
    "export_cancel": (export_cancel, False),
    "two_tabs": (two_tabs, False),
    "write_after_save": (write_after_save, False),
    "many_lines": (many_lines, False),
    "layout": (layout, False),
    "reload_shows_frame": (reload_shows_frame, False),
    "accessibility": (accessibility, False),
    "keyboard_only": (keyboard_only, False),
    "zoomed_layouts": (zoomed_layouts, False),
    "run_bar_steady": (run_bar_steady, False),
    "fresh_console": (fresh_console, False),
    "reconnect_race": (reconnect_race, False),
    "look_again_held": (look_again_held, False),
    "focus_follows": (focus_follows, False),
    "forced_colours": (forced_colours, False),
    "zoomed_run_summary": (zoomed_run_summary, False),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarnivolk")
    parser.add_argument("--scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--artifacts", default=tempfile.gettempdir())
    args = parser.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    if not (os.access(harness.CHROMIUM, os.X_OK) and os.access(harness.CHROMEDRIVER, os.X_OK)):
        print("skipped: chromium or chromium-driver is not installed")
        return SKIP
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("skipped: python3-selenium is not installed for", sys.executable)
        return SKIP

    scenario, without_editor = SCENARIOS[args.scenario]
    scratch = Path(tempfile.mkdtemp(prefix="tarnivolk-page-dist-"))
    service = harness.Service(args.tarnivolk, harness.web_dist_without_editor(scratch) if without_editor else None)
    driver = None
    try:
        service.start()
        driver = harness.browser()
        scenario(Page(driver, service), service)
        print(f"{args.scenario}: passed")
        return 0
    except Exception:
        traceback.print_exc()
        if driver:
            shot = Path(args.artifacts) / f"page-{args.scenario}.png"
            try:
                driver.save_screenshot(str(shot))
                print("screenshot:", shot)
                for entry in driver.get_log("browser"):
                    print("browser:", entry.get("message"))
            except Exception:
                pass
        print("--- service log\n" + service.log()[-6000:])
        return 1
    finally:
        if driver:
            harness.quit_browser(driver)
        service.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
