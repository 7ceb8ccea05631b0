// The frame numbering of one animation summary (a run's "tree" message): the whole sequence in global
// frames, or one scene alone in its own frames, with the marks the timeline shows.

function uniqueSorted(values) {
  return [...new Set(values)].sort((a, b) => a - b);
}

export class Timeline {
  constructor(tree) {
    this.tree = tree;
    this.starts = [];
    let start = 0;
    for (const scene of tree.scenes) {
      this.starts.push(start);
      start += scene.frame_count;
    }
    this.scene = null;  // null: every scene, global frames; else one scene, its own frames
  }

  get sceneCount() {
    return this.tree.scenes.length;
  }

  frameCount() {
    return this.scene === null ? this.tree.frame_count : this.tree.scenes[this.scene].frame_count;
  }

  lastFrame() {
    return Math.max(this.frameCount(), 1) - 1;
  }

  // The scene index of a frame in the current numbering.
  sceneAt(frame) {
    if (this.scene !== null) return this.scene;
    let index = 0;
    while (index + 1 < this.starts.length && this.starts[index + 1] <= frame) index++;
    return index;
  }

  sceneName(frame) {
    return this.tree.scenes[this.sceneAt(frame)]?.name ?? "";
  }

  // Switches the numbering and gives the frame that shows the same moment (or the scene's first frame).
  select(index, frame) {
    let next = frame;
    if (this.scene === null && index !== null) {
      next = frame - this.starts[index];
      if (next < 0 || next >= this.tree.scenes[index].frame_count) next = 0;
    } else if (this.scene !== null && index === null) {
      next = this.starts[this.scene] + frame;
    } else if (index !== null) {
      next = 0;
    }
    this.scene = index;
    return Math.min(Math.max(next, 0), this.lastFrame());
  }

  marks() {
    const { tree } = this;
    if (this.scene === null) {
      return {
        keys: tree.key_frames, cues: tree.cue_frames,
        bounds: tree.scenes.map((scene, i) => ({ frame: this.starts[i], name: scene.name })),
      };
    }
    const scene = tree.scenes[this.scene];
    return { keys: scene.key_frames, cues: uniqueSorted(scene.cue_frames), bounds: [{ frame: 0, name: scene.name }] };
  }

  // The cue after (direction > 0) or before the frame; the ends when there is none.
  cueFrom(frame, direction) {
    const { cues } = this.marks();
    const last = this.lastFrame();
    const target = direction > 0
      ? cues.find((cue) => cue > frame && cue <= last)
      : [...cues].reverse().find((cue) => cue < frame);
    return target !== undefined ? target : direction > 0 ? last : 0;
  }
}

// The marks layer and the scene names above the slider. Marks sit where the slider's thumb centre sits for
// their frame (the style sheet places them from --at).
export function drawTimeline({ marks: layer, scenes: names, scrub }, timeline) {
  layer.replaceChildren();
  names.replaceChildren();
  const last = timeline ? timeline.lastFrame() : 0;
  scrub.max = String(last);
  if (!timeline) return;
  const place = (element, frame) => {
    element.style.setProperty("--at", String(last === 0 ? 0 : Math.min(frame, last) / last));
  };
  const { keys, cues, bounds } = timeline.marks();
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
