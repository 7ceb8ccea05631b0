// Drawing on the preview's canvas: the frame fitted to the stage with a margin, its edge outlined, at the
// screen's own pixel density; and the scale at which frames should be rendered to fill it.

const MARGIN = 6;  // CSS pixels around the frame, so its edge shows

export class Stage {
  constructor(stage, canvas) {
    this.stage = stage;
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.bitmap = null;  // what the canvas shows, redrawn after a resize
    this.rect = null;    // where, in CSS pixels
  }

  get ratio() {
    return window.devicePixelRatio || 1;
  }

  // The render scale that fills the stage with a scene of this size, in steps of 1/32 so that small changes
  // of the stage keep the cached frames usable.
  fitScale(size) {
    const fit = Math.min((this.stage.clientWidth - 2 * MARGIN) / size.width,
      (this.stage.clientHeight - 2 * MARGIN) / size.height) * this.ratio;
    return Math.min(4, Math.max(1 / 32, Math.round(fit * 32) / 32));
  }

  // Follows the stage's size; true when the size changed.
  resize() {
    const width = Math.max(1, Math.round(this.stage.clientWidth * this.ratio));
    const height = Math.max(1, Math.round(this.stage.clientHeight * this.ratio));
    if (width === this.canvas.width && height === this.canvas.height) return false;
    this.canvas.width = width;
    this.canvas.height = height;
    if (this.bitmap) this.draw(this.bitmap);
    return true;
  }

  draw(bitmap) {
    const { canvas, ctx, ratio } = this;
    const margin = MARGIN * ratio;
    const fit = Math.min((canvas.width - 2 * margin) / bitmap.width, (canvas.height - 2 * margin) / bitmap.height);
    const width = Math.round(bitmap.width * fit);
    const height = Math.round(bitmap.height * fit);
    const x = Math.floor((canvas.width - width) / 2);
    const y = Math.floor((canvas.height - height) / 2);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(bitmap, x, y, width, height);
    // The frame's edge, so a white scene does not melt into the stage.
    ctx.strokeStyle = "rgba(0, 0, 0, 0.25)";
    ctx.lineWidth = 1;
    ctx.strokeRect(x - 0.5, y - 0.5, width + 1, height + 1);
    this.bitmap = bitmap;
    this.rect = { x: x / ratio, y: y / ratio, width: width / ratio, height: height / ratio };
  }

  clear() {
    this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.bitmap = null;
    this.rect = null;
  }
}
