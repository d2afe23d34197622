// Relabelling buttons: a secondary click on or inside a button that carries a
// message key suppresses the menu and goes up as "relabel" { key, text }, with
// the label's current text. Buttons without a key keep the web view's menu.
import { closestIn, listen } from "./dom-utils.js";

export class ButtonLabels {
  // `root` holds the buttons (the body). `textOf(key)`, when given, answers the
  // text the key stands for; a label may show another text meanwhile, as the
  // play button reads "stop" while the loop plays.
  constructor({ root }, bus, signal, textOf) {
    this._root = root;
    this._bus = bus;
    this._signal = signal;
    this._textOf = textOf;
  }

  // The message key of a button: its first descendant's, else its own; or null.
  static keyOf(button) {
    const key =
      button.querySelector("[data-i18n]")?.getAttribute("data-i18n") ??
      button.getAttribute("data-i18n");
    return key ? key : null;
  }

  bind() {
    listen(this._root, "contextmenu", (e) => this._onMenu(e), this._signal);
  }

  _onMenu(e) {
    const button = closestIn(e.target, "button", this._root);
    const key = button ? ButtonLabels.keyOf(button) : null;
    if (!key) {
      return;
    }
    e.preventDefault();
    const label = button.querySelector("[data-i18n]") ?? button;
    const text = typeof this._textOf === "function" ? this._textOf(key) : label.textContent.trim();
    this._bus.emit("relabel", { key, text: String(text ?? "") });
  }
}
