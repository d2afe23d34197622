// The transport bar and its LCD monitor.
import { setText } from "./dom-utils.js";

export class TransportBar {
  constructor(elements, bus, signal) {
    this._el = elements;
    this._bus = bus;
    this._signal = signal;
  }

  // values: { bpm, bars, metronomeOn, masterVolume }
  showInputs({ bpm, bars, metronomeOn, masterVolume }) {
    const el = this._el;
    if (el.bpmInput) {
      el.bpmInput.value = String(bpm);
    }
    if (el.barsSelect) {
      el.barsSelect.value = String(bars);
    }
    setText(el.metronomeLabel, metronomeOn ? "ON" : "OFF");
    el.metronomeBtn?.classList.toggle("active-mode", metronomeOn);
    setText(el.masterVolumeVal, `${masterVolume}%`);
  }

  // The bar selector's options read "{n}{unit}" in the UI language.
  setBarUnit(unit) {
    for (const option of this._el.barsSelect?.options ?? []) {
      option.textContent = `${option.value}${unit}`;
    }
  }
}
