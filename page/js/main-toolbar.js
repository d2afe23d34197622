// The main toolbar: MIDI rescan, learn mode and the file actions. Requests go
// up as "refresh-midi", "toggle-learn", "save", "open" and "export" { format }.
import { listen } from "./dom-utils.js";

export class MainToolbar {
  // `body` carries the page-wide learn-mode class.
  constructor(elements, bus, signal, body) {
    this._el = elements;
    this._learnBtn = elements.learnBtn;
    this._bus = bus;
    this._signal = signal;
    this._body = body;
  }

  bind() {
    listen(this._learnBtn, "click", () => this._bus.emit("toggle-learn"), this._signal);
    const el = this._el;
    const requests = [
      [el.refreshMidiBtn, "refresh-midi"],
      [el.saveBtn, "save"],
      [el.openBtn, "open"],
      [el.exportWavBtn, "export", { format: "wav" }],
      [el.exportAacBtn, "export", { format: "aac" }],
      [el.exportMp3Btn, "export", { format: "mp3" }],
      [el.exportMidiBtn, "export", { format: "midi" }],
    ];
    for (const [button, name, detail] of requests) {
      listen(button, "click", () => this._bus.emit(name, detail), this._signal);
    }
  }

  showLearnMode(on) {
    this._learnBtn?.classList.toggle("active-mode", on);
    this._body?.classList.toggle("learn-mode", on);
  }
}
