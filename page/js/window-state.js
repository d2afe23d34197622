// Records the window size once resizing pauses. The size is asked of the shell
// through `querySize` (the answer of "get_window_size"), never measured by the
// page: the page's CSS pixels change with the zoom, the shell's points do not.
// A usable answer goes up as "window-size" { width, height }, in whole points.
import { listen } from "./dom-utils.js";

const SETTLE_MS = 300;

export class WindowState {
  // `win` is the window whose resizes count; `querySize()` answers (or
  // resolves to) the shell's { width, height }.
  constructor({ win }, bus, signal, querySize) {
    this._win = win;
    this._bus = bus;
    this._signal = signal;
    this._querySize = querySize;
    this._timer = 0;
    // Bumped on every resize, so the answer to an outdated query is dropped.
    this._generation = 0;
  }

  // The stored size text as { width, height }, or null unless it is a JSON
  // object whose width and height are numbers.
  static parseStored(text) {
    try {
      const value = JSON.parse(text);
      return isSize(value) ? { width: value.width, height: value.height } : null;
    } catch {
      return null;
    }
  }

  // Only inside the shell: outside it there is no size to ask for.
  bind(hasBridge) {
    if (!hasBridge || typeof this._querySize !== "function") {
      return;
    }
    listen(this._win, "resize", () => this._onResize(), this._signal);
    listen(this._signal, "abort", () => clearTimeout(this._timer));
  }

  _onResize() {
    this._generation += 1;
    clearTimeout(this._timer);
    this._timer = setTimeout(() => this._record(this._generation), SETTLE_MS);
  }

  async _record(generation) {
    let answer;
    try {
      answer = await this._querySize();
    } catch {
      return;
    }
    if (generation !== this._generation || this._signal?.aborted || !isSize(answer)) {
      return;
    }
    this._bus.emit("window-size", {
      width: Math.round(answer.width),
      height: Math.round(answer.height),
    });
  }
}

function isSize(value) {
  return (
    value !== null &&
    typeof value === "object" &&
    Number.isFinite(value.width) &&
    Number.isFinite(value.height)
  );
}
