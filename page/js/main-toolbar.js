// The main toolbar: MIDI rescan and learn mode. Requests go up as
// "refresh-midi" and "toggle-learn".
import { listen } from "./dom-utils.js";

export class MainToolbar {
  // `body` carries the page-wide learn-mode class.
  constructor({ learnBtn, refreshMidiBtn }, bus, signal, body) {
    this._learnBtn = learnBtn;
    this._refreshMidiBtn = refreshMidiBtn;
    this._bus = bus;
    this._signal = signal;
    this._body = body;
  }

  bind() {
    listen(this._learnBtn, "click", () => this._bus.emit("toggle-learn"), this._signal);
    listen(this._refreshMidiBtn, "click", () => this._bus.emit("refresh-midi"), this._signal);
  }

  showLearnMode(on) {
    this._learnBtn?.classList.toggle("active-mode", on);
    this._body?.classList.toggle("learn-mode", on);
  }
}
