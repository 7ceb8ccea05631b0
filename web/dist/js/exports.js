// Exports into the project's exports/ folder: a video of the current animation and of a sequence (their
// progress comes as server-sent events on the POST's answer), a PDF of a sequence and a player package
// (one JSON answer each).

import { failureText } from "./api.js";
import { baseName } from "./files.js";

const ROUTES = { video: "/export-video", seqvideo: "/export-seq-video", pdf: "/export-pdf", package: "/export-player" };

function stem(path) {
  return baseName(path || "").replace(/\.[^.]*$/, "") || "export";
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

export class Exports {
  constructor(root, { connection, files, preview }) {
    this.root = root;
    this.connection = connection;
    this.files = files;
    this.preview = preview;
    this.busy = false;
    this.form = root.querySelector("form");
    this.q = (name) => this.form.elements.namedItem(name);
    this.kind = "video";
    for (const tab of root.querySelectorAll("[role=tab]")) {
      tab.addEventListener("click", () => this.choose(tab.dataset.kind));
      tab.addEventListener("keydown", (event) => this.tabKey(event));
    }
    this.form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.start();
    });
    this.q("codec").addEventListener("change", () => this.suggestName(true));
    this.choose("video");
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
    }
    // Each field says which exports use it.
    for (const field of this.form.querySelectorAll("[data-for]")) {
      field.hidden = !field.dataset.for.split(" ").includes(kind);
    }
    this.sequencesChanged();
    this.suggestName(true);
    this.updateEnabled();
  }

  // The animation's own size and frames become the defaults (shown as placeholders: empty means "as is").
  animationChanged() {
    const anim = this.preview.anim;
    const size = anim ? anim.sizes[0] : null;
    this.q("width").placeholder = size ? String(Math.round(size.width)) : "own";
    this.q("height").placeholder = size ? String(Math.round(size.height)) : "own";
    this.q("from").placeholder = "0";
    this.q("to").placeholder = anim ? String(this.preview.lastFrame()) : "last";
    const picker = this.q("scene");
    const keep = picker.value;
    picker.replaceChildren(new Option("All scenes", ""));
    if (anim) anim.tree.scenes.forEach((scene, i) => picker.append(new Option(`${i + 1} · ${scene.name}`, String(i))));
    picker.value = [...picker.options].some((o) => o.value === keep) ? keep : "";
    this.suggestName(false);
    this.updateEnabled();
  }

  sequencesChanged() {
    const select = this.q("sequence");
    const keep = select.value;
    const sequences = this.files.files().filter((path) => path.endsWith(".tvsq"));
    select.replaceChildren(...sequences.map((path) => new Option(path, path)));
    if (sequences.includes(keep)) select.value = keep;
    this.updateEnabled();
  }

  setFps(fps) {
    this.q("fps").placeholder = String(fps);
    this.fps = fps;
  }

  // A name from the source, unless the author typed one.
  suggestName(force) {
    const input = this.q("filename");
    if (!force && input.dataset.typed === "yes" && input.value) return;
    const source = this.kind === "video" ? this.preview.anim?.run?.path : this.q("sequence").value;
    const ext = { video: this.q("codec").value === "vp9" ? ".webm" : ".mp4", seqvideo: this.q("codec").value === "vp9" ? ".webm" : ".mp4", pdf: ".pdf", package: ".tvpkg" }[this.kind];
    input.value = stem(source) + ext;
    input.dataset.typed = "no";
    input.oninput = () => { input.dataset.typed = "yes"; };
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

  async start() {
    let body;
    try {
      body = this.body();
    } catch (error) {
      this.report("error", error.message);
      return;
    }
    this.busy = true;
    this.updateEnabled();
    this.progress(null, null, this.kind === "pdf" || this.kind === "package" ? "Running the sequence's scenes…" : "Starting…");
    this.report("working", "");
    try {
      const response = await this.connection.request(ROUTES[this.kind], { method: "POST", json: body });
      if (this.kind === "video" || this.kind === "seqvideo") await this.stream(response);
      else await this.answer(response);
    } catch (error) {
      // A stream that breaks off is a TypeError of the reader; the job itself goes on in the service.
      const lost = error.status === 0 || error instanceof TypeError;
      this.report("error", lost ? "The connection to the service was lost; the export may still finish in exports/."
        : error.message);
    } finally {
      this.busy = false;
      this.updateEnabled();
    }
  }

  async answer(response) {
    let result = null;
    try {
      result = await response.clone().json();
    } catch {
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
  }

  report(state, text) {
    this.root.dataset.state = state;
    const result = this.root.querySelector(".result");
    result.replaceChildren();
    if (state === "done") {
      const label = document.createElement("strong");
      label.textContent = "✓ Written: ";
      const where = document.createElement("code");
      where.className = "path";
      where.textContent = text;
      result.append(label, where);
    } else if (state === "error") {
      const label = document.createElement("strong");
      label.textContent = "✗ Failed: ";
      result.append(label, text);
      this.root.querySelector(".progress-text").textContent = "";
      this.root.querySelector("progress").value = 0;
    }
  }
}
