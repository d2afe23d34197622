// Measures how late a musician's hits reach the loop: clicks at the loop's
// tempo, each tap matched to the nearest click on the audio clock, and the
// median of what is left once outliers are dropped. No DOM and no engine: the
// caller schedules the clicks it is handed and reports the taps' times.
const CLICK_COUNT = 16;
const BEATS_PER_BAR = 4;
// Fewer taps than this left after dropping outliers say too little.
const MIN_TAPS = 8;
// A tap further than this share of a beat from every click was not aimed at one.
const MAX_BEAT_SHARE = 0.25;
const MAD_LIMIT = 2.5;
// Taps from a MIDI pad can agree to the sample; a spread below this is no reason to drop one.
const MAD_FLOOR_MS = 1;
const OFFSET_LIMIT_MS = 200;

export class TapCalibration {
  // The first click sounds at `startTime` (s, audio clock).
  constructor({ bpm, startTime, clicks = CLICK_COUNT }) {
    this.secPerBeat = 60 / bpm;
    this.startTime = startTime;
    this.clicks = clicks;
    this._handedOut = 0;
    // The first tap matched to each click, as a deviation in ms, or null.
    this._deviations = new Array(clicks).fill(null);
  }

  // A stored or typed offset as whole ms within the limits; anything that is
  // not a number gives 0.
  static clampOffsetMs(value) {
    const ms = Math.round(Number(value));
    if (!Number.isFinite(ms)) {
      return 0;
    }
    return Math.min(OFFSET_LIMIT_MS, Math.max(-OFFSET_LIMIT_MS, ms));
  }

  // "+12 ms", "−8 ms" (a true minus sign), "±0 ms" when it rounds to nothing.
  static formatMs(ms) {
    const whole = Math.round(ms);
    if (whole === 0) {
      return "±0 ms";
    }
    return whole > 0 ? `+${whole} ms` : `\u2212${-whole} ms`;
  }

  // "+32 ms (±6 ms)"
  static describe({ offsetMs, spreadMs }) {
    return `${TapCalibration.formatMs(offsetMs)} (±${Math.round(spreadMs)} ms)`;
  }

  clickTime(index) {
    return this.startTime + index * this.secPerBeat;
  }

  // After this no tap can count for the last click.
  get endTime() {
    return this.clickTime(this.clicks - 1) + this.secPerBeat * MAX_BEAT_SHARE;
  }

  // The matched taps so far.
  get tapCount() {
    return this._deviations.filter((d) => d !== null).length;
  }

  // The clicks not handed out yet that sound before `horizon`, each once:
  // [{ time, isDownbeat }].
  clicksUntil(horizon) {
    const due = [];
    while (this._handedOut < this.clicks && this.clickTime(this._handedOut) < horizon) {
      const index = this._handedOut++;
      due.push({ time: this.clickTime(index), isDownbeat: index % BEATS_PER_BAR === 0 });
    }
    return due;
  }

  // A tap at `time` (s, audio clock). A second tap on the same click is a
  // flam or a note shared by two pads: the first one counts.
  tap(time) {
    const index = Math.round((time - this.startTime) / this.secPerBeat);
    if (index < 0 || index >= this.clicks) {
      return;
    }
    const deviationS = time - this.clickTime(index);
    if (Math.abs(deviationS) > this.secPerBeat * MAX_BEAT_SHARE) {
      return;
    }
    if (this._deviations[index] === null) {
      this._deviations[index] = deviationS * 1000;
    }
  }

  // { offsetMs, spreadMs, taps } with the median deviation (positive: late)
  // and the standard deviation of the taps kept; null with too few taps.
  result() {
    const all = this._deviations.filter((d) => d !== null);
    if (all.length < MIN_TAPS) {
      return null;
    }
    const centre = median(all);
    const mad = Math.max(MAD_FLOOR_MS, median(all.map((d) => Math.abs(d - centre))));
    const kept = all.filter((d) => Math.abs(d - centre) <= MAD_LIMIT * mad);
    if (kept.length < MIN_TAPS) {
      return null;
    }
    const offsetMs = median(kept);
    const mean = kept.reduce((sum, d) => sum + d, 0) / kept.length;
    const variance = kept.reduce((sum, d) => sum + (d - mean) ** 2, 0) / kept.length;
    return { offsetMs, spreadMs: Math.sqrt(variance), taps: kept.length };
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
