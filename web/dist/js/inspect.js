// Which node is that? With Inspect on, a click on the frame picks the smallest node whose bounds hold the
// point (/node-bounds), outlines it and names it from the frame's scene tree (/tree). From the keyboard a
// marker stands for the pointer: the arrow keys move it over the focused frame (Shift: further), Enter or
// Space picks what lies under it, Escape ends inspecting. The pick follows the playhead while stepping.

import { failureText } from "./api.js";

function findNode(nodes, id) {
  for (const node of nodes || []) {
    if (node.id === id) return node;
    const inner = findNode(node.children, id);
    if (inner) return inner;
  }
  return null;
}

function describe(node, bounds) {
  const where = `x ${bounds.x.toFixed(1)}, y ${bounds.y.toFixed(1)}, ${bounds.width.toFixed(1)} × ${bounds.height.toFixed(1)}`;
  if (!node) return `node ${bounds.id} (not drawn at this frame) · ${where}`;
  const text = node.kind === "text"
    ? ` “${(node.children || []).map((span) => span.text || "").join("").slice(0, 40)}”` : "";
  const path = node.kind === "image" && node.path ? ` ${node.path}` : "";
  return `node ${node.id} · ${node.kind}${text}${path} · ${where}`;
}

const HINT = "Click a node of the frame, or move the marker with the arrow keys and press Enter. Escape ends.";

export class Inspector {
  constructor({ button, stage, outline, marker, info, preview, connection }) {
    Object.assign(this, { button, stage, outline, marker, info, preview, connection });
    this.on = false;
    this.picked = null;  // node id
    this.at = null;      // the marker, in scene units
    this.asked = 0;
    button.addEventListener("click", () => this.toggle());
    stage.addEventListener("click", (event) => this.on && this.pick(event));
    stage.addEventListener("keydown", (event) => this.on && this.key(event));
    preview.addEventListener("drawn", () => this.follow());
    this.show(null);
  }

  toggle(on = !this.on) {
    this.on = on;
    this.button.setAttribute("aria-pressed", String(on));
    this.stage.dataset.inspect = String(on);
    this.at = null;
    if (!on) {
      this.picked = null;
      this.show(null);
    } else {
      this.show(null, HINT);
    }
    this.placeMarker();
  }

  // Escape with the focus in the preview (or nowhere): inspecting ends.
  escape(target) {
    if (!this.on || !(target === document.body || this.stage.closest(".pane").contains(target))) return false;
    this.toggle(false);
    return true;
  }

  key(event) {
    if (event.ctrlKey || event.metaKey || event.altKey || !this.preview.frameRect()) return;
    const size = this.preview.sceneSize();
    const step = Math.max(1, Math.min(size.width, size.height) / 40) * (event.shiftKey ? 5 : 1);
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const at = this.at ?? { x: size.width / 2, y: size.height / 2 };
    if (moves[event.key]) {
      const [dx, dy] = moves[event.key];
      this.at = {
        x: Math.min(Math.max(at.x + dx, 0), size.width), y: Math.min(Math.max(at.y + dy, 0), size.height),
      };
      this.placeMarker();
    } else if (event.key === "Enter" || event.key === " ") {
      this.at = at;
      this.placeMarker();
      this.pickAt(at.x, at.y);
    } else {
      return;
    }
    event.preventDefault();
  }

  // The marker shows while inspecting a drawn frame; it starts in the frame's middle.
  placeMarker() {
    const rect = this.on && this.preview.frameRect();
    if (!rect) {
      this.marker.hidden = true;
      return;
    }
    const size = this.preview.sceneSize();
    const at = this.at ?? { x: size.width / 2, y: size.height / 2 };
    this.marker.style.left = `${rect.x + (at.x / size.width) * rect.width}px`;
    this.marker.style.top = `${rect.y + (at.y / size.height) * rect.height}px`;
    this.marker.hidden = false;
  }

  params() {
    const { frame, scene } = this.preview;
    return scene === null ? { frame } : { frame, scene };
  }

  async lookup() {
    const ask = ++this.asked;
    const { frame, scene } = this.preview;
    const sceneParam = scene === null ? {} : { scene };
    const [boundsAnswer, treeAnswer] = await Promise.all([
      this.connection.request("/node-bounds", { params: this.params() }),
      this.connection.request(`/tree/${frame}`, { params: sceneParam }),
    ]);
    if (ask !== this.asked) return null;
    if (!boundsAnswer.ok) throw new Error(await failureText(boundsAnswer));
    if (!treeAnswer.ok) throw new Error(await failureText(treeAnswer));
    const all = await boundsAnswer.json();
    const tree = await treeAnswer.json();
    const bounds = Object.entries(all)
      .filter(([, b]) => b && [b.x, b.y, b.width, b.height].every(Number.isFinite))
      .map(([id, b]) => ({ id: Number(id), ...b }));
    return { bounds, tree };
  }

  pick(event) {
    const rect = this.preview.frameRect();
    if (!rect) return;
    const box = this.stage.getBoundingClientRect();
    const size = this.preview.sceneSize();
    const sx = ((event.clientX - box.left - rect.x) / rect.width) * size.width;
    const sy = ((event.clientY - box.top - rect.y) / rect.height) * size.height;
    this.at = { x: sx, y: sy };
    this.placeMarker();
    this.pickAt(sx, sy);
  }

  async pickAt(sx, sy) {
    let found;
    try {
      found = await this.lookup();
    } catch (error) {
      this.show(null, `Cannot inspect this frame: ${error.message}`);
      return;
    }
    if (!found) return;
    const hits = found.bounds
      .filter((b) => sx >= b.x && sx <= b.x + b.width && sy >= b.y && sy <= b.y + b.height)
      .filter((b) => findNode(found.tree.children, b.id)?.kind !== "t_span")
      .sort((a, b) => a.width * a.height - b.width * b.height);
    this.picked = hits.length ? hits[0].id : null;
    if (this.picked === null) this.show(null, "No node there.");
    else this.show(hits[0], describe(findNode(found.tree.children, hits[0].id), hits[0]));
  }

  // After a step the picked node is looked up again at the new frame; during playback it is left alone.
  async follow() {
    this.placeMarker();
    if (!this.on || this.picked === null || this.preview.playing) {
      if (this.preview.playing) this.show(null, this.on ? "Inspecting pauses while playing." : null);
      return;
    }
    try {
      const found = await this.lookup();
      if (!found) return;
      const bounds = found.bounds.find((b) => b.id === this.picked);
      if (bounds) this.show(bounds, describe(findNode(found.tree.children, this.picked), bounds));
      else this.show(null, `node ${this.picked} has no bounds at this frame`);
    } catch (error) {
      this.show(null, `Cannot inspect this frame: ${error.message}`);
    }
  }

  show(bounds, text) {
    this.info.textContent = text || "";
    this.info.hidden = !text;
    const rect = bounds && this.preview.frameRect();
    if (!rect) {
      this.outline.hidden = true;
      return;
    }
    const size = this.preview.sceneSize();
    const kx = rect.width / size.width;
    const ky = rect.height / size.height;
    Object.assign(this.outline.style, {
      left: `${rect.x + bounds.x * kx}px`, top: `${rect.y + bounds.y * ky}px`,
      width: `${Math.max(2, bounds.width * kx)}px`, height: `${Math.max(2, bounds.height * ky)}px`,
    });
    this.outline.hidden = false;
  }
}
