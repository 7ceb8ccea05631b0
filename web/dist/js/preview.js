// The preview of the service's current animation: the frame fitted to the stage, the timeline with key
// frames, cue frames and scene boundaries, playback at the project's frame rate, and the scene picker.
// Still frames come one at a time (/frame); playback reads ahead in batches (/frames) at the displayed
// scale, so the decoded frames are ready when the clock reaches them.

import { failureText } from "./api.js";
import { baseName } from "./files.js";

const BATCH = 6;             // frames per /frames request while playing
const IN_FLIGHT = 2;         // batches asked for at once
const READ_AHEAD_S = 1.5;    // how far ahead of the playhead frames are kept ready
const CACHE_PIXELS = 96e6;   // decoded frames kept, counted in pixels
const MARGIN = 6;            // CSS pixels around the frame, so its edge shows

function decodeBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function uniqueSorted(values) {
  return [...new Set(values)].sort((a, b) => a - b);
}

export class Preview extends EventTarget {
  constructor(els, connection) {
    super();
    this.els = els;
    this.connection = connection;
    this.ctx = els.canvas.getContext("2d");
    this.fps = 24;
    this.anim = null;        // {tree, run, gen, sizes, starts}
    this.gen = 0;
    this.scene = null;       // null: every scene, global frames; else one scene, its own frames
    this.frame = 0;
    this.shown = null;       // the key of the bitmap on the canvas
    this.cache = new Map();  // key -> ImageBitmap, oldest first
    this.cachePixels = 0;
    this.loading = new Set();
    this.still = { busy: false, wanted: null };
    this.playing = false;
    this.older = null;
    new ResizeObserver(() => this.resize()).observe(els.stage);
    this.bindControls();
    this.update();
  }

  bindControls() {
    const { els } = this;
    els.scrub.addEventListener("input", () => this.seek(Number(els.scrub.value)));
    els.play.addEventListener("click", () => this.toggle());
    els.first.addEventListener("click", () => this.seek(0));
    els.last.addEventListener("click", () => this.seek(this.lastFrame()));
    els.back.addEventListener("click", () => this.step(-1));
    els.forward.addEventListener("click", () => this.step(1));
    els.prevCue.addEventListener("click", () => this.cue(-1));
    els.nextCue.addEventListener("click", () => this.cue(1));
    els.scenePicker.addEventListener("change", () => {
      const value = els.scenePicker.value;
      this.setScene(value === "" ? null : Number(value));
    });
    els.marks.addEventListener("click", (event) => {
      const mark = event.target.closest("[data-frame]");
      if (mark) this.seek(Number(mark.dataset.frame));
    });
  }

  // Keys of the preview, from anywhere but text fields: Space, arrows (Shift: cues), Home, End.
  key(event) {
    if (!this.anim || !this.connection.online) return false;
    switch (event.key) {
      case " ": this.toggle(); break;
      case "ArrowLeft": event.shiftKey ? this.cue(-1) : this.step(-1); break;
      case "ArrowRight": event.shiftKey ? this.cue(1) : this.step(1); break;
      case "Home": this.seek(0); break;
      case "End": this.seek(this.lastFrame()); break;
      default: return false;
    }
    return true;
  }

  setFps(fps) {
    this.fps = fps > 0 ? fps : 1;
    if (this.playing) this.restartClock();
    this.update();
  }

  // A run's "tree": the service's current animation is now this one.
  async setAnimation(tree, run) {
    const gen = ++this.gen;
    this.pause();
    this.dropCache();
    const starts = [];
    let start = 0;
    for (const scene of tree.scenes) {
      starts.push(start);
      start += scene.frame_count;
    }
    const previousScene = this.scene;
    this.anim = { tree, run, gen, starts, sizes: tree.scenes.map(() => ({ width: 16, height: 9 })) };
    this.older = null;
    this.scene = previousScene !== null && previousScene < tree.scenes.length ? previousScene : null;
    this.frame = Math.min(this.frame, this.lastFrame());
    this.buildScenePicker();
    this.buildTimeline();
    this.update();
    // The scenes' sizes fix the scale frames are asked for; the scene trees of their first frames tell them.
    await Promise.all(tree.scenes.map(async (_, i) => {
      try {
        const response = await this.connection.request("/tree/0", { params: { scene: i } });
        if (!response.ok) return;
        const scene = await response.json();
        if (gen === this.gen && scene.width > 0 && scene.height > 0) {
          this.anim.sizes[i] = { width: scene.width, height: scene.height };
        }
      } catch {
        // drawn at the default proportions until the service answers
      }
    }));
    if (gen === this.gen) this.showFrame();
  }

  // The last run did not replace the animation: the frames stay, marked as older than the scene files.
  markOlder(run, reason) {
    if (!this.anim) return;
    this.older = { run, reason };
    this.update();
  }

  // The service has no animation any more (it was started again).
  forget(note) {
    this.pause();
    this.anim = null;
    this.gen++;
    this.dropCache();
    this.older = null;
    this.els.scenePicker.replaceChildren(new Option("All scenes", ""));
    this.buildTimeline();
    this.clearCanvas();
    this.update(note);
  }

  setScene(index) {
    if (!this.anim) return;
    const { starts, tree } = this.anim;
    let frame = this.frame;
    if (this.scene === null && index !== null) {
      frame = this.frame - starts[index];
      if (frame < 0 || frame >= tree.scenes[index].frame_count) frame = 0;
    } else if (this.scene !== null && index === null) {
      frame = starts[this.scene] + this.frame;
    } else if (index !== null) {
      frame = 0;
    }
    this.scene = index;
    this.els.scenePicker.value = index === null ? "" : String(index);
    this.pause();
    this.frame = Math.min(Math.max(frame, 0), this.lastFrame());
    this.buildTimeline();
    this.showFrame();
  }

  frameCount() {
    if (!this.anim) return 0;
    return this.scene === null ? this.anim.tree.frame_count : this.anim.tree.scenes[this.scene].frame_count;
  }

  lastFrame() {
    return Math.max(this.frameCount(), 1) - 1;
  }

  // The scene index of a frame in the current numbering.
  sceneAt(frame) {
    if (this.scene !== null) return this.scene;
    const { starts } = this.anim;
    let index = 0;
    while (index + 1 < starts.length && starts[index + 1] <= frame) index++;
    return index;
  }

  marks() {
    if (!this.anim) return { keys: [], cues: [], bounds: [] };
    const { tree, starts } = this.anim;
    if (this.scene === null) {
      return {
        keys: tree.key_frames, cues: tree.cue_frames,
        bounds: tree.scenes.map((scene, i) => ({ frame: starts[i], name: scene.name })),
      };
    }
    const scene = tree.scenes[this.scene];
    return { keys: scene.key_frames, cues: uniqueSorted(scene.cue_frames), bounds: [{ frame: 0, name: scene.name }] };
  }

  buildScenePicker() {
    const picker = this.els.scenePicker;
    picker.replaceChildren(new Option("All scenes", ""));
    this.anim.tree.scenes.forEach((scene, i) => {
      picker.append(new Option(`${i + 1} · ${scene.name} (${scene.frame_count} frames)`, String(i)));
    });
    picker.value = this.scene === null ? "" : String(this.scene);
  }

  buildTimeline() {
    const { marks: layer, scenes: names, scrub } = this.els;
    layer.replaceChildren();
    names.replaceChildren();
    const last = this.lastFrame();
    scrub.max = String(last);
    const place = (element, frame) => {
      element.style.setProperty("--at", String(last === 0 ? 0 : Math.min(frame, last) / last));
    };
    const { keys, cues, bounds } = this.marks();
    for (const [kind, frames, title] of [["key", keys, "key frame"], ["cue", cues, "cue"]]) {
      for (const frame of frames) {
        const mark = document.createElement("span");
        mark.className = `mark ${kind}`;
        mark.dataset.frame = String(frame);
        mark.dataset.kind = kind;
        mark.title = `${title} · frame ${frame}${frame > last ? " (after the last frame)" : ""}`;
        place(mark, frame);
        layer.append(mark);
      }
    }
    for (const { frame, name } of bounds) {
      const bound = document.createElement("span");
      bound.className = "mark boundary";
      bound.dataset.frame = String(frame);
      bound.dataset.kind = "scene";
      bound.title = `scene "${name}" starts · frame ${frame}`;
      place(bound, frame);
      layer.append(bound);
      const label = document.createElement("span");
      label.className = "scene-name";
      label.textContent = name;
      place(label, frame);
      names.append(label);
    }
  }

  // --- moving the playhead

  seek(frame) {
    if (!this.anim) return;
    this.frame = Math.min(Math.max(Math.round(frame), 0), this.lastFrame());
    if (this.playing) this.restartClock();
    this.showFrame();
  }

  step(delta) {
    this.pause();
    this.seek(this.frame + delta);
  }

  cue(direction) {
    const { cues } = this.marks();
    const last = this.lastFrame();
    const target = direction > 0
      ? cues.find((frame) => frame > this.frame && frame <= last)
      : [...cues].reverse().find((frame) => frame < this.frame);
    this.pause();
    this.seek(target !== undefined ? target : direction > 0 ? last : 0);
  }

  toggle() {
    if (this.playing) this.pause();
    else this.play();
  }

  play() {
    if (!this.anim || this.playing) return;
    if (this.frame >= this.lastFrame()) this.frame = 0;
    this.playing = true;
    this.restartClock();
    this.update();
    const loop = () => {
      if (!this.playing) return;
      this.advance();
      this.raf = requestAnimationFrame(loop);
    };
    this.raf = requestAnimationFrame(loop);
  }

  pause() {
    if (!this.playing) return;
    this.playing = false;
    cancelAnimationFrame(this.raf);
    this.buffering = false;
    this.update();
  }

  restartClock() {
    this.clock = { at: performance.now(), frame: this.frame };
  }

  // One animation frame of the browser: move to the frame the clock has reached when it is ready; when it
  // is not, hold the last ready frame and let the clock wait (slower, never skipping what was not shown).
  advance() {
    const last = this.lastFrame();
    const target = Math.min(last,
      this.clock.frame + Math.floor(((performance.now() - this.clock.at) * this.fps) / 1000));
    let next = this.frame;
    while (next < target && this.cache.has(this.keyOf(next + 1))) next++;
    const waiting = next < target;
    if (next !== this.frame) {
      this.frame = next;
      this.showFrame();
    }
    if (waiting !== this.buffering) {
      this.buffering = waiting;
      this.update();
    }
    if (waiting) this.clock = { at: performance.now(), frame: this.frame };
    this.feed();
    if (this.frame >= last) this.pause();
  }

  // --- fetching and drawing

  scaleFor(sceneIndex) {
    const size = this.anim.sizes[sceneIndex];
    const ratio = window.devicePixelRatio || 1;
    const fit = Math.min((this.els.stage.clientWidth - 2 * MARGIN) / size.width,
      (this.els.stage.clientHeight - 2 * MARGIN) / size.height) * ratio;
    // Steps of 1/32 keep the cache's keys stable while the stage size changes a little.
    return Math.min(4, Math.max(1 / 32, Math.round(fit * 32) / 32));
  }

  keyOf(frame) {
    const sceneIndex = this.sceneAt(frame);
    return `${this.anim.gen}|${this.scene}|${frame}|${this.scaleFor(sceneIndex)}`;
  }

  sceneParams(extra) {
    return this.scene === null ? extra : { ...extra, scene: this.scene };
  }

  remember(key, bitmap) {
    if (this.cache.has(key)) {
      if (this.cache.get(key) !== bitmap) bitmap.close();
      return;
    }
    this.cache.set(key, bitmap);
    this.cachePixels += bitmap.width * bitmap.height;
    for (const [oldKey, old] of this.cache) {
      if (this.cachePixels <= CACHE_PIXELS || oldKey === key) break;
      if (oldKey === this.shown) continue;
      this.cache.delete(oldKey);
      this.cachePixels -= old.width * old.height;
      old.close();
    }
  }

  dropCache() {
    for (const [key, bitmap] of this.cache) if (key !== this.shown) bitmap.close();
    this.cache.clear();
    this.cachePixels = 0;
    this.loading.clear();
  }

  showFrame() {
    this.update();
    if (!this.anim) return;
    const key = this.keyOf(this.frame);
    const bitmap = this.cache.get(key);
    if (bitmap) {
      this.draw(bitmap, key);
      return;
    }
    if (!this.playing) this.fetchStill(this.frame);
  }

  // One frame at a time: while one is on its way, only the newest wish waits.
  async fetchStill(frame) {
    if (this.still.busy) {
      this.still.wanted = frame;
      return;
    }
    this.still.busy = true;
    const gen = this.gen;
    const key = this.keyOf(frame);
    try {
      const response = await this.connection.request(`/frame/${frame}`, {
        params: this.sceneParams({ scale: this.scaleFor(this.sceneAt(frame)) }),
      });
      if (gen !== this.gen) return;
      if (response.status === 404) {
        this.dispatchEvent(new Event("lost"));
        return;
      }
      if (!response.ok) {
        this.note(`Frame ${frame} did not render: ${await failureText(response)}`);
        return;
      }
      const bitmap = await createImageBitmap(await response.blob());
      if (gen !== this.gen) {
        bitmap.close();
        return;
      }
      this.remember(key, bitmap);
      if (this.keyOf(this.frame) === key) this.draw(bitmap, key);
    } catch {
      // no answer: the connection shows it
    } finally {
      this.still.busy = false;
      const wanted = this.still.wanted;
      this.still.wanted = null;
      if (wanted !== null && gen === this.gen && !this.cache.has(this.keyOf(wanted))) this.fetchStill(wanted);
    }
  }

  // Keeps the frames ahead of the playhead decoded, a batch at a time, never across a scene's border
  // (scenes may differ in size, and so in scale).
  feed() {
    if (!this.anim || this.loading.size >= IN_FLIGHT) return;
    const last = this.lastFrame();
    const until = Math.min(last, this.frame + Math.ceil(this.fps * READ_AHEAD_S));
    let from = this.frame;
    while (from <= until && (this.cache.has(this.keyOf(from)) || this.isLoading(from))) from++;
    if (from > until) return;
    const sceneIndex = this.sceneAt(from);
    let to = from;
    while (to + 1 <= until && to + 1 - from < BATCH && this.sceneAt(to + 1) === sceneIndex &&
           !this.cache.has(this.keyOf(to + 1)) && !this.isLoading(to + 1)) to++;
    this.fetchBatch(from, to, this.scaleFor(sceneIndex));
  }

  isLoading(frame) {
    for (const batch of this.loading) if (batch.from <= frame && frame <= batch.to && batch.gen === this.gen) return true;
    return false;
  }

  async fetchBatch(from, to, scale) {
    const batch = { from, to, gen: this.gen };
    this.loading.add(batch);
    const scene = this.scene;
    try {
      const response = await this.connection.request("/frames", {
        params: this.sceneParams({ from, to, scale }),
      });
      if (batch.gen !== this.gen) return;
      if (response.status === 404) {
        this.dispatchEvent(new Event("lost"));
        return;
      }
      if (!response.ok) {
        this.note(`Frames ${from}–${to} did not render: ${await failureText(response)}`);
        this.pause();
        return;
      }
      const frames = await response.json();
      await Promise.all(frames.map(async ({ n, png }) => {
        const bitmap = await createImageBitmap(new Blob([decodeBase64(png)], { type: "image/png" }));
        if (batch.gen !== this.gen || scene !== this.scene) {
          bitmap.close();
          return;
        }
        this.remember(`${batch.gen}|${scene}|${n}|${scale}`, bitmap);
      }));
    } catch {
      this.pause();
    } finally {
      this.loading.delete(batch);
    }
  }

  resize() {
    const { stage, canvas } = this.els;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(stage.clientWidth * ratio));
    canvas.height = Math.max(1, Math.round(stage.clientHeight * ratio));
    const shown = this.shown && this.cache.get(this.shown);
    if (shown) this.draw(shown, this.shown);
    if (this.anim && !this.playing) this.showFrame();
  }

  clearCanvas() {
    this.ctx.clearRect(0, 0, this.els.canvas.width, this.els.canvas.height);
    this.shown = null;
    this.els.stage.dataset.painted = "no";
  }

  draw(bitmap, key) {
    const { canvas } = this.els;
    const margin = MARGIN * (window.devicePixelRatio || 1);
    const fit = Math.min((canvas.width - 2 * margin) / bitmap.width, (canvas.height - 2 * margin) / bitmap.height);
    const width = Math.round(bitmap.width * fit);
    const height = Math.round(bitmap.height * fit);
    this.ctx.clearRect(0, 0, canvas.width, canvas.height);
    this.ctx.imageSmoothingQuality = "high";
    const x = Math.floor((canvas.width - width) / 2);
    const y = Math.floor((canvas.height - height) / 2);
    this.ctx.drawImage(bitmap, x, y, width, height);
    // The frame's edge, so a white scene does not melt into the stage.
    this.ctx.strokeStyle = "rgba(0, 0, 0, 0.25)";
    this.ctx.lineWidth = 1;
    this.ctx.strokeRect(x - 0.5, y - 0.5, width + 1, height + 1);
    const ratio = window.devicePixelRatio || 1;
    this.drawnRect = { x: x / ratio, y: y / ratio, width: width / ratio, height: height / ratio };
    this.shown = key;
    this.els.stage.dataset.painted = "yes";
    this.els.stage.dataset.frame = key.split("|")[2];
    this.note(null);
    this.dispatchEvent(new Event("drawn"));
  }

  // Where the shown frame lies on the stage, in CSS pixels; null before the first frame.
  frameRect() {
    return this.shown ? this.drawnRect : null;
  }

  sceneSize() {
    return this.anim.sizes[this.sceneAt(this.frame)];
  }

  note(text) {
    this.els.note.textContent = text || "";
    this.els.note.hidden = !text;
  }

  // Label, buttons, caption: everything the state shows in words.
  update(note) {
    const { els } = this;
    const has = this.anim !== null;
    const usable = has && this.connection.online;
    const last = this.lastFrame();
    els.label.textContent = has ? `frame ${this.frame} of ${last}` : "no frames";
    const sceneIndex = has ? this.sceneAt(this.frame) : 0;
    els.where.textContent = has
      ? `${(this.frame / this.fps).toFixed(2)} s · ${this.fps} fps · ${this.anim.tree.scenes[sceneIndex].name}` +
        (this.buffering ? " · loading…" : "")
      : "";
    els.scrub.value = String(this.frame);
    for (const control of [els.scrub, els.play, els.first, els.last, els.back, els.forward, els.prevCue, els.nextCue,
      els.inspect]) {
      control.disabled = !usable;
    }
    els.scenePicker.disabled = !usable || this.anim.tree.scenes.length < 2;
    els.play.textContent = this.playing ? "❚❚ Pause" : "▶ Play";
    els.play.setAttribute("aria-pressed", String(this.playing));
    els.stage.dataset.fresh = !has ? "none" : this.older ? "older" : "current";
    els.stage.dataset.playing = String(this.playing);
    if (!has) {
      els.source.textContent = "";
      this.note(note || "No animation yet: run a scene file to see its frames.");
      return;
    }
    const { run } = this.anim;
    const from = run
      ? `Frames of run ${run.n} · ${baseName(run.path)} · ${run.started.toLocaleTimeString()}`
      : "Frames of the service's animation";
    els.source.replaceChildren();
    if (this.older) {
      const badge = document.createElement("span");
      badge.className = "badge older";
      badge.textContent = "Older";
      els.source.append(badge, ` ${from}. The last run (run ${this.older.run.n}) ${this.older.reason}.`);
    } else {
      const badge = document.createElement("span");
      badge.className = "badge current";
      badge.textContent = "Current";
      els.source.append(badge, ` ${from}`);
    }
    els.source.title = run ? run.path : "";
  }
}
