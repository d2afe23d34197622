// The light or dark theme on the document root. "system" follows the
// desktop's colour scheme, live; the selector shows the chosen mode itself.
// Requests go up as "theme-select" { mode } and "system-theme-change".
import { listen } from "./dom-utils.js";

export class Theme {
  // `darkQuery` is the "(prefers-color-scheme: dark)" media query, or null.
  constructor({ root, themeSelect }, bus, signal, darkQuery) {
    this._root = root;
    this._select = themeSelect;
    this._bus = bus;
    this._signal = signal;
    this._darkQuery = darkQuery;
  }

  bind() {
    listen(this._darkQuery, "change", () => this._bus.emit("system-theme-change"), this._signal);
    listen(
      this._select,
      "change",
      () => this._bus.emit("theme-select", { mode: this._select.value }),
      this._signal,
    );
  }

  apply(mode) {
    const resolved = mode === "system" ? (this._darkQuery?.matches ? "dark" : "light") : mode;
    this._root?.setAttribute("data-theme", resolved);
    if (this._select) {
      this._select.value = mode;
    }
  }
}
