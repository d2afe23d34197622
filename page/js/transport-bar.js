// The transport bar and its LCD monitor: play, record, capture, metronome,
// tempo and bar count, the state word, bar counter, beat lamps, the master
// volume and the timing of the last recorded hit. Requests go up as
// "transport-play", "transport-record", "capture", "metronome-toggle",
// "tempo-change" { text }, "bars-change" { text } and "master-volume" { value },
// where value is unrounded: the controller rounds and clamps it.
import { listen, makeSvg, setText } from "./dom-utils.js";

const DEFAULT_MASTER_VOLUME = 85; // the starting volume, also the double-click reset
const WHEEL_STEP = 3;

// The play icon's shapes in its 16 × 16 view box.
const STOP_SHAPE = ["rect", { x: 3.5, y: 3.5, width: 9, height: 9, rx: 1.2 }];
const PLAY_SHAPE = ["path", { d: "M4 3l9 5-9 5V3z" }];
// Attributes that belong to one shape; any other attribute of the icon's drawn
// child (fill and the like) is carried over to the next shape.
const SHAPE_ATTRIBUTES = new Set(["d", "x", "y", "width", "height", "rx", "ry"]);

const LCD_CLASSES = ["state-play", "state-rec", "state-cnt", "state-learn"];

export class TransportBar {
  constructor(elements, bus, signal) {
    this._el = elements;
    this._bus = bus;
    this._signal = signal;
    this._volume = DEFAULT_MASTER_VOLUME;
    // The volume drag in progress: { startY, startVolume }, or null.
    this._volumeDrag = null;
    // Which shape the play icon shows: true for stop, false for play, null
    // until the first call so that the markup's shape is replaced once.
    this._iconPlaying = null;
    // The lamps are fixed markup; showBeat runs on every beat and must not search.
    this._lamps = [...(elements.beatDots?.children ?? [])].filter((el) =>
      el.classList.contains("beat-dot"),
    );
  }

  bind() {
    const el = this._el;
    const signal = this._signal;
    const emit = (name, detail) => this._bus.emit(name, detail);
    listen(el.playBtn, "click", () => emit("transport-play"), signal);
    listen(el.recBtn, "click", () => emit("transport-record"), signal);
    listen(el.captureBtn, "click", () => emit("capture"), signal);
    listen(el.metronomeBtn, "click", () => emit("metronome-toggle"), signal);
    listen(el.bpmInput, "change", () => emit("tempo-change", { text: el.bpmInput.value }), signal);
    listen(
      el.barsSelect,
      "change",
      () => emit("bars-change", { text: el.barsSelect.value }),
      signal,
    );
    this._bindVolume();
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
    this.showVolume(masterVolume);
  }

  // The gestures step from the volume shown here.
  showVolume(volume) {
    this._volume = volume;
    setText(this._el.masterVolumeVal, `${volume}%`);
  }

  // The bar selector's options read "{n}{unit}" in the UI language.
  setBarUnit(unit) {
    for (const option of this._el.barsSelect?.options ?? []) {
      option.textContent = `${option.value}${unit}`;
    }
  }

  // texts: the catalogue's { play, stop, rec, recActive, count } in the UI language.
  showTransport({ isPlaying, recordPhase, learnMode, texts }) {
    const el = this._el;
    // A forced toggle needs a true boolean: undefined would flip the class.
    const playing = Boolean(isPlaying);
    setText(el.playLabel, playing ? texts.stop : texts.play);
    el.playBtn?.classList.toggle("active-mode", playing);
    this._showPlayIcon(playing);

    el.recBtn?.classList.remove("recording-btn", "active-mode");
    el.lcdState?.classList.remove(...LCD_CLASSES);
    const state = transportState(playing, recordPhase, learnMode, texts);
    setText(el.recLabel, state.recText);
    if (state.recording) {
      el.recBtn?.classList.add("recording-btn");
    }
    // Only a loop playing without recording has hits to capture.
    if (el.captureBtn) {
      el.captureBtn.disabled = !playing || recordPhase !== "idle";
    }
    if (recordPhase !== "recording") {
      this.showTiming(null);
    }
    setText(el.lcdState, state.lcdText);
    if (state.lcdClass) {
      el.lcdState?.classList.add(state.lcdClass);
    }
  }

  // The last recorded hit's distance from the grid ("+12 ms"), in place of the
  // brand so that the state and bar counter stay where they are; null hides it.
  showTiming(text) {
    const timing = this._el.lcdTiming;
    if (timing) {
      setText(timing, text ?? "");
      timing.hidden = !text;
    }
  }

  // bar and beat count from 0; called on every beat while the loop plays.
  showBeat(bar, beat, isCountIn, bars) {
    setText(this._el.barCounter, isCountIn ? `Count ${beat + 1} / 4` : `Bar ${bar + 1} / ${bars}`);
    this._unlightLamps();
    this._lamps[beat]?.classList.add(isCountIn || beat === 0 ? "lit-countin" : "lit");
  }

  clearBeat(bars) {
    setText(this._el.barCounter, `Bar 1 / ${bars}`);
    this._unlightLamps();
  }

  _unlightLamps() {
    for (const lamp of this._lamps) {
      lamp.classList.remove("lit", "lit-countin");
    }
  }

  _showPlayIcon(isPlaying) {
    const icon = this._el.playIcon;
    if (!icon || this._iconPlaying === isPlaying) {
      return;
    }
    this._iconPlaying = isPlaying;
    const [tag, shape] = isPlaying ? STOP_SHAPE : PLAY_SHAPE;
    const kept = {};
    for (const attr of icon.firstElementChild?.attributes ?? []) {
      if (!SHAPE_ATTRIBUTES.has(attr.name)) {
        kept[attr.name] = attr.value;
      }
    }
    icon.replaceChildren(makeSvg(tag, { ...kept, ...shape }));
  }

  _bindVolume() {
    const ctrl = this._el.masterVolCtrl;
    if (!ctrl) {
      return;
    }
    const signal = this._signal;
    const emitVolume = (value) => this._bus.emit("master-volume", { value });
    listen(
      ctrl,
      "pointerdown",
      (e) => {
        if (e.button !== 0) {
          return;
        }
        // Keeps the drag from selecting the LCD texts.
        e.preventDefault();
        this._volumeDrag = { startY: e.clientY, startVolume: this._volume };
      },
      signal,
    );
    listen(
      window,
      "pointermove",
      (e) => {
        const drag = this._volumeDrag;
        if (drag) {
          emitVolume(drag.startVolume + (drag.startY - e.clientY));
        }
      },
      signal,
    );
    const endDrag = () => {
      this._volumeDrag = null;
    };
    listen(window, "pointerup", endDrag, signal);
    listen(window, "pointercancel", endDrag, signal);
    // Not passive: the wheel must not scroll the page as well.
    ctrl.addEventListener(
      "wheel",
      (e) => {
        e.preventDefault();
        // A wheel turned sideways only (no vertical delta) lowers the volume too.
        emitVolume(this._volume + (e.deltaY < 0 ? WHEEL_STEP : -WHEEL_STEP));
      },
      { passive: false, signal },
    );
    listen(ctrl, "dblclick", () => emitVolume(DEFAULT_MASTER_VOLUME), signal);
  }
}

// What the record button and the LCD state word show.
function transportState(isPlaying, recordPhase, learnMode, texts) {
  if (recordPhase === "countin") {
    return { recText: texts.count, recording: true, lcdText: "COUNT", lcdClass: "state-cnt" };
  }
  if (recordPhase === "recording") {
    return { recText: texts.recActive, recording: true, lcdText: "REC", lcdClass: "state-rec" };
  }
  if (isPlaying) {
    return { recText: texts.rec, recording: false, lcdText: "PLAY", lcdClass: "state-play" };
  }
  if (learnMode) {
    return { recText: texts.rec, recording: false, lcdText: "LEARN", lcdClass: "state-learn" };
  }
  return { recText: texts.rec, recording: false, lcdText: "READY", lcdClass: null };
}
