// Decoded frames kept for the preview, least recently stored first out, within a budget of pixels.
// A key names what a bitmap shows: the animation's generation, the numbering (null: the whole sequence;
// else one scene), the frame in that numbering and the scale it was rendered at.

export function frameKey(gen, scene, frame, scale) {
  return Object.freeze({ gen, scene, frame, scale });
}

export function sameKey(a, b) {
  return a !== null && b !== null && a.gen === b.gen && a.scene === b.scene && a.frame === b.frame &&
    a.scale === b.scale;
}

// The map's own index; never read back into a key (the entry keeps the key itself).
function slot({ gen, scene, frame, scale }) {
  return `${gen}/${scene ?? "all"}/${frame}/${scale}`;
}

export class FrameCache {
  constructor(budgetPixels) {
    this.budget = budgetPixels;
    this.entries = new Map();  // slot -> {key, bitmap}, oldest first
    this.pixels = 0;
    this.pinned = null;        // the key of the frame on the canvas: never evicted
  }

  has(key) {
    return this.entries.has(slot(key));
  }

  get(key) {
    return this.entries.get(slot(key))?.bitmap ?? null;
  }

  pin(key) {
    this.pinned = key;
  }

  put(key, bitmap) {
    const id = slot(key);
    const present = this.entries.get(id);
    if (present) {
      if (present.bitmap !== bitmap) bitmap.close();
      return;
    }
    this.entries.set(id, { key, bitmap });
    this.pixels += bitmap.width * bitmap.height;
    for (const [oldId, old] of this.entries) {
      if (this.pixels <= this.budget || oldId === id) break;
      if (sameKey(old.key, this.pinned)) continue;
      this.entries.delete(oldId);
      this.pixels -= old.bitmap.width * old.bitmap.height;
      old.bitmap.close();
    }
  }

  // Drops every frame; the pinned one's bitmap stays open for the canvas until it is replaced.
  clear() {
    for (const { key, bitmap } of this.entries.values()) if (!sameKey(key, this.pinned)) bitmap.close();
    this.entries.clear();
    this.pixels = 0;
  }
}
