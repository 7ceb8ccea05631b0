// Exports into the project's exports/ folder: a video of the current animation and of a sequence (their
// progress comes as server-sent events on the POST's answer), a PDF of a sequence and a player package
// (one JSON answer each). The file name follows what is exported until the author types one; an export
// that would replace a file asks first; a running export can be cancelled (its request is closed).

import { failureText } from "./api.js";
import { baseName } from "./files.js";
import { guardFocus } from "./focus.js";

const ROUTES = { video: "/export-video", seqvideo: "/export-seq-video", pdf: "/export-pdf", package: "/export-player" };
// The suffix the service appends when a name lacks it (the video exports append none).
const SUFFIXES = { pdf: ".pdf", package: ".tvpkg" };
const EXTENSIONS = /\.(mp4|webm|pdf|tvpkg)$/;

function stem(path) {
  return baseName(path || "").replace(/\.[^.]*$/, "") || "animation";
}

function slug(text) {
  return text.trim().toLowerCase().replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-+|-+$/g, "") || "scene";
}

// Unsigned whole number from a field, or undefined when it is empty; throws with the field's name.
function whole(input, name, { min = 0 } = {}) {
  const text = input.value.trim();
  if (text === "") return undefined;
  if (!/^\d+$/.test(text) || Number(text) < min || Number(text) > 4294967295) {
    throw new Error(`${name} must be a whole number${min > 0 ? ` of at least ${min}` : ""}.`);
  }
  return Number(text);
}

function entryAt(entries, path) {
  let list = entries;
  let found = null;
  for (const part of path.split("/")) {
    found = (list || []).find((entry) => entry.name === part) || null;
    if (!found) return null;
    list = found.children;
  }
  return found;
}

export class Exports {
  constructor(root, { connection, files, preview }) {
    this.root = root;
    this.connection = connection;
    this.files = files;
    this.preview = preview;
    this.busy = false;
    this.job = null;  // {abort: AbortController, kind} while an export runs
    this.form = root.querySelector("form");
    this.q = (name) => this.form.elements.namedItem(name);
    this.kind = "video";
    this.typed = false;  // the author typed the file name: it no longer follows the source
    for (const tab of root.querySelectorAll("[role=tab]")) {
      tab.addEventListener("click", () => this.choose(tab.dataset.kind));
      tab.addEventListener("keydown", (event) => this.tabKey(event));
    }
    this.form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.start();
    });
    this.q("cancel").addEventListener("click", () => this.job?.abort.abort());
    this.q("filename").addEventListener("input", () => {
      this.typed = this.q("filename").value.trim() !== "";
    });
    for (const name of ["codec", "sequence", "scene"]) this.q(name).addEventListener("change", () => this.suggestName());
    root.querySelector(".result").addEventListener("click", (event) => {
      const link = event.target.closest("a[data-path]");
      if (!link) return;
      event.preventDefault();
      this.files.reveal(link.dataset.path);
    });
    this.choose("video");
    this.animationChanged();
    // Export is disabled while its job runs, and the question's and Cancel's buttons go: the focus goes on
    // with the job (Cancel), to its result, or back to Export.
    guardFocus(root, () => {
      const state = root.dataset.state;
      return [state === "checking" || state === "working" ? this.q("cancel") : null,
        root.querySelector(".result a.path, .result [name='keep']"), this.q("start"),
        root.querySelector("[role=tab][aria-selected=true]")];
    });
  }

  tabKey(event) {
    const tabs = [...this.root.querySelectorAll("[role=tab]")];
    const at = tabs.indexOf(event.target);
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const tab = tabs[(to + tabs.length) % tabs.length];
    tab.focus();
    this.choose(tab.dataset.kind);
  }

  choose(kind) {
    this.kind = kind;
    for (const tab of this.root.querySelectorAll("[role=tab]")) {
      const on = tab.dataset.kind === kind;
      tab.setAttribute("aria-selected", String(on));
      tab.tabIndex = on ? 0 : -1;
      if (on) this.root.querySelector("[role=tabpanel]").setAttribute("aria-labelledby", tab.id);
    }
    // Each field says which exports use it.
    for (const field of this.form.querySelectorAll("[data-for]")) {
      field.hidden = !field.dataset.for.split(" ").includes(kind);
    }
    this.sequencesChanged();
    this.suggestName();
    this.updateEnabled();
  }

  // An empty field takes its default, which the field shows in words (and its tooltip explains).
  setDefault(name, value, why) {
    const input = this.q(name);
    input.placeholder = `default ${value}`;
    input.title = `Empty: ${why} (${value})`;
  }

  // The animation's own size and frames become the defaults.
  animationChanged() {
    const anim = this.preview.anim;
    const size = anim ? anim.sizes[0] : null;
    this.setDefault("width", size ? String(Math.round(size.width)) : "own", "the animation's own width");
    this.setDefault("height", size ? String(Math.round(size.height)) : "own", "the animation's own height");
    this.setDefault("from", "0", "from the first frame");
    this.setDefault("to", anim ? String(this.preview.lastFrame()) : "last", "to the last frame");
    this.setDefault("crf", "23", "the encoder's usual quality; lower is better and larger");
    const picker = this.q("scene");
    const keep = picker.value;
    picker.replaceChildren(new Option("All scenes", ""));
    if (anim) anim.timeline.tree.scenes.forEach((scene, i) => picker.append(new Option(`${i + 1} · ${scene.name}`, String(i))));
    picker.value = [...picker.options].some((o) => o.value === keep) ? keep : "";
    this.suggestName();
    this.updateEnabled();
  }

  sequencesChanged() {
    const select = this.q("sequence");
    const keep = select.value;
    const sequences = this.files.files().filter((path) => path.endsWith(".tvsq"));
    select.replaceChildren(...sequences.map((path) => new Option(path, path)));
    if (sequences.includes(keep)) select.value = keep;
    if (select.value !== keep) this.suggestName();
    this.updateEnabled();
  }

  setFps(fps) {
    this.setDefault("fps", String(fps), "the project's frame rate");
    this.fps = fps;
  }

  extension() {
    if (this.kind === "video" || this.kind === "seqvideo") return this.q("codec").value === "vp9" ? ".webm" : ".mp4";
    return SUFFIXES[this.kind];
  }

  // A name from what is exported: the sequence, or the animation's scene file and the chosen scene. A typed
  // name stays, only its extension following the kind of export.
  suggestName() {
    const input = this.q("filename");
    if (this.typed) {
      if (EXTENSIONS.test(input.value.trim())) input.value = input.value.trim().replace(EXTENSIONS, this.extension());
      return;
    }
    let name;
    if (this.kind === "video") {
      const anim = this.preview.anim;
      name = stem(anim?.run?.path);
      const scene = this.q("scene").value;
      if (anim && scene !== "") name += `-${slug(anim.timeline.tree.scenes[Number(scene)]?.name ?? "")}`;
    } else {
      name = stem(this.q("sequence").value);
    }
    input.value = name + this.extension();
  }

  updateEnabled() {
    const needsAnimation = this.kind === "video";
    const ready = this.connection.online && !this.busy &&
      (needsAnimation ? this.preview.anim !== null : this.q("sequence").options.length > 0);
    this.q("start").disabled = !ready;
    const hint = this.root.querySelector(".hint");
    hint.textContent = !this.connection.online ? "Exports wait for the connection."
      : needsAnimation && !this.preview.anim ? "Run a scene first: this exports the current animation."
      : !needsAnimation && this.q("sequence").options.length === 0 ? "The project has no sequence (.tvsq) file."
      : "";
  }

  body() {
    const fps = whole(this.q("fps"), "Frame rate", { min: 1 }) ?? this.fps ?? 24;
    const filename = this.q("filename").value.trim();
    if (!filename) throw new Error("Give the file a name.");
    const video = () => {
      const width = whole(this.q("width"), "Width");
      const height = whole(this.q("height"), "Height");
      if ((width === undefined) !== (height === undefined)) throw new Error("Give both width and height, or neither.");
      return {
        filename, fps, codec: this.q("codec").value, crf: whole(this.q("crf"), "Quality (crf)") ?? 23,
        width: width ?? 0, height: height ?? 0,
      };
    };
    switch (this.kind) {
      case "video": {
        const from = whole(this.q("from"), "First frame");
        const to = whole(this.q("to"), "Last frame");
        if (from !== undefined && to !== undefined && from > to) throw new Error("The first frame comes after the last.");
        const scene = this.q("scene").value;
        return { ...video(), from_frame: from ?? null, to_frame: to ?? null, scene_index: scene === "" ? null : Number(scene) };
      }
      case "seqvideo": return { ...video(), seq_path: this.q("sequence").value };
      case "pdf": return { seq_path: this.q("sequence").value, filename, fps, frame_selection: this.q("pages").value };
      default: return { seq_path: this.q("sequence").value, filename, fps };
    }
  }

  // The path the service will write, as it names files.
  target(filename) {
    const suffix = SUFFIXES[this.kind];
    return `exports/${suffix && !filename.endsWith(suffix) ? filename + suffix : filename}`;
  }

  async start() {
    let body;
    try {
      body = this.body();
    } catch (error) {
      this.report("error", error.message);
      return;
    }
    const kind = this.kind;
    const target = this.target(body.filename);
    // Cancel stops the look for an existing file too.
    const abort = new AbortController();
    this.job = { abort, kind };
    this.report("checking", "");
    this.setBusy(true);
    let exists = false;
    try {
      const listing = await this.connection.request("/ls", { signal: abort.signal });
      exists = listing.ok && entryAt(await listing.json(), target) !== null;
    } catch {
      this.job = null;
      if (abort.signal.aborted) this.report("cancelled", "Cancelled: nothing was written.");
      else this.report("error", "The service does not answer.");
      this.setBusy(false);
      return;
    }
    this.job = null;
    if (abort.signal.aborted) {
      this.report("cancelled", "Cancelled: nothing was written.");
      this.setBusy(false);
      return;
    }
    if (!exists) {
      this.run(kind, body);
      return;
    }
    this.ask(target, () => this.run(kind, body), () => {
      this.report("kept", `${target} is kept; nothing was exported.`);
      this.setBusy(false);
      // The question's buttons are gone: the focus goes back to where the export started.
      this.q("start").focus();
    });
  }

  setBusy(busy) {
    this.busy = busy;
    this.updateEnabled();
  }

  async run(kind, body) {
    const abort = new AbortController();
    this.job = { abort, kind };
    this.setBusy(true);
    this.progress(null, null, kind === "pdf" || kind === "package" ? "Running the sequence's scenes…" : "Starting…");
    this.report("working", "");
    try {
      const response = await this.connection.request(ROUTES[kind], { method: "POST", json: body, signal: abort.signal });
      if (kind === "video" || kind === "seqvideo") await this.stream(response);
      else await this.answer(response);
    } catch (error) {
      if (abort.signal.aborted) {
        // The service stops a PDF or package export whose request is closed, and writes nothing.
        this.report("cancelled", kind === "pdf" || kind === "package" ? "Cancelled: nothing was written."
          : "Cancelled: the request is closed. An export the service had begun may still write its file into exports/.");
      } else {
        // A stream that breaks off is a TypeError of the reader; the job itself may go on in the service.
        const lost = error.status === 0 || error instanceof TypeError;
        this.report("error", lost ? "The connection to the service was lost; the export may still finish in exports/."
          : error.message);
      }
    } finally {
      this.job = null;
      this.setBusy(false);
    }
  }

  async answer(response) {
    let result = null;
    try {
      result = await response.clone().json();
    } catch (error) {
      if (error.name === "AbortError") throw error;
      // not an export result: the request itself was refused
    }
    if (result && result.success) this.done(result.path);
    else this.report("error", result?.error || (await failureText(response)));
  }

  // "data: {json}\n\n" events until the service closes the stream.
  async stream(response) {
    if (!response.ok || !response.body) {
      this.report("error", await failureText(response));
      return;
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffered = "";
    let finished = false;
    let rendered = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffered += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffered.indexOf("\n\n")) >= 0) {
        const event = buffered.slice(0, end);
        buffered = buffered.slice(end + 2);
        const data = event.split("\n").filter((line) => line.startsWith("data:")).map((line) => line.slice(5).trimStart()).join("\n");
        if (!data) continue;
        let message;
        try {
          message = JSON.parse(data);
        } catch {
          continue;
        }
        if (message.type === "progress") {
          // Frames finish in any order: the count shown only grows.
          rendered = Math.max(rendered, message.done);
          this.progress(rendered, message.total, `${rendered} of ${message.total} frames rendered`);
        } else if (message.type === "ffmpeg") {
          // Every frame is written; the bar stays full while ffmpeg encodes them.
          this.root.querySelector(".progress-text").textContent = `${rendered} frames rendered · encoding with ffmpeg…`;
        } else if (message.type === "done") {
          finished = true;
          this.done(message.path);
        } else if (message.type === "error") {
          finished = true;
          this.report("error", message.message);
        }
      }
    }
    if (!finished) this.report("error", "The export's report ended early; look in exports/ for its file.");
  }

  progress(done, total, text) {
    const bar = this.root.querySelector("progress");
    if (total === null) bar.removeAttribute("value");
    else {
      bar.max = total;
      bar.value = done;
    }
    bar.dataset.done = done === null ? "" : String(done);
    bar.dataset.total = total === null ? "" : String(total);
    this.root.querySelector(".progress-text").textContent = text;
  }

  done(path) {
    const bar = this.root.querySelector("progress");
    if (!bar.hasAttribute("value")) {
      bar.max = 1;
      bar.value = 1;
    } else {
      bar.value = bar.max;
    }
    this.root.querySelector(".progress-text").textContent = "Finished";
    this.report("done", path);
    this.files.refresh();
  }

  // Asks before a file is replaced; the question takes the result line's place.
  ask(target, replace, keep) {
    this.root.dataset.state = "asking";
    const result = this.root.querySelector(".result");
    const question = document.createElement("span");
    question.append(document.createElement("code"), " exists already. Replace it?");
    question.firstChild.className = "path";
    question.firstChild.textContent = target;
    const yes = document.createElement("button");
    yes.type = "button";
    yes.name = "replace";
    yes.textContent = "Replace it";
    const no = document.createElement("button");
    no.type = "button";
    no.name = "keep";
    no.textContent = "Keep it";
    yes.addEventListener("click", replace, { once: true });
    no.addEventListener("click", keep, { once: true });
    result.replaceChildren(question, " ", yes, " ", no);
    no.focus();
  }

  // Escape, with the focus in the export section while it asks: the file is kept.
  escape(target) {
    if (this.root.dataset.state !== "asking" || !(this.root.contains(target) || target === document.body)) return false;
    this.root.querySelector(".result [name='keep']")?.click();
    return true;
  }

  report(state, text) {
    this.root.dataset.state = state;
    const result = this.root.querySelector(".result");
    result.replaceChildren();
    if (state === "done") {
      const label = document.createElement("strong");
      label.textContent = "✓ Written: ";
      // The path leads to the file's place in the tree.
      const where = document.createElement("a");
      where.className = "path";
      where.href = "#";
      where.dataset.path = text;
      where.title = "Show it in the files";
      where.textContent = text;
      result.append(label, where);
    } else if (state === "error" || state === "cancelled" || state === "kept") {
      const label = document.createElement("strong");
      label.textContent = { error: "✗ Failed: ", cancelled: "■ ", kept: "" }[state];
      result.append(label, text);
      this.root.querySelector(".progress-text").textContent = "";
      this.root.querySelector("progress").value = 0;
    }
  }
}
