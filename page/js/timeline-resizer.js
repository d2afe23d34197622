// The handle under the timeline that sets the canvas's height. The height
// follows the drag directly; only the final height goes up, as
// "timeline-height" { height }, for the controller to store.
import { listen } from "./dom-utils.js";

const MIN_HEIGHT = 64;
const MAX_HEIGHT = 360;
const DEFAULT_HEIGHT = 115;

export class TimelineResizer {
  constructor({ canvas, resizer }, bus, signal) {
    this._canvas = canvas;
    this._resizer = resizer;
    this._bus = bus;
    this._signal = signal;
    this._drag = null;
  }

  // The drag in progress: { startY, startH }, or null.
  get drag() {
    return this._drag;
  }

  // px: already rounded and clamped.
  applyHeight(px) {
    if (this._canvas) {
      this._canvas.style.height = `${px}px`;
    }
  }

  bind() {
    const handle = this._resizer;
    if (!handle || !this._canvas) {
      return;
    }
    const signal = this._signal;
    listen(
      handle,
      "pointerdown",
      (e) => {
        if (e.button !== 0) {
          return;
        }
        this._drag = { startY: e.clientY, startH: this._canvas.offsetHeight };
        handle.classList.add("dragging");
      },
      signal,
    );
    listen(
      window,
      "pointermove",
      (e) => {
        const drag = this._drag;
        if (drag) {
          this.applyHeight(clampHeight(drag.startH + (e.clientY - drag.startY)));
        }
      },
      signal,
    );
    listen(window, "pointerup", () => this._endDrag(), signal);
    listen(window, "pointercancel", () => this._endDrag(), signal);
    listen(
      handle,
      "dblclick",
      () => {
        this.applyHeight(DEFAULT_HEIGHT);
        this._bus.emit("timeline-height", { height: DEFAULT_HEIGHT });
      },
      signal,
    );
  }

  // What is stored is the height the canvas really took.
  _endDrag() {
    if (!this._drag) {
      return;
    }
    this._drag = null;
    this._resizer.classList.remove("dragging");
    this._bus.emit("timeline-height", { height: clampHeight(this._canvas.offsetHeight) });
  }
}

function clampHeight(px) {
  return Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, Math.round(px)));
}
