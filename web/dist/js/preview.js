// The preview of the service's current animation: the frame on the stage, the timeline, playback at the
// project's frame rate, the scene picker, and the words that say what is shown. The pieces live in their
// own modules: the numbering (timeline.js), the clock (clock.js), the frames' sources (frame-source.js)
// and cache (frame-cache.js), and the drawing (stage.js).

import { baseName } from "./files.js";
import { PlaybackClock } from "./clock.js";
import { FrameCache, sameKey } from "./frame-cache.js";
import { FrameSource } from "./frame-source.js";
import { Stage } from "./stage.js";
import { Timeline, drawTimeline } from "./timeline.js";

const CACHE_PIXELS = 96e6;   // decoded frames kept, counted in pixels

export class Preview extends EventTarget {
  constructor(els, connection) {
    super();
    this.els = els;
    this.connection = connection;
    this.fps = 24;
    this.anim = null;        // {timeline, run, sizes}; run is null for the animation the service held already
    this.gen = 0;
    this.frame = 0;
    this.shown = null;       // the key of the frame on the canvas
    this.playing = false;
    this.buffering = false;
    this.older = null;
    this.clock = new PlaybackClock();
    this.stage = new Stage(els.stage, els.canvas);
    this.cache = new FrameCache(CACHE_PIXELS);
    this.source = new FrameSource(connection, this.cache, this);
    this.source.addEventListener("still", ({ detail: key }) => {
      if (sameKey(this.source.keyOf(this.frame), key)) this.draw(key);
    });
    this.source.addEventListener("lost", () => this.dispatchEvent(new Event("lost")));
    this.source.addEventListener("failed", ({ detail: text }) => {
      if (text) this.note(text);
      this.pause();
    });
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

  // What the frame source and the inspector read.
  get timeline() {
    return this.anim?.timeline ?? null;
  }

  get scene() {
    return this.timeline ? this.timeline.scene : null;
  }

  lastFrame() {
    return this.timeline ? this.timeline.lastFrame() : 0;
  }

  sceneAt(frame) {
    return this.timeline ? this.timeline.sceneAt(frame) : 0;
  }

  scaleFor(sceneIndex) {
    return this.stage.fitScale(this.anim.sizes[sceneIndex]);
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
    this.clock.setFps(this.fps);
    if (this.playing) this.clock.start(this.frame);
    this.update();
  }

  // The service's current animation is now this one: a run's "tree", or (run null) the one the service
  // already held when the page connected.
  async setAnimation(tree, run) {
    const gen = ++this.gen;
    this.pause();
    this.cache.clear();
    this.source.reset();
    const previous = this.scene;
    const timeline = new Timeline(tree);
    this.anim = { timeline, run, sizes: tree.scenes.map(() => ({ width: 16, height: 9 })) };
    this.older = null;
    this.note(null);
    timeline.scene = previous !== null && previous < timeline.sceneCount ? previous : null;
    this.frame = Math.min(this.frame, timeline.lastFrame());
    this.buildScenePicker();
    drawTimeline(this.els, timeline);
    this.update();
    // The scenes' sizes fix the scale frames are asked for; the scene trees of their first frames tell them.
    await Promise.all(tree.scenes.map(async (_, i) => {
      const size = await this.fetchSceneSize(i);
      if (size && gen === this.gen) this.anim.sizes[i] = size;
    }));
    if (gen !== this.gen) return;
    this.fitAspect();
    this.showFrame();
  }

  async fetchSceneSize(index) {
    try {
      const response = await this.connection.request("/tree/0", { params: { scene: index } });
      if (!response.ok) return null;
      const scene = await response.json();
      return scene.width > 0 && scene.height > 0 ? { width: scene.width, height: scene.height } : null;
    } catch {
      return null;  // drawn at the default proportions until the service answers
    }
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
    this.cache.clear();
    this.source.reset();
    this.older = null;
    this.els.scenePicker.replaceChildren(new Option("All scenes", ""));
    drawTimeline(this.els, null);
    this.clearCanvas();
    this.update(note);
  }

  // Where the stage's height follows its width (a narrow window), it takes the shown scene's proportions.
  fitAspect() {
    const size = this.anim && this.anim.sizes[this.scene ?? 0];
    if (size) this.els.stage.style.setProperty("--aspect", `${size.width} / ${size.height}`);
  }

  setScene(index) {
    if (!this.anim) return;
    this.pause();
    this.frame = this.timeline.select(index, this.frame);
    this.fitAspect();
    this.els.scenePicker.value = index === null ? "" : String(index);
    drawTimeline(this.els, this.timeline);
    this.showFrame();
  }

  buildScenePicker() {
    const picker = this.els.scenePicker;
    picker.replaceChildren(new Option("All scenes", ""));
    this.timeline.tree.scenes.forEach((scene, i) => {
      picker.append(new Option(`${i + 1} · ${scene.name} (${scene.frame_count} frames)`, String(i)));
    });
    picker.value = this.scene === null ? "" : String(this.scene);
  }

  // --- moving the playhead

  seek(frame) {
    if (!this.anim) return;
    this.frame = Math.min(Math.max(Math.round(frame), 0), this.lastFrame());
    if (this.playing) this.clock.start(this.frame);
    this.showFrame();
  }

  step(delta) {
    this.pause();
    this.seek(this.frame + delta);
  }

  cue(direction) {
    if (!this.anim) return;
    const target = this.timeline.cueFrom(this.frame, direction);
    this.pause();
    this.seek(target);
  }

  toggle() {
    if (this.playing) this.pause();
    else this.play();
  }

  play() {
    if (!this.anim || this.playing) return;
    if (this.frame >= this.lastFrame()) this.frame = 0;
    this.playing = true;
    this.clock.start(this.frame);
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

  // One animation frame of the browser: move to the frame the clock has reached when it is ready; when it
  // is not, hold the last ready frame and let the clock wait.
  advance() {
    const last = this.lastFrame();
    const target = this.clock.target(last);
    let next = this.frame;
    while (next < target && this.cache.has(this.source.keyOf(next + 1))) next++;
    const waiting = next < target;
    if (next !== this.frame) {
      this.frame = next;
      this.showFrame();
    }
    if (waiting !== this.buffering) {
      this.buffering = waiting;
      this.update();
    }
    if (waiting) this.clock.start(this.frame);
    this.source.feed();
    if (this.frame >= last) this.pause();
  }

  // --- drawing

  showFrame() {
    this.update();
    if (!this.anim) return;
    const key = this.source.keyOf(this.frame);
    if (this.cache.has(key)) this.draw(key);
    else if (!this.playing) this.source.fetchStill(this.frame);
  }

  draw(key) {
    this.stage.draw(this.cache.get(key));
    this.cache.pin(key);
    this.shown = key;
    this.els.stage.dataset.painted = "yes";
    this.els.stage.dataset.frame = String(key.frame);
    this.note(null);
    this.dispatchEvent(new Event("drawn"));
  }

  resize() {
    if (this.stage.resize() && this.anim && !this.playing) this.showFrame();
  }

  clearCanvas() {
    this.stage.clear();
    this.shown = null;
    this.els.stage.dataset.painted = "no";
    this.els.stage.dataset.fresh = "none";
  }

  // Where the shown frame lies on the stage, in CSS pixels; null before the first frame.
  frameRect() {
    return this.shown ? this.stage.rect : null;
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
    els.label.textContent = has ? `frame ${this.frame} of ${this.lastFrame()}` : "no frames";
    els.where.textContent = has
      ? `${(this.frame / this.fps).toFixed(2)} s · ${this.fps} fps · ${this.timeline.sceneName(this.frame)}` +
        (this.buffering ? " · loading…" : "")
      : "";
    els.scrub.value = String(this.frame);
    for (const control of [els.scrub, els.play, els.first, els.last, els.back, els.forward, els.prevCue, els.nextCue,
      els.inspect]) {
      control.disabled = !usable;
    }
    els.scenePicker.disabled = !usable || this.timeline.sceneCount < 2;
    els.play.textContent = this.playing ? "❚❚ Pause" : "▶ Play";
    els.play.setAttribute("aria-pressed", String(this.playing));
    els.stage.dataset.playing = String(this.playing);
    if (!has) {
      els.stage.dataset.fresh = "none";
      els.source.textContent = "";
      this.note(note || "No animation yet: run a scene file to see its frames.");
      return;
    }
    els.stage.dataset.fresh = this.older ? "older" : "current";
    const { run } = this.anim;
    const from = run
      ? `Frames of run ${run.n} · ${baseName(run.path)} · ${run.started.toLocaleTimeString()}`
      : "Frames of the service's current animation";
    const badge = document.createElement("span");
    badge.className = this.older ? "badge older" : "badge current";
    badge.textContent = this.older ? "Older" : "Current";
    els.source.replaceChildren(badge, this.older
      ? ` ${from}. The last run (run ${this.older.run.n}) ${this.older.reason}.` : ` ${from}`);
    els.source.title = run ? run.path : "";
  }
}
