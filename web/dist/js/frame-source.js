// Where the preview's frames come from. Still frames one at a time (/frame), the newest wish waiting while
// one is on its way; playback reads ahead in batches (/frames) at the displayed scale, never across a
// scene's border (scenes may differ in size, and so in scale). Both put decoded bitmaps into the cache.

import { failureText } from "./api.js";
import { frameKey } from "./frame-cache.js";

const BATCH = 6;             // frames per /frames request while playing
const IN_FLIGHT = 2;         // batches asked for at once
const READ_AHEAD_S = 1.5;    // how far ahead of the playhead frames are kept ready

function decodeBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// `view` tells what is shown now: {gen, scene, frame, fps, lastFrame(), sceneAt(frame), scaleFor(scene)}.
// Events: "still" (detail: key) when a still frame is in the cache, "lost" when the service has no
// animation, "failed" (detail: text) when a frame does not render.
export class FrameSource extends EventTarget {
  constructor(connection, cache, view) {
    super();
    this.connection = connection;
    this.cache = cache;
    this.view = view;
    this.still = { busy: false, wanted: null };
    this.batches = new Set();
  }

  keyOf(frame) {
    const { view } = this;
    return frameKey(view.gen, view.scene, frame, view.scaleFor(view.sceneAt(frame)));
  }

  params(extra, scene) {
    return scene === null ? extra : { ...extra, scene };
  }

  reset() {
    this.batches.clear();
  }

  async fetchStill(frame) {
    if (this.still.busy) {
      this.still.wanted = frame;
      return;
    }
    this.still.busy = true;
    const key = this.keyOf(frame);
    try {
      const response = await this.connection.request(`/frame/${frame}`, {
        params: this.params({ scale: key.scale }, key.scene),
      });
      if (key.gen !== this.view.gen) return;
      if (response.status === 404) {
        this.dispatchEvent(new Event("lost"));
        return;
      }
      if (!response.ok) {
        this.failed(`Frame ${frame} did not render: ${await failureText(response)}`);
        return;
      }
      const bitmap = await createImageBitmap(await response.blob());
      if (key.gen !== this.view.gen) {
        bitmap.close();
        return;
      }
      this.cache.put(key, bitmap);
      this.dispatchEvent(new CustomEvent("still", { detail: key }));
    } catch {
      // no answer: the connection shows it
    } finally {
      this.still.busy = false;
      const wanted = this.still.wanted;
      this.still.wanted = null;
      if (wanted !== null && key.gen === this.view.gen && !this.cache.has(this.keyOf(wanted))) this.fetchStill(wanted);
    }
  }

  loading(frame) {
    for (const batch of this.batches) {
      if (batch.gen === this.view.gen && batch.from <= frame && frame <= batch.to) return true;
    }
    return false;
  }

  // Keeps the frames ahead of the playhead decoded.
  feed() {
    const { view } = this;
    if (this.batches.size >= IN_FLIGHT) return;
    const until = Math.min(view.lastFrame(), view.frame + Math.ceil(view.fps * READ_AHEAD_S));
    const wanted = (frame) => !this.cache.has(this.keyOf(frame)) && !this.loading(frame);
    let from = view.frame;
    while (from <= until && !wanted(from)) from++;
    if (from > until) return;
    const sceneIndex = view.sceneAt(from);
    let to = from;
    while (to + 1 <= until && to + 1 - from < BATCH && view.sceneAt(to + 1) === sceneIndex && wanted(to + 1)) to++;
    this.fetchBatch(from, to, this.keyOf(from));
  }

  async fetchBatch(from, to, first) {
    const batch = { from, to, gen: first.gen };
    this.batches.add(batch);
    try {
      const response = await this.connection.request("/frames", {
        params: this.params({ from, to, scale: first.scale }, first.scene),
      });
      if (batch.gen !== this.view.gen) return;
      if (response.status === 404) {
        this.dispatchEvent(new Event("lost"));
        return;
      }
      if (!response.ok) {
        this.failed(`Frames ${from}–${to} did not render: ${await failureText(response)}`);
        return;
      }
      const frames = await response.json();
      await Promise.all(frames.map(async ({ n, png }) => {
        const bitmap = await createImageBitmap(new Blob([decodeBase64(png)], { type: "image/png" }));
        if (batch.gen !== this.view.gen || first.scene !== this.view.scene) {
          bitmap.close();
          return;
        }
        this.cache.put(frameKey(first.gen, first.scene, n, first.scale), bitmap);
      }));
    } catch {
      this.failed(null);
    } finally {
      this.batches.delete(batch);
    }
  }

  failed(text) {
    this.dispatchEvent(new CustomEvent("failed", { detail: text }));
  }
}
