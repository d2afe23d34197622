// The LCD's 10-segment level meter and 12-band spectrum, drawn once per
// animation frame from `sample()`, which answers { peak, bands } from the
// engine's analyser, or null without an audio context. The frame loop stops
// once everything has fallen silent; wake() starts it again on new sound.
import { listen, makeElement } from "./dom-utils.js";

export const SEGMENT_COUNT = 10;
export const BAND_COUNT = 12;

const PEAK_DECAY = 0.84;
const BAND_DECAY = 0.78;
const PEAK_TO_SEGMENTS = 13;
const BAND_GAIN = 1.15;
const BAND_MIN_SCALE = 0.06;
// Below this every smoothed value counts as silence.
const SILENT_LEVEL = 1e-3;
// Sound reaches the analyser a little after it is triggered, so a woken loop
// waits this long before it may fall idle.
const WAKE_GRACE_MS = 500;

export class LevelMeter {
  constructor({ vuMeter, spectrum }, _bus, signal, sample) {
    this._vuMeter = vuMeter;
    this._spectrum = spectrum;
    this._signal = signal;
    this._sample = sample;
    this._segments = [];
    this._segmentClass = [];
    this._fills = [];
    this._fillScale = [];
    this._peakSmooth = 0;
    this._bandSmooth = new Array(BAND_COUNT).fill(0);
    this._frameId = 0;
    this._awakeUntil = 0;
    this._held = false;
  }

  // The colour of spectrum bar i: green for the low bands, orange, then red.
  static barColor(index) {
    const r = index / (BAND_COUNT - 1);
    if (r < 0.45) {
      return "#499174";
    }
    return r < 0.78 ? "#df9444" : "#d45b52";
  }

  // The segment class for segment i when `lit` segments are lit, or "".
  static segmentClass(index, lit) {
    if (index >= lit) {
      return "";
    }
    if (index >= 8) {
      return "on-high";
    }
    return index >= 5 ? "on-mid" : "on-low";
  }

  get peakSmooth() {
    return this._peakSmooth;
  }

  // A copy of the 12 smoothed band values.
  get spectrumSmooth() {
    return this._bandSmooth.slice();
  }

  // True while a frame is scheduled.
  get running() {
    return this._frameId !== 0;
  }

  // Builds the meters (none without the level meter element) and starts the loop.
  bind() {
    if (!this._vuMeter) {
      return;
    }
    this._segments = Array.from({ length: SEGMENT_COUNT }, () => makeElement("div", "vu-seg"));
    this._segmentClass = new Array(SEGMENT_COUNT).fill("");
    this._vuMeter.replaceChildren(...this._segments);
    if (this._spectrum) {
      const bars = Array.from({ length: BAND_COUNT }, (_, i) => {
        const bar = makeElement("div", "spec-bar");
        bar.style.color = LevelMeter.barColor(i);
        bar.append(makeElement("div", "spec-fill"));
        return bar;
      });
      this._fills = bars.map((bar) => bar.firstChild);
      this._fillScale = this._fills.map((fill) => writeScale(fill, BAND_MIN_SCALE.toFixed(3)));
      this._spectrum.replaceChildren(...bars);
    }
    listen(this._signal, "abort", () => this._stop());
    this.wake();
  }

  // Called on every new sound and transport start: keeps the loop running
  // for at least the grace time.
  wake() {
    if (!this._vuMeter || this._signal?.aborted) {
      return;
    }
    this._awakeUntil = performance.now() + WAKE_GRACE_MS;
    if (!this._frameId) {
      this._frameId = requestAnimationFrame((now) => this._frame(now));
    }
  }

  // While held (the loop plays), the loop never idles, so quiet gaps between
  // hits do not stop it.
  hold(on) {
    this._held = Boolean(on);
    if (this._held) {
      this.wake();
    }
  }

  _stop() {
    cancelAnimationFrame(this._frameId);
    this._frameId = 0;
  }

  _frame(now) {
    this._frameId = 0;
    const reading = this._sample?.() ?? null;
    const peak = level(reading?.peak);
    const bands = Array.isArray(reading?.bands) ? reading.bands : [];

    this._peakSmooth = Math.max(peak, this._peakSmooth * PEAK_DECAY);
    const lit = Math.min(SEGMENT_COUNT, Math.round(this._peakSmooth * PEAK_TO_SEGMENTS));
    this._drawSegments(lit);

    let loud = this._peakSmooth >= SILENT_LEVEL;
    for (let i = 0; i < BAND_COUNT; i++) {
      const value = Math.max(level(bands[i]), this._bandSmooth[i] * BAND_DECAY);
      this._bandSmooth[i] = value;
      loud ||= value >= SILENT_LEVEL;
      if (this._fills[i]) {
        const scale = Math.min(1, Math.max(BAND_MIN_SCALE, value * BAND_GAIN)).toFixed(3);
        if (scale !== this._fillScale[i]) {
          this._fillScale[i] = writeScale(this._fills[i], scale);
        }
      }
    }

    if (loud || this._held || now < this._awakeUntil) {
      this._frameId = requestAnimationFrame((t) => this._frame(t));
    } else {
      // Settled: what is left is invisible, so the next wake starts from rest.
      this._peakSmooth = 0;
      this._bandSmooth.fill(0);
    }
  }

  _drawSegments(lit) {
    for (let i = 0; i < this._segments.length; i++) {
      const cls = LevelMeter.segmentClass(i, lit);
      if (cls !== this._segmentClass[i]) {
        const seg = this._segments[i];
        seg.classList.remove("on-low", "on-mid", "on-high");
        if (cls) {
          seg.classList.add(cls);
        }
        this._segmentClass[i] = cls;
      }
    }
  }
}

// A reading as a level 0..1; anything unreadable is silence.
function level(value) {
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
}

function writeScale(fill, scale) {
  fill.style.transform = `scaleY(${scale})`;
  return scale;
}
