// The loop timeline: its header controls, grid, rows of note dots and playhead.
import { setText } from "./dom-utils.js";

export class TimelineView {
  constructor(elements, bus, signal) {
    this._el = elements;
    this._bus = bus;
    this._signal = signal;
  }

  // The quantize grid selector and the auto-quantize switch with its label text.
  showControls({ grid, autoQuantize, autoQuantizeText }) {
    const el = this._el;
    if (el.gridSelect) {
      el.gridSelect.value = grid;
    }
    setText(el.autoQuantizeLabel ?? el.autoQuantizeBtn, autoQuantizeText);
    el.autoQuantizeBtn?.classList.toggle("active-mode", autoQuantize);
  }
}
