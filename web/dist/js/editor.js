// The editor: one text file at a time, in CodeMirror when the build placed it in vendor/, else in a plain
// text area. Saves with Ctrl/Cmd-S or the button and marks unsaved edits. A save never replaces a change
// the author has not seen: the editor keeps the version of the text it loaded (or last saved), reads the
// file again before it saves, and when the two differ shows both and lets the author choose. Changes on
// disk reload a clean editor and ask when there are unsaved edits.

import { failureText } from "./api.js";
import { baseName, versionOf } from "./files.js";
import { guardFocus } from "./focus.js";

// The service takes request bodies of up to 2 MiB: a larger file can be read but never saved.
export const SAVE_LIMIT = 2 * 1024 * 1024;

function modeFor(path) {
  if (/\.(tvpy|py)$/.test(path)) return "python";
  if (/\.toml$/.test(path)) return "toml";
  if (/\.(tvsq|json)$/.test(path)) return { name: "javascript", json: true };
  return null;
}

// A language mode's script, loaded when the first file that needs it opens (most sessions need only
// Python's). Resolves once CodeMirror knows the mode, or failed to load it (the text is then plain).
const modeScripts = new Map();
function loadMode(mode) {
  const name = mode && (mode.name ?? mode);
  if (!name || window.CodeMirror.modes[name]) return Promise.resolve();
  if (!modeScripts.has(name)) {
    modeScripts.set(name, new Promise((resolve) => {
      const script = document.createElement("script");
      script.src = `vendor/codemirror/mode/${name}/${name}.js`;
      script.onload = script.onerror = () => resolve();
      document.head.append(script);
    }));
  }
  return modeScripts.get(name);
}

function sizeText(bytes) {
  return bytes >= 1024 * 1024 ? `${(bytes / (1024 * 1024)).toFixed(1).replace(/\.0$/, "")} MiB` : `${Math.ceil(bytes / 1024)} KiB`;
}

// Two ways to hold the text, with the same few operations.
class CodeMirrorText {
  constructor(host, onSave, onChange) {
    const save = () => onSave();
    // The text is a contenteditable region inside the scrolled box, so the box takes the keyboard's focus
    // with it, and screen readers read the text itself.
    this.cm = window.CodeMirror(host, {
      value: "", lineNumbers: true, indentUnit: 4, tabSize: 4, indentWithTabs: false, inputStyle: "contenteditable",
      matchBrackets: true, styleActiveLine: true, readOnly: "nocursor",
      extraKeys: {
        "Ctrl-S": save, "Cmd-S": save,
        // Tab indents with spaces, as Python wants; Escape then Tab leaves the editor.
        Tab: (cm) => (cm.somethingSelected() ? cm.indentSelection("add") : cm.replaceSelection("    ")),
        "Shift-Tab": (cm) => cm.indentSelection("subtract"),
        Esc: (cm) => cm.getInputField().blur(),
      },
    });
    this.cm.getInputField().setAttribute("aria-label", "File text");
    this.cm.on("changes", onChange);
    this.clean = this.cm.changeGeneration();
  }
  set(text, path, readOnly) {
    this.marked = null;
    const mode = modeFor(path);
    const doc = window.CodeMirror.Doc(text, mode);
    this.cm.swapDoc(doc);
    this.cm.setOption("readOnly", readOnly);
    this.clean = this.cm.changeGeneration();
    loadMode(mode).then(() => {
      if (this.cm.getDoc() === doc && mode) this.cm.setOption("mode", mode);
    });
  }
  get() { return this.cm.getValue(); }
  markClean() { this.clean = this.cm.changeGeneration(); }
  dirty() { return !this.cm.isClean(this.clean); }
  // Replaces the text keeping the place, for a reload from disk.
  replace(text) {
    const cursor = this.cm.getCursor();
    const scroll = this.cm.getScrollInfo();
    this.cm.setValue(text);
    this.cm.setCursor(cursor);
    this.cm.scrollTo(scroll.left, scroll.top);
    this.markClean();
  }
  close() { this.cm.swapDoc(window.CodeMirror.Doc("")); this.cm.setOption("readOnly", "nocursor"); }
  focus() { this.cm.focus(); }
  input() { return this.cm.getInputField(); }
  refresh() { this.cm.refresh(); }
  // One marked line (1-based) at a time; the mark moves with the line as the text is edited.
  mark(line) {
    if (this.marked) this.cm.removeLineClass(this.marked, "wrap", "error-line");
    this.marked = line === null ? null : this.cm.addLineClass(Math.min(line, this.cm.lineCount()) - 1, "wrap", "error-line");
  }
  goto(line) {
    const at = { line: Math.min(line, this.cm.lineCount()) - 1, ch: 0 };
    this.cm.setCursor(at);
    this.cm.scrollIntoView(at, 60);
    this.cm.focus();
  }
}

class PlainText {
  constructor(host, onSave, onChange) {
    this.area = document.createElement("textarea");
    this.area.className = "plain-editor";
    this.area.id = "file-text";
    this.area.spellcheck = false;
    this.area.readOnly = true;
    this.area.setAttribute("aria-label", "File text");
    this.area.addEventListener("input", onChange);
    this.area.addEventListener("keydown", (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
        event.preventDefault();
        onSave();
      }
    });
    host.append(this.area);
    this.saved = "";
  }
  set(text, path, readOnly) { this.area.readOnly = readOnly; this.area.value = text; this.saved = text; }
  get() { return this.area.value; }
  markClean() { this.saved = this.area.value; }
  dirty() { return this.area.value !== this.saved; }
  replace(text) {
    const { selectionStart, selectionEnd, scrollTop } = this.area;
    this.area.value = text;
    this.area.setSelectionRange(selectionStart, selectionEnd);
    this.area.scrollTop = scrollTop;
    this.saved = text;
  }
  close() { this.area.value = ""; this.area.readOnly = true; this.saved = ""; }
  focus() { this.area.focus(); }
  input() { return this.area; }
  refresh() {}
  mark() {}  // a text area cannot mark a line; the editor's head names it
  goto(line) {
    const lines = this.area.value.split("\n");
    const start = lines.slice(0, Math.min(line, lines.length) - 1).reduce((sum, text) => sum + text.length + 1, 0);
    this.area.focus();
    this.area.setSelectionRange(start, start + (lines[line - 1] ?? "").length);
  }
}

export class Editor extends EventTarget {
  constructor({ host, name, dirtyMark, readOnlyMark, errorMark, saveButton, notice, connection, disk }) {
    super();
    this.els = { name, dirtyMark, readOnlyMark, errorMark, saveButton, notice };
    this.connection = connection;
    this.disk = disk;
    this.path = null;
    this.base = null;       // the version of the disk text the editor's text started from
    this.readOnly = null;   // why the open file cannot be saved, or null
    this.errorLine = null;
    this.saving = false;
    const onSave = () => this.save();
    const onChange = () => {
      // An edit moves lines about: the error's line number would soon point elsewhere.
      if (this.errorLine !== null) this.markError(null);
      this.showDirty();
    };
    this.text = window.CodeMirror ? new CodeMirrorText(host, onSave, onChange) : new PlainText(host, onSave, onChange);
    this.host = host;
    host.dataset.editor = window.CodeMirror ? "codemirror" : "plain";
    saveButton.addEventListener("click", onSave);
    errorMark.addEventListener("click", () => this.errorLine && this.text.goto(this.errorLine));
    // A notice that goes (settled, dismissed or hiding itself) hands the focus back to the text it is
    // about; one replaced by the next keeps it on its first choice.
    guardFocus(notice, (origin) => [notice.hidden ? null : notice.querySelector(".actions button"),
      this.focusTarget(), origin]);
    disk.addEventListener("changed", ({ detail }) => {
      if (detail.path === this.path) this.changedOnDisk(detail);
    });
    window.addEventListener("beforeunload", (event) => {
      if (this.dirty()) {
        event.preventDefault();
        event.returnValue = "";
      }
    });
  }

  dirty() {
    return this.path !== null && this.text.dirty();
  }

  showDirty() {
    const dirty = this.dirty();
    this.els.dirtyMark.hidden = !dirty;
    document.title = `${dirty ? "● " : ""}${this.path ? `${baseName(this.path)} — ` : ""}Tarnivolk`;
    this.updateSave();
  }

  updateSave() {
    const button = this.els.saveButton;
    button.disabled = this.path === null || this.saving || !this.connection.online || this.readOnly !== null;
    button.title = this.readOnly ?? "Save (Ctrl-S)";
  }

  // Resolves to true when the file is open (or already was).
  async open(path, { force = false } = {}) {
    if (path === this.path && !force) return true;
    if (this.dirty() && path !== this.path &&
        !window.confirm(`${this.path} has unsaved changes. Discard them and open ${path}?`)) {
      return false;
    }
    let response;
    try {
      response = await this.connection.request("/file", { params: { path } });
    } catch {
      return false;
    }
    if (!response.ok) {
      const reason = response.status === 415 ? "it is not a text file"
        : response.status === 404 ? "it is not there any more" : await failureText(response);
      this.showNotice("error", `${path} cannot be opened: ${reason}.`);
      return false;
    }
    const version = versionOf(response);
    const blob = await response.blob();
    const text = await blob.text();
    const previous = this.path;
    this.path = path;
    this.base = version;
    this.disk.remember(path, version);
    this.readOnly = blob.size > SAVE_LIMIT ? `This file is larger than ${sizeText(SAVE_LIMIT)}, the most the ` +
      "service saves, so it opens read-only." : null;
    this.text.set(text, path, this.readOnly !== null);
    this.els.name.textContent = path;
    this.els.name.title = path;
    this.host.dataset.open = "yes";
    this.els.readOnlyMark.hidden = this.readOnly === null;
    this.els.readOnlyMark.title = this.readOnly ?? "";
    this.markError(null);
    this.hideNotice();
    if (this.readOnly) this.showNotice("readonly", this.readOnly);
    this.showDirty();
    this.dispatchEvent(new CustomEvent("opened", { detail: { path, previous } }));
    return true;
  }

  // The file as it is on disk now: {text, version}, or null when it is missing.
  async readDisk(path) {
    const response = await this.connection.request("/file", { params: { path } });
    if (response.status === 404) return null;
    if (!response.ok) throw new Error(await failureText(response));
    return { version: versionOf(response), text: await response.text() };
  }

  // Saves when the file on disk is still the version `expected` (the one the text started from, or the one
  // the author chose to replace): the service compares and writes in one step (If-Match), and answers 412
  // when the file changed. null: whatever is on disk.
  async save(expected = this.base) {
    if (this.path === null || this.saving) return;
    if (this.readOnly) {
      this.showNotice("readonly", this.readOnly);
      return;
    }
    if (!this.connection.online) {
      this.showNotice("error", "Not saved: the service is not connected. Your edits stay here.");
      return;
    }
    const path = this.path;
    const text = this.text.get();
    const size = new Blob([text]).size;
    if (size > SAVE_LIMIT) {
      this.showNotice("error", `Not saved: the text is larger than ${sizeText(SAVE_LIMIT)}, the most the service ` +
        "saves. Your edits stay here.");
      return;
    }
    this.saving = true;
    this.updateSave();
    // Until the save ends, whatever a read of the file answers may be the text it replaces.
    const ended = this.disk.saving(path);
    let written;     // the version written, once it is
    let replaced = expected;
    try {
      const put = (version) => this.connection.request("/file", {
        method: "PUT", params: { path }, body: text, headers: version ? { "If-Match": version } : {},
      });
      let response = await put(expected);
      if (response.status === 412) {
        let onDisk;
        try {
          onDisk = await this.readDisk(path);
        } catch (error) {
          if (error.status === 0) throw error;
          this.showNotice("error", `Not saved: the file changed on disk and cannot be read (${error.message}).`);
          return;
        }
        if (onDisk) {
          this.disk.seen(path, onDisk.version);
          if (path === this.path) this.conflict(onDisk, "save");
          return;
        }
        // A file deleted meanwhile is written again: nothing of anyone's is lost.
        replaced = null;
        response = await put(null);
      }
      if (response.status === 422) {
        // The file is written, but the service keeps the settings it had.
        written = versionOf(response);
        this.saved(path, text, written);
        this.showNotice("error", `${baseName(path)} is saved, but the service cannot load it and keeps its ` +
          "previous settings:", await response.text());
        return;
      }
      if (!response.ok) {
        this.showNotice("error", `Not saved: ${await failureText(response)}`);
        return;
      }
      written = versionOf(response);
      this.saved(path, text, written);
      this.hideNotice();
    } catch {
      this.showNotice("error", "Not saved: the service does not answer. Your edits stay here.");
    } finally {
      ended(written, replaced);
      this.saving = false;
      this.updateSave();
    }
  }

  saved(path, text, version) {
    if (path === this.path) {
      this.base = version;
      if (this.text.get() === text) this.text.markClean();
    }
    this.showDirty();
    this.dispatchEvent(new CustomEvent("saved", { detail: { path } }));
  }

  changedOnDisk(onDisk) {
    if (onDisk.version === this.base) return;
    if (!this.dirty()) {
      this.load(onDisk);
      this.showNotice("info", `${baseName(this.path)} changed on disk and was reloaded.`);
      return;
    }
    this.conflict(onDisk, "disk");
  }

  load(onDisk) {
    this.text.replace(onDisk.text);
    this.base = onDisk.version;
    this.showDirty();
    this.dispatchEvent(new CustomEvent("reloaded", { detail: { path: this.path } }));
  }

  // Both versions side by side, and the author's choice.
  conflict(onDisk, when) {
    if (onDisk.text === this.text.get()) {
      // The same text on both sides: nothing to choose.
      this.base = onDisk.version;
      this.text.markClean();
      this.showDirty();
      return;
    }
    const name = baseName(this.path);
    const message = when === "save"
      ? `Not saved: ${name} changed on disk since you opened or saved it. Choose which version to keep.`
      : `${name} changed on disk while you have unsaved edits. Choose which version to keep.`;
    this.showNotice("conflict", message, undefined, [
      ["Load the disk version", () => {
        this.load(onDisk);
        this.hideNotice();
      }],
      ["Save mine over it", () => this.save(onDisk.version)],
      ["Decide later", () => this.hideNotice()],
    ], [["On disk", onDisk.text, "disk-version"], ["Yours, in the editor", this.text.get(), "mine"]]);
  }

  // A line of the open file that a run's error names (1-based), or null.
  markError(line) {
    this.errorLine = line;
    this.text.mark(line);
    this.els.errorMark.hidden = line === null;
    this.els.errorMark.textContent = line === null ? "" : `✗ error at line ${line}`;
    if (line === null) delete this.host.dataset.errorLine;
    else this.host.dataset.errorLine = String(line);
  }

  goto(line) {
    this.text.goto(line);
  }

  // kind: "error", "info", "readonly" or "conflict"; detail: text shown as it is (a parser's message);
  // versions: [title, text, class] shown side by side.
  showNotice(kind, message, detail, actions = [], versions = []) {
    const { notice } = this.els;
    notice.replaceChildren();
    notice.dataset.kind = kind;
    const label = { error: "Problem", info: "Note", readonly: "Read-only", conflict: "Changed on disk" }[kind];
    const head = document.createElement("p");
    const strong = document.createElement("strong");
    strong.textContent = `${label}: `;
    head.append(strong, message);
    notice.append(head);
    if (detail !== undefined) {
      const pre = document.createElement("pre");
      pre.className = "message";
      pre.textContent = detail;
      notice.append(pre);
    }
    if (versions.length) {
      const both = document.createElement("div");
      both.className = "versions";
      for (const [title, text, className] of versions) {
        const column = document.createElement("figure");
        const caption = document.createElement("figcaption");
        caption.textContent = title;
        const pre = document.createElement("pre");
        pre.className = className;
        pre.textContent = text;
        column.append(caption, pre);
        both.append(column);
      }
      notice.append(both);
    }
    const bar = document.createElement("div");
    bar.className = "actions";
    for (const [text, act] of actions) {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = text;
      button.addEventListener("click", act);
      bar.append(button);
    }
    if (kind !== "conflict") {
      const close = document.createElement("button");
      close.type = "button";
      close.className = "quiet";
      close.textContent = "Dismiss";
      close.addEventListener("click", () => this.hideNotice());
      bar.append(close);
    }
    notice.append(bar);
    notice.hidden = false;
    this.text.refresh();
    const shown = (this.noticeCount = (this.noticeCount || 0) + 1);
    if (kind === "info") setTimeout(() => shown === this.noticeCount && this.hideNotice(), 6000);
  }

  // Escape, with the focus on a notice (or nowhere, as after Escape left the editor): the notice closes
  // ("Decide later" for a choice of versions).
  escape(target) {
    const { notice } = this.els;
    if (notice.hidden || !(notice.contains(target) || target === document.body)) return false;
    this.hideNotice();
    if (this.path !== null) this.focus();
    return true;
  }

  hideNotice() {
    this.els.notice.hidden = true;
    this.els.notice.replaceChildren();
    this.text.refresh();
  }

  focus() {
    this.text.focus();
  }

  // The element that takes the focus for the editor, or null while no file is open.
  focusTarget() {
    return this.path === null ? null : this.text.input();
  }
}
