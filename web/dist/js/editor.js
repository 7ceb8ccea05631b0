// The editor: one text file at a time, in CodeMirror when the build placed it in vendor/, else in a plain
// text area. Saves with Ctrl/Cmd-S or the button, marks unsaved edits, and settles what happens when the
// open file changes on disk.

import { failureText } from "./api.js";
import { baseName } from "./files.js";

function modeFor(path) {
  if (/\.(tvpy|py)$/.test(path)) return "python";
  if (/\.toml$/.test(path)) return "toml";
  if (/\.(tvsq|json)$/.test(path)) return { name: "javascript", json: true };
  return null;
}

// Two ways to hold the text, with the same few operations.
class CodeMirrorText {
  constructor(host, onSave, onChange) {
    const save = () => onSave();
    this.cm = window.CodeMirror(host, {
      value: "", lineNumbers: true, indentUnit: 4, tabSize: 4, indentWithTabs: false,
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
  set(text, path) {
    this.cm.swapDoc(window.CodeMirror.Doc(text, modeFor(path)));
    this.cm.setOption("readOnly", false);
    this.clean = this.cm.changeGeneration();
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
  refresh() { this.cm.refresh(); }
}

class PlainText {
  constructor(host, onSave, onChange) {
    this.area = document.createElement("textarea");
    this.area.className = "plain-editor";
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
  set(text) { this.area.readOnly = false; this.area.value = text; this.saved = text; }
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
  refresh() {}
}

export class Editor extends EventTarget {
  constructor({ host, name, dirtyMark, saveButton, notice, connection, disk }) {
    super();
    this.els = { name, dirtyMark, saveButton, notice };
    this.connection = connection;
    this.disk = disk;
    this.path = null;
    this.saving = false;
    const onSave = () => this.save();
    const onChange = () => this.showDirty();
    this.text = window.CodeMirror ? new CodeMirrorText(host, onSave, onChange) : new PlainText(host, onSave, onChange);
    host.dataset.editor = window.CodeMirror ? "codemirror" : "plain";
    saveButton.addEventListener("click", onSave);
    disk.addEventListener("changed", (event) => {
      if (event.detail.path === this.path) this.changedOnDisk(event.detail.text);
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
    this.els.saveButton.disabled = this.path === null || this.saving || !this.connection.online;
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
      const reason = response.status === 500 ? "it is not a text file" : await failureText(response);
      this.showNotice("error", `${path} cannot be opened: ${reason}.`);
      return false;
    }
    const text = await response.text();
    const previous = this.path;
    this.path = path;
    this.disk.remember(path, text);
    this.text.set(text, path);
    this.els.name.textContent = path;
    this.els.name.title = path;
    this.hideNotice();
    this.showDirty();
    this.dispatchEvent(new CustomEvent("opened", { detail: { path, previous } }));
    return true;
  }

  async save() {
    if (this.path === null || this.saving) return;
    if (!this.connection.online) {
      this.showNotice("error", "Not saved: the service is not connected. Your edits stay here.");
      return;
    }
    const path = this.path;
    const text = this.text.get();
    this.saving = true;
    this.updateSave();
    try {
      const response = await this.connection.request("/file", { method: "PUT", params: { path }, body: text });
      if (response.status === 422) {
        // The file is written, but the service keeps the settings it had.
        this.saved(path, text);
        this.showNotice("error", `${baseName(path)} is saved, but the service cannot load it and keeps its ` +
          "previous settings:", await response.text());
        return;
      }
      if (!response.ok) {
        this.showNotice("error", `Not saved: ${await failureText(response)}`);
        return;
      }
      this.saved(path, text);
      this.hideNotice();
    } catch {
      this.showNotice("error", "Not saved: the service does not answer. Your edits stay here.");
    } finally {
      this.saving = false;
      this.updateSave();
    }
  }

  saved(path, text) {
    if (path === this.path && this.text.get() === text) this.text.markClean();
    this.disk.remember(path, text);
    this.showDirty();
    this.dispatchEvent(new CustomEvent("saved", { detail: { path } }));
  }

  changedOnDisk(text) {
    if (!this.dirty()) {
      this.text.replace(text);
      this.showDirty();
      this.showNotice("info", `${baseName(this.path)} changed on disk and was reloaded.`);
      this.dispatchEvent(new CustomEvent("reloaded", { detail: { path: this.path } }));
      return;
    }
    // Both versions matter: let the author choose, showing the disk's.
    this.showNotice("conflict", `${baseName(this.path)} changed on disk while you have unsaved edits.`, text, [
      ["Load the disk version", () => {
        this.text.replace(text);
        this.showDirty();
        this.hideNotice();
        this.dispatchEvent(new CustomEvent("reloaded", { detail: { path: this.path } }));
      }],
      ["Keep my edits", () => this.hideNotice()],
    ]);
  }

  // kind: "error", "info" or "conflict"; detail: text shown as it is (a parser's message, the disk text).
  showNotice(kind, message, detail, actions = []) {
    const { notice } = this.els;
    notice.replaceChildren();
    notice.dataset.kind = kind;
    const label = { error: "Problem", info: "Note", conflict: "Changed on disk" }[kind];
    const head = document.createElement("p");
    const strong = document.createElement("strong");
    strong.textContent = `${label}: `;
    head.append(strong, message);
    notice.append(head);
    if (detail !== undefined) {
      const pre = document.createElement("pre");
      pre.className = kind === "conflict" ? "disk-version" : "message";
      pre.textContent = detail;
      if (kind === "conflict") {
        const shown = document.createElement("details");
        const summary = document.createElement("summary");
        summary.textContent = "The version on disk";
        shown.append(summary, pre);
        notice.append(shown);
      } else {
        notice.append(pre);
      }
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

  hideNotice() {
    this.els.notice.hidden = true;
    this.els.notice.replaceChildren();
    this.text.refresh();
  }

  focus() {
    this.text.focus();
  }
}
