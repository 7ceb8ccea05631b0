// The playback clock: which frame the project's frame rate has reached since playback started at a frame.
// When the next frame is not ready yet the clock is held at the frame shown, so playback slows down rather
// than skipping frames nobody saw.

export class PlaybackClock {
  constructor(fps = 24) {
    this.fps = fps;
    this.anchor = { at: 0, frame: 0 };
  }

  setFps(fps) {
    this.fps = fps > 0 ? fps : 1;
  }

  // Starts (or restarts) counting from `frame` now.
  start(frame, now = performance.now()) {
    this.anchor = { at: now, frame };
  }

  // The frame the clock has reached, at most `last`.
  target(last, now = performance.now()) {
    const elapsed = Math.max(0, now - this.anchor.at);
    return Math.min(last, this.anchor.frame + Math.floor((elapsed * this.fps) / 1000));
  }
}
