// Synthesised drum voices (91 recipes of oscillator and filtered-noise layers),
// the live master chain with its meters and metronome click, and the offline
// render of one loop pass into 16-bit stereo WAV bytes.

const EXPORT_SAMPLE_RATE = 44100; // Hz
const EXPORT_CHANNELS = 2;
const NOISE_SECONDS = 0.8;
const PITCH_RAMP_SHARE = 0.65; // of the scaled duration
const STOP_MARGIN = 0.02; // s after the level ramp ends
const ENVELOPE_FLOOR = 0.001; // level a layer decays to (exponential ramps cannot reach 0)
const MIN_OSC_HZ = 20;
const GLIDE_TIME_CONSTANT = 0.015; // s
const CHOKE_TIME_CONSTANT = 0.004; // s
const CHOKE_STOP_DELAY = 0.03; // s
const CHOKE_FLOOR = 0.0001;
const HAT_GROUP = "hat";
const WAV_HEADER_BYTES = 44;
// Web Audio renders in blocks of this many frames.
const QUANTUM_FRAMES = 128;
// Engines place a time on the nearest 1/1024 frame, then on the next whole frame.
const TIME_ROUNDING = 1024;
// The export renders its engine-made layers side by side, one per channel.
const STEM_CHANNELS = 32;
// A BiquadFilterNode's frequency before any is set (Hz).
const FILTER_DEFAULT_HZ = 350;
// A stopped noise layer's filter rings on for at most this many frames; the
// layer's level is at its floor by then.
const RING_FRAMES = 1024;
// With a progress listener the export reports about this many steps.
const PROGRESS_STEPS = 20;

// Hi-hat roles: every hat cuts the ringing open hat; open hats then ring themselves.
const CHOKES = "chokes";
const RINGS = "rings";

function osc(wave, fromHz, toHz, duration, level, offset = 0) {
  return Object.freeze({ kind: "osc", wave, fromHz, toHz, duration, level, offset });
}

function noise(filter, hz, duration, level, offset = 0) {
  return Object.freeze({ kind: "noise", filter, hz, duration, level, offset });
}

// A chord is a plain stack of identical oscillator layers at different pitches.
function stack(wave, pitches, endRatio, duration, level) {
  return pitches.map((hz) => osc(wave, hz, hz * endRatio, duration, level));
}

const CM7 = [261.6, 311.1, 392.0, 466.2];

// Voice id → { layers, hat }. Layers start in row order; ids are matched whole
// and case-sensitively (a Map, so "toString" and friends name nothing).
const RECIPE_ROWS = [
  // analog (bare ids)
  ["kick", [osc("sine", 145, 34, 0.36, 1.0)]],
  ["subKick", [osc("sine", 95, 32, 0.72, 0.95)]],
  ["snare", [noise("highpass", 950, 0.18, 0.8), osc("triangle", 185, 110, 0.1, 0.5)]],
  ["closedHat", [noise("highpass", 6800, 0.06, 0.55)], CHOKES],
  [
    "pedalHat",
    [noise("highpass", 5200, 0.11, 0.45), osc("triangle", 320, 180, 0.04, 0.25)],
    CHOKES,
  ],
  ["openHat", [noise("highpass", 6200, 0.28, 0.55)], RINGS],
  ["clap", [noise("bandpass", 1400, 0.16, 0.85)]],
  ["rim", [osc("triangle", 460, 260, 0.05, 0.65)]],
  ["tomLow", [osc("sine", 115, 58, 0.25, 0.85)]],
  ["tomMid", [osc("sine", 165, 85, 0.22, 0.85)]],
  ["tomHigh", [osc("sine", 230, 120, 0.19, 0.85)]],
  ["cymbal", [noise("highpass", 4500, 0.55, 0.55)]],
  ["ride", [noise("bandpass", 5200, 0.42, 0.5)]],
  ["cowbell", [osc("square", 540, 540, 0.14, 0.25), osc("square", 800, 800, 0.14, 0.25)]],
  ["clave", [osc("sine", 2520, 2450, 0.045, 0.55)]],
  ["shaker", [noise("bandpass", 4800, 0.085, 0.45)]],

  // electro
  ["electro:kick", [osc("sine", 210, 44, 0.28, 1.0), osc("triangle", 110, 48, 0.12, 0.45)]],
  ["electro:snare", [noise("bandpass", 1800, 0.15, 0.85), osc("triangle", 240, 130, 0.08, 0.55)]],
  ["electro:closedHat", [noise("highpass", 8200, 0.045, 0.55)], CHOKES],
  ["electro:openHat", [noise("highpass", 7600, 0.26, 0.55)], RINGS],
  ["electro:clap", [noise("bandpass", 2100, 0.14, 0.9), noise("bandpass", 2100, 0.12, 0.6, 0.015)]],
  ["electro:rim", [osc("square", 720, 380, 0.035, 0.35)]],
  ["electro:tomLow", [osc("triangle", 150, 62, 0.22, 0.85)]],
  ["electro:tomHigh", [osc("triangle", 290, 125, 0.18, 0.85)]],
  ["electro:zap", [osc("sawtooth", 1400, 120, 0.16, 0.35)]],
  ["electro:bass", [osc("sawtooth", 110, 55, 0.28, 0.4)]],
  ["electro:bell", [osc("sine", 880, 880, 0.32, 0.5), osc("triangle", 1320, 1320, 0.22, 0.3)]],
  ["electro:cymbal", [noise("highpass", 5800, 0.52, 0.55)]],

  // chiptune
  ["chiptune:kick", [osc("square", 180, 42, 0.16, 0.5)]],
  ["chiptune:snare", [noise("bandpass", 2200, 0.12, 0.7), osc("square", 330, 140, 0.07, 0.35)]],
  ["chiptune:hat", [noise("highpass", 5400, 0.04, 0.5)], CHOKES],
  ["chiptune:openHat", [noise("highpass", 4800, 0.22, 0.5)], RINGS],
  ["chiptune:tom", [osc("square", 260, 95, 0.15, 0.45)]],
  ["chiptune:laser", [osc("square", 1200, 260, 0.14, 0.32)]],
  [
    "chiptune:coin",
    [osc("square", 988, 988, 0.07, 0.28), osc("square", 1319, 1319, 0.18, 0.28, 0.065)],
  ],
  ["chiptune:noiseHit", [noise("lowpass", 900, 0.35, 0.85)]],

  // lofi
  ["lofi:kick", [osc("sine", 118, 40, 0.28, 0.95)]],
  ["lofi:snare", [noise("lowpass", 1400, 0.16, 0.55), osc("sine", 165, 105, 0.11, 0.5)]],
  ["lofi:closedHat", [noise("bandpass", 3600, 0.055, 0.42)], CHOKES],
  ["lofi:openHat", [noise("bandpass", 3400, 0.24, 0.42)], RINGS],
  ["lofi:rim", [osc("sine", 380, 220, 0.045, 0.6)]],
  ["lofi:shaker", [noise("bandpass", 2800, 0.09, 0.35)]],
  ["lofi:tomLow", [osc("sine", 98, 55, 0.22, 0.8)]],
  ["lofi:chord", stack("triangle", CM7, 1, 0.42, 0.18)],
  ["lofi:bass", [osc("sine", 65.4, 64, 0.45, 0.8)]],
  ["lofi:vinylPop", [noise("highpass", 2400, 0.02, 0.35)]],

  // acoustic
  ["acoustic:kick", [osc("sine", 130, 48, 0.22, 0.95), noise("bandpass", 2200, 0.025, 0.45)]],
  ["acoustic:snare", [noise("highpass", 2400, 0.16, 0.78), osc("triangle", 210, 135, 0.09, 0.6)]],
  ["acoustic:closedHat", [noise("highpass", 7200, 0.05, 0.5)], CHOKES],
  ["acoustic:openHat", [noise("highpass", 6400, 0.32, 0.52)], RINGS],
  ["acoustic:tomLow", [osc("sine", 105, 68, 0.26, 0.85)]],
  ["acoustic:tomMid", [osc("sine", 148, 96, 0.22, 0.85)]],
  ["acoustic:tomHigh", [osc("sine", 215, 138, 0.19, 0.85)]],
  ["acoustic:crash", [noise("highpass", 4200, 0.65, 0.55)]],
  ["acoustic:ride", [noise("bandpass", 5600, 0.48, 0.48)]],
  [
    "acoustic:rideBell",
    [osc("triangle", 1520, 1500, 0.28, 0.35), noise("highpass", 7500, 0.18, 0.35)],
  ],

  // hardrock
  [
    "hardrock:kick",
    [
      osc("sine", 165, 45, 0.24, 1.0),
      osc("triangle", 2800, 900, 0.02, 0.45),
      noise("bandpass", 3200, 0.03, 0.65),
    ],
  ],
  ["hardrock:snare", [osc("triangle", 225, 120, 0.14, 0.75), noise("highpass", 1300, 0.26, 0.9)]],
  ["hardrock:closedHat", [noise("highpass", 5800, 0.075, 0.6)], CHOKES],
  ["hardrock:openHat", [noise("highpass", 5200, 0.42, 0.62)], RINGS],
  ["hardrock:tomLow", [osc("sine", 95, 52, 0.34, 0.95), noise("bandpass", 1400, 0.06, 0.35)]],
  ["hardrock:tomMid", [osc("sine", 140, 78, 0.28, 0.9), noise("bandpass", 1800, 0.05, 0.3)]],
  ["hardrock:tomHigh", [osc("sine", 195, 112, 0.24, 0.88), noise("bandpass", 2200, 0.04, 0.28)]],
  ["hardrock:crash", [noise("highpass", 3800, 0.78, 0.68)]],
  ["hardrock:china", [noise("bandpass", 2900, 0.62, 0.78)]],
  ["hardrock:powerChord", stack("sawtooth", [82.4, 123.5, 164.8], 0.995, 0.38, 0.22)],

  // percussion
  ["perc:congaLow", [osc("sine", 195, 138, 0.22, 0.85)]],
  ["perc:congaMid", [osc("sine", 265, 192, 0.19, 0.82)]],
  ["perc:congaHigh", [osc("sine", 360, 265, 0.16, 0.8)]],
  ["perc:bongoLow", [osc("sine", 310, 225, 0.12, 0.75)]],
  ["perc:bongoHigh", [osc("sine", 465, 345, 0.1, 0.75)]],
  ["perc:agogoLow", [osc("triangle", 680, 670, 0.16, 0.55)]],
  ["perc:agogoHigh", [osc("triangle", 990, 980, 0.14, 0.55)]],
  ["perc:woodblock", [osc("sine", 1180, 1140, 0.055, 0.65)]],
  [
    "perc:tambourine",
    [noise("highpass", 7800, 0.13, 0.55), noise("highpass", 9200, 0.09, 0.4, 0.02)],
  ],

  // industrial
  ["ind:kick", [osc("sawtooth", 180, 36, 0.32, 0.55), osc("sine", 150, 34, 0.32, 0.85)]],
  ["ind:snare", [noise("bandpass", 1600, 0.2, 0.9), osc("sawtooth", 410, 170, 0.12, 0.45)]],
  ["ind:clang", [osc("square", 630, 610, 0.35, 0.25), osc("square", 917, 895, 0.35, 0.25)]],
  ["ind:pipe", [osc("triangle", 440, 435, 0.28, 0.45), osc("sine", 1120, 1105, 0.24, 0.35)]],
  ["ind:subDrop", [osc("sine", 120, 26, 0.65, 0.95)]],
  ["ind:noiseBurst", [noise("highpass", 1200, 0.22, 0.85)]],
  ["ind:glitch", [osc("square", 3200, 420, 0.03, 0.4)]],
  ["ind:riser", [osc("sawtooth", 180, 1450, 0.25, 0.28)]],

  // synthstab
  ["stab:bassC", [osc("sawtooth", 65.4, 65.0, 0.36, 0.42)]],
  ["stab:bassF", [osc("sawtooth", 87.3, 86.8, 0.36, 0.42)]],
  ["stab:bassG", [osc("sawtooth", 98.0, 97.5, 0.36, 0.42)]],
  ["stab:bassA", [osc("sawtooth", 110.0, 109.5, 0.36, 0.42)]],
  ["stab:cm", stack("sawtooth", CM7, 1, 0.32, 0.14)],
  ["stab:fm", stack("sawtooth", [174.6, 207.7, 261.6, 311.1], 1, 0.32, 0.14)],
  ["stab:g7", stack("sawtooth", [196.0, 246.9, 293.7, 349.2], 1, 0.32, 0.14)],
  ["stab:abmaj", stack("sawtooth", [207.7, 261.6, 311.1, 392.0], 1, 0.32, 0.14)],
];

const VOICE_RECIPES = new Map(
  RECIPE_ROWS.map(([id, layers, hat = null]) => [
    id,
    Object.freeze({ layers: Object.freeze(layers), hat }),
  ]),
);

const METRONOME = {
  downbeat: { hz: 1100, level: 0.32 },
  beat: { hz: 760, level: 0.2 },
};

// White noise in [-1, 1), drawn in order from Math.random.
function fillNoiseSamples(data) {
  for (let i = 0; i < data.length; i++) {
    data[i] = Math.random() * 2 - 1;
  }
  return data;
}

// ---- The export's own voices. Rendering a loop as live nodes in an offline
// context costs every node every block, so the export computes its layers here,
// sample for sample as the engines compute the live nodes, and asks an engine
// only for what it alone can make: the band-limited waveforms other than sine.

// The frame a source or event at `time` (s) starts on, and its lead: how many
// frames (below 1) that frame lies after `time`.
function startFrame(time, rate) {
  const exact = time * rate;
  const frame = Math.ceil(Math.round(exact * TIME_ROUNDING) / TIME_ROUNDING);
  return { frame, lead: frame - exact };
}

// The first frame an event at `time` (s) holds on: the engines compare the
// frame with time × rate.
function firstFrameFrom(time, rate) {
  return Math.ceil(time * rate);
}

// Normalised coefficients [b0, b1, b2, a1, a2] of a Web Audio biquad; lowpass
// and highpass take Q in dB, bandpass as a ratio.
function biquadCoefficients(type, hz, q, rate) {
  const w0 = (2 * Math.PI * hz) / rate;
  const cos = Math.cos(w0);
  const sin = Math.sin(w0);
  let b;
  let alpha;
  if (type === "bandpass") {
    alpha = sin / (2 * q);
    b = [alpha, 0, -alpha];
  } else {
    alpha = sin / (2 * 10 ** (q / 20));
    const edge = type === "lowpass" ? (1 - cos) / 2 : (1 + cos) / 2;
    b = [edge, type === "lowpass" ? 2 * edge : -2 * edge, edge];
  }
  const a0 = 1 + alpha;
  return [b[0] / a0, b[1] / a0, b[2] / a0, (-2 * cos) / a0, (1 - alpha) / a0];
}

// A noise filter's answer to the buffer read from its first sample (onTime), and
// how much more it answers to the buffer read from its second (step): a layer
// `lead` frames late reads the buffer that far on, which the engines interpolate
// linearly, so its filtered noise is onTime + lead × step. `frames` of each,
// silent input past the buffer's end; single precision, as every layer source
// the mix reads (one array type keeps its loops fast).
function filteredNoise(samples, type, hz, rate, frames) {
  const coefficients = biquadCoefficients(type, Math.fround(hz), 1, rate);
  const [b0, b1, b2, a1, a2] = coefficients;
  const onTime = new Float32Array(frames);
  const step = new Float32Array(frames);
  // Both filters at once; the second one's input runs a sample ahead.
  let [x1, x2, y1, y2, u1, u2, v1, v2] = [0, 0, 0, 0, 0, 0, 0, 0];
  for (let i = 0; i < frames; i++) {
    const x = i < samples.length ? samples[i] : 0;
    const u = i + 1 < samples.length ? samples[i + 1] : 0;
    const y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    const v = b0 * u + b1 * u1 + b2 * u2 - a1 * v1 - a2 * v2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    u2 = u1;
    u1 = u;
    v2 = v1;
    v1 = v;
    onTime[i] = y;
    step[i] = v - y;
  }
  return { coefficients, onTime, step };
}

// Once a noise layer's source stops (`played` frames after its first), its filter
// rings on: writes that ring to `ring` until it fades below hearing or `room`
// runs out, and answers how many frames it wrote.
function noiseRing(ring, room, plan, samples, filtered, played) {
  const { onTime, step, coefficients } = filtered;
  const [, b1, b2, a1, a2] = coefficients;
  const lead = plan.lead;
  let x1 = interpolated(samples, played - 1, lead);
  let x2 = interpolated(samples, played - 2, lead);
  let y1 = played > 0 ? onTime[played - 1] + lead * step[played - 1] : 0;
  let y2 = played > 1 ? onTime[played - 2] + lead * step[played - 2] : 0;
  let k = 0;
  for (; k < room && (k < 2 || Math.abs(y1) + Math.abs(y2) > 1e-12); k++) {
    const y = b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = 0;
    y2 = y1;
    y1 = y;
    ring[k] = y;
  }
  return k;
}

// The buffer read `lead` frames past sample j, as the engines interpolate it
// (silent outside the buffer).
function interpolated(samples, j, lead) {
  if (j < 0 || j >= samples.length) {
    return 0;
  }
  const next = j + 1 < samples.length ? samples[j + 1] : 0;
  return samples[j] + lead * (next - samples[j]);
}

// The noise of a layer whose first frame comes a hair before its time (lead
// below 0), filtered here frame by frame: on that frame its filter still has the
// node's default frequency. Writes `count` frames, the ring after its stop too.
function noiseBeforeItsTime(raw, count, plan, samples, rate) {
  const { frame, lead, layer } = plan;
  const onTime = Math.ceil(plan.time * rate) - frame;
  const played = Math.min(plan.stopFrame - frame, samples.length);
  const input = (j) => (j < played ? interpolated(samples, j, lead) : 0);
  const state = { x1: 0, x2: 0, y1: 0, y2: 0 };
  const run = ([b0, b1, b2, a1, a2], from, to) => {
    let { x1, x2, y1, y2 } = state;
    for (let j = from; j < to; j++) {
      const x = input(j);
      const y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      raw[j] = y;
    }
    Object.assign(state, { x1, x2, y1, y2 });
  };
  run(biquadCoefficients(layer.filter, FILTER_DEFAULT_HZ, 1, rate), 0, Math.min(onTime, count));
  run(biquadCoefficients(layer.filter, Math.fround(layer.hz), 1, rate), onTime, count);
}

// One cycle of sine for the export's sine layers, read with linear interpolation
// (within 1e-7 of Math.sin, at a tenth of its cost).
const SINE_TABLE_SIZE = 8192;
let sineTable = null;

function sineCycle() {
  if (!sineTable) {
    sineTable = new Float64Array(SINE_TABLE_SIZE + 1);
    for (let i = 0; i <= SINE_TABLE_SIZE; i++) {
      sineTable[i] = Math.sin((2 * Math.PI * i) / SINE_TABLE_SIZE);
    }
  }
  return sineTable;
}

// The values an exponential ramp from v1 at t1 to v2 at t2 gives frames
// from..from+count (`from` the block's first frame; values after the ramp's end are v2,
// before its start the caller's). "exact": each frame in double precision, as
// Chromium; "stepped": from the block's first ramp frame on by a single-precision
// factor, as WebKitGTK.
function rampValues(out, style, v1, t1, v2, t2, rate, from, count) {
  const f32 = Math.fround;
  const ratio = f32(v2 / v1);
  const first = Math.max(from, firstFrameFrom(t1, rate));
  const end = Math.min(from + count, Math.ceil(t2 * rate));
  let k = first - from;
  if (style === "stepped") {
    const factor = f32(ratio ** f32(1 / ((t2 - t1) * rate)));
    let value = f32(v1 * f32(ratio ** f32((first / rate - t1) / (t2 - t1))));
    for (; k < end - from; k++) {
      out[k] = value;
      value = f32(value * factor);
    }
  } else {
    const factor = (v2 / v1) ** (1 / ((t2 - t1) * rate));
    let value = v1 * (v2 / v1) ** ((first / rate - t1) / (t2 - t1));
    for (; k < end - from; k++) {
      out[k] = f32(value);
      value *= factor;
    }
  }
  for (k = Math.max(k, 0); k < count; k++) {
    out[k] = v2;
  }
}

// A block's pitch values and phase steps, reused by every sine layer.
const sineScratch = {
  pitch: new Float64Array(QUANTUM_FRAMES),
  steps: new Float64Array(QUANTUM_FRAMES),
};

// Adds a sine layer with its level to `out` in one pass, block by block as the
// engines run it: the phase starts at 0 on its first frame and moves on by each
// frame's pitch, rounded to single precision. A layer starting inside a block
// reads that block's pitch values from the block's first frame on (those before
// its time are its start pitch).
function addSine(out, plan, end, rate, habits) {
  const { frame, time, rampEnd, fromHz, toHz } = plan;
  levelStretches(plan, end, rate, habits.hold);
  const perHz = Math.fround(1 / rate);
  const { pitch, steps } = sineScratch;
  const offset = frame % QUANTUM_FRAMES;
  const steadyFrom = Math.ceil(rampEnd * rate);
  const phase = { pos: 0 };
  let s = 0;
  for (let block = frame - offset; block < end; block += QUANTUM_FRAMES) {
    const first = block + offset === frame;
    if (first || block < steadyFrom + QUANTUM_FRAMES) {
      pitch.fill(fromHz);
      rampValues(pitch, habits.ramp, fromHz, time, toHz, rampEnd, rate, block, QUANTUM_FRAMES);
      for (let k = 0; k < QUANTUM_FRAMES; k++) {
        steps[k] = Math.fround(pitch[k] * perHz) * SINE_TABLE_SIZE;
      }
    }
    const shift = first ? -frame : -block;
    for (let n = Math.max(frame, block); n < Math.min(end, block + QUANTUM_FRAMES);) {
      const stretch = stretchPool[s];
      const to = Math.min(end, block + QUANTUM_FRAMES, stretch.to);
      stretch.g = addSineStretch(out, n, to, phase, steps, shift, stretch);
      n = to;
      if (n === stretch.to) {
        s++;
      }
    }
  }
}

// out[n] += sine × (constant + g) for n in from..to, the table position moving
// by steps[n + shift] a frame and g by `factor`; answers g at `to`.
function addSineStretch(out, from, to, phase, steps, shift, { constant, g: start, factor }) {
  const table = sineCycle();
  let pos = phase.pos;
  let g = start;
  for (let n = from; n < to; n++) {
    const i = pos | 0;
    out[n] += (table[i] + (pos - i) * (table[i + 1] - table[i])) * (constant + g);
    g *= factor;
    pos += steps[n + shift];
    if (pos >= SINE_TABLE_SIZE) {
      pos -= SINE_TABLE_SIZE;
    }
  }
  phase.pos = pos;
  return g;
}

// A layer's level over frames frame..end as stretches where the gain is
// constant + g, g starting at `g` and multiplied by `factor` each frame: the
// decay from the layer's level to the floor, then the floor; once choked, a
// fall from the held level towards the choke floor (see engineHabits for the
// held level). Written to stretchPool, reused by every layer (a layer leaves
// no garbage); answers how many there are.
const stretchPool = Array.from({ length: 4 }, () => ({
  from: 0,
  to: 0,
  constant: 0,
  g: 0,
  factor: 1,
}));

function levelStretches(plan, end, rate, hold) {
  const { frame, time, dur, level } = plan;
  const floor = Math.fround(ENVELOPE_FLOOR);
  const decayEnd = time + dur;
  const chokeAt = plan.chokeTime ?? Infinity;
  const until = (t, from) => Math.max(from, Math.min(end, firstFrameFrom(t, rate)));
  let count = 0;
  const stretch = (from, to, constant, g, factor) => {
    if (to > from) {
      Object.assign(stretchPool[count++], { from, to, constant, g, factor });
    }
  };
  // A layer whose time lies a hair after its first frame plays that frame at the
  // gain's default 1.
  const onTime = until(time, frame);
  stretch(frame, onTime, 1, 0, 1);
  const ratio = floor / level;
  const decayed = until(Math.min(decayEnd, chokeAt), onTime);
  const start = level * ratio ** ((onTime / rate - time) / dur);
  stretch(onTime, decayed, 0, start, ratio ** (1 / (rate * dur)));
  const choked = until(chokeAt, decayed);
  stretch(decayed, choked, floor, 0, 1);
  if (choked < end) {
    const heldAt = hold === "frame" && chokeAt > time ? Math.floor(chokeAt * rate) / rate : chokeAt;
    const held = heldAt < decayEnd ? level * ratio ** ((heldAt - time) / dur) : floor;
    const target = Math.fround(CHOKE_FLOOR);
    const excess = (held - target) * Math.exp(-(choked / rate - chokeAt) / CHOKE_TIME_CONSTANT);
    stretch(choked, end, target, excess, Math.exp(-1 / (rate * CHOKE_TIME_CONSTANT)));
  }
  return count;
}

// Adds src[n + shift] times the layer's level to `out` for its frames up to `end`.
function addLayerSource(out, src, shift, end, plan, { rate, habits }) {
  const count = levelStretches(plan, end, rate, habits.hold);
  for (let k = 0; k < count; k++) {
    const { from, to, constant, g, factor } = stretchPool[k];
    addStretch(out, src, shift, from, to, constant, g, factor);
  }
}

// out[n] += src[n + shift] × (constant + g) for n in from..to, g growing by
// `factor` each frame; answers g at `to`.
function addStretch(out, src, shift, from, to, constant, start, factor) {
  let g = start;
  for (let n = from; n < to; n++) {
    out[n] += src[n + shift] * (constant + g);
    g *= factor;
  }
  return g;
}

// The same for a noise layer's filtered noise, onTime + lead × step.
function addNoiseStretch(out, filtered, lead, shift, from, to, constant, start, factor) {
  const { onTime, step } = filtered;
  let g = start;
  for (let n = from; n < to; n++) {
    out[n] += (onTime[n + shift] + lead * step[n + shift]) * (constant + g);
    g *= factor;
  }
  return g;
}

// A filter's fading tail is silence long before its numbers turn subnormal,
// where arithmetic costs many times over: below 1e-30 it is 0.
function flushTiny(y) {
  return y < 1e-30 && y > -1e-30 ? 0 : y;
}

// The master filter and level over the mono mix, as 32-bit samples.
function masterOut(mix, [b0, b1, b2, a1, a2], level) {
  const out = new Float32Array(mix.length);
  let x1 = 0;
  let x2 = 0;
  let y1 = 0;
  let y2 = 0;
  for (let i = 0; i < mix.length; i++) {
    const x = mix[i];
    const y = flushTiny(b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = y * level;
  }
  return out;
}

// Two habits where the engines differ by more than rounding, asked of this one
// once. ramp: "exact" (Chromium) or "stepped" (WebKitGTK), see rampValues; a
// sine's pitch sums its ramp, so the two drift apart. hold: the level a cut
// holds is the decay's at the cut ("exact", Chromium) or at the last whole frame
// ("frame", WebKitGTK). Without an answer, Chromium's.
const CHROMIUM_HABITS = Object.freeze({ ramp: "exact", hold: "exact" });
let habitsAnswer = null;

function engineHabits(rate) {
  habitsAnswer ??= probeHabits(rate).catch(() => CHROMIUM_HABITS);
  return habitsAnswer;
}

async function probeHabits(rate) {
  const frames = 4 * QUANTUM_FRAMES;
  const ctx = new OfflineAudioContext(2, frames, rate);
  const merger = ctx.createChannelMerger(2);
  merger.connect(ctx.destination);
  const source = (channel) => {
    const node = ctx.createConstantSource();
    node.connect(merger, 0, channel);
    node.start(0);
    return node.offset;
  };
  const [v1, v2, t2] = [1120, 1105, (3 * QUANTUM_FRAMES) / rate];
  const ramp = source(0);
  ramp.setValueAtTime(v1, 0);
  ramp.exponentialRampToValueAtTime(v2, t2);
  const [start, cut, end, constant] = [10.3 / rate, 60.6 / rate, 300 / rate, 200 / rate];
  const hold = source(1);
  hold.setValueAtTime(1, start);
  hold.exponentialRampToValueAtTime(0.001, end);
  hold.cancelAndHoldAtTime(cut);
  hold.setTargetAtTime(0, cut, constant);
  const rendered = await ctx.startRendering();
  const heard = rendered.getChannelData(0);
  const rampGap = (style) => {
    let sum = 0;
    const values = new Float64Array(QUANTUM_FRAMES);
    for (let block = 0; block < frames; block += QUANTUM_FRAMES) {
      values.fill(v1);
      rampValues(values, style, v1, 0, v2, t2, rate, block, QUANTUM_FRAMES);
      values.forEach((v, k) => (sum += (v - heard[block + k]) ** 2));
    }
    return sum;
  };
  const held = rendered.getChannelData(1)[100] / Math.exp(-(100 / rate - cut) / constant);
  const heldAt = (t) => 0.001 ** ((t - start) / (end - start));
  const cutFrame = Math.floor(cut * rate) / rate;
  return {
    ramp: rampGap("stepped") < rampGap("exact") ? "stepped" : "exact",
    hold: Math.abs(held - heldAt(cutFrame)) < Math.abs(held - heldAt(cut)) ? "frame" : "exact",
  };
}

// The oscillator types' waves as Web Audio defines them (sine terms only), made
// once a session and shared by every export's stem context: a new context
// builds a type's tables on its first oscillator (17 ms each in WebKitGTK).
// They sound as the types do (within -130 dB); null where none can be made.
const SHARED_WAVE_TERMS = 2048;
const sharedWaves = new Map();

function sharedWave(type, rate) {
  if (!sharedWaves.has(type)) {
    let wave = null;
    try {
      const real = new Float32Array(SHARED_WAVE_TERMS);
      const imag = real.map((_, k) => (k > 0 ? builtInTerm(type, k) : 0));
      wave = new OfflineAudioContext(1, 1, rate).createPeriodicWave(real, imag);
    } catch {
      // Made per context from the type instead.
    }
    sharedWaves.set(type, wave);
  }
  return sharedWaves.get(type);
}

function builtInTerm(type, k) {
  const pk = Math.PI * k;
  switch (type) {
    case "sine":
      return k === 1 ? 1 : 0;
    case "square":
      return (2 / pk) * (1 - (-1) ** k);
    case "sawtooth":
      return ((-1) ** (k + 1) * 2) / pk;
    default:
      return (8 * Math.sin(pk / 2)) / (pk * pk);
  }
}

// The time a stem starts at in its own context: `lead` frames before its first
// frame. Within the rounding of time × rate, on the same side of whole frames as
// the layer's own time: a lead of 0 must not land a hair after the frame (the
// oscillator would sound a frame late), a lead a hair below 1 not on the frame
// before.
function stemTime({ start, lead }, rate) {
  let time = (start - Math.min(lead, 1 - 1e-9)) / rate;
  while (time * rate > start) {
    time -= time * Number.EPSILON;
  }
  return time;
}

// Lets the page paint and handle input between steps of a long export.
function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// A sample as 16-bit PCM before truncation: negative samples scale by 32768 and
// the rest by 32767, so both ends of the range are reachable and nothing wraps;
// NaN is 0.
function pcm16(s) {
  if (s < 0) {
    return s > -1 ? s * 32768 : -32768;
  }
  if (s < 1) {
    return s * 32767;
  }
  return s >= 1 ? 32767 : 0;
}

const IS_LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// The page's one sound engine. Builds its audio context lazily and never closes
// it; callers keep the five sound parameters in range. Voice primitives are
// class-level and take the context, so live playing and the export share a path.
export class AudioEngine {
  // Read-only table: voice id → { layers, hat: "chokes" | "rings" | null }.
  static VOICE_RECIPES = VOICE_RECIPES;

  constructor(options = {}) {
    this.onReady = options?.onReady ?? null;
    this.ctx = null;
    this.noiseBuffer = null;
    this.masterGainNode = null;
    this.masterFilterNode = null;
    this.analyserNode = null;
    this.analyserData = null;
    this.freqData = null;
    this.masterVolume = 85;
    this.filterNorm = 1.0;
    this.filterQ = 0.8;
    this.decayScale = 1.0;
    this.clickVolume = 100;
    this.realtimeChokeMap = new Map();
  }

  // 200 Hz at 0 to 20000 Hz at 1: one decade per half of the range.
  static filterHzFromNorm(norm) {
    const n = Math.min(1, Math.max(0, norm));
    return Math.round(200 * 100 ** n);
  }

  // A velocity that is not a number (a hand-edited project) plays as 100, like a
  // missing one, instead of handing NaN to the audio graph, which would throw.
  static gainFromVel(vel) {
    const v = Number(vel);
    const level = Number.isNaN(v) ? 100 / 127 : v / 127;
    return Math.min(1, Math.max(0.15, level));
  }

  static createNoiseBuffer(ctx) {
    const frames = Math.floor(ctx.sampleRate * NOISE_SECONDS);
    const buffer = ctx.createBuffer(1, frames, ctx.sampleRate);
    fillNoiseSamples(buffer.getChannelData(0));
    return buffer;
  }

  ensureAudio() {
    if (!this.ctx) {
      this._buildContext();
    }
    if (this.ctx.state === "suspended") {
      // A refused resume is asked again by the next call.
      this.ctx.resume().catch(() => {});
    }
    return this.ctx;
  }

  // Builds the context, then plays the given voices into a node that reaches no
  // output: a session's first voice pays for compiling the voice code (30–45 ms
  // in the web view), which must not fall on the musician's first hit.
  warmUp(synthNames = []) {
    const ctx = this.ensureAudio();
    const silent = ctx.createGain();
    for (const name of new Set(synthNames)) {
      AudioEngine.triggerSynthOn(ctx, silent, this.noiseBuffer, name, 100, null, this.decayScale);
    }
  }

  _buildContext() {
    const Ctor = globalThis.AudioContext ?? globalThis.webkitAudioContext;
    const ctx = new Ctor();
    const now = ctx.currentTime;
    const filter = ctx.createBiquadFilter();
    filter.type = "lowpass";
    filter.frequency.setValueAtTime(AudioEngine.filterHzFromNorm(this.filterNorm), now);
    filter.Q.setValueAtTime(this.filterQ, now);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(this.masterVolume / 100, now);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 256;
    analyser.smoothingTimeConstant = 0.65;
    filter.connect(gain);
    gain.connect(analyser);
    analyser.connect(ctx.destination);

    this.ctx = ctx;
    this.masterFilterNode = filter;
    this.masterGainNode = gain;
    this.analyserNode = analyser;
    this.analyserData = new Uint8Array(analyser.frequencyBinCount);
    this.freqData = new Uint8Array(analyser.frequencyBinCount);
    this.noiseBuffer = AudioEngine.createNoiseBuffer(ctx);
    this.onReady?.();
  }

  applyMasterGain() {
    if (!this.ctx) {
      return;
    }
    const now = this.ctx.currentTime;
    this.masterGainNode.gain.setTargetAtTime(this.masterVolume / 100, now, GLIDE_TIME_CONSTANT);
  }

  applyMasterFilter() {
    if (!this.ctx) {
      return;
    }
    const now = this.ctx.currentTime;
    const hz = AudioEngine.filterHzFromNorm(this.filterNorm);
    this.masterFilterNode.frequency.setTargetAtTime(hz, now, GLIDE_TIME_CONSTANT);
    this.masterFilterNode.Q.setTargetAtTime(this.filterQ, now, GLIDE_TIME_CONSTANT);
  }

  // Only the first 128 samples of the 256-sample window are read.
  getPeakLevel() {
    if (!this.analyserNode) {
      return 0;
    }
    const data = this.analyserData;
    this.analyserNode.getByteTimeDomainData(data);
    let peak = 0;
    for (let i = 0; i < data.length; i++) {
      const level = Math.abs(data[i] - 128) / 128;
      if (level > peak) {
        peak = level;
      }
    }
    return peak;
  }

  // Bands widen with frequency (exponent 1.7); bin 0 and bins above 96 are skipped.
  getSpectrumBands(bandCount = 12) {
    const bands = Array.from({ length: bandCount }, () => 0);
    if (!this.analyserNode) {
      return bands;
    }
    const data = this.freqData;
    this.analyserNode.getByteFrequencyData(data);
    const n = bands.length;
    const maxBin = Math.min(data.length - 1, 96);
    for (let i = 0; i < n; i++) {
      const startFrac = (i / n) ** 1.7;
      const endFrac = ((i + 1) / n) ** 1.7;
      const lo = Math.max(1, Math.floor(1 + startFrac * (maxBin - 1)));
      const hi = Math.max(lo, Math.floor(1 + endFrac * (maxBin - 1)));
      let top = 0;
      for (let bin = lo; bin <= hi; bin++) {
        top = Math.max(top, data[bin]);
      }
      bands[i] = top / 255;
    }
    return bands;
  }

  // Clicks bypass the master filter and ignore velocity and decay scale.
  scheduleMetronomeClick(time, isDownbeat) {
    const ctx = this.ensureAudio();
    const t = time ?? ctx.currentTime;
    const click = isDownbeat ? METRONOME.downbeat : METRONOME.beat;
    const level = Math.max(CHOKE_FLOOR, (click.level * this.clickVolume) / 100);
    const oscNode = ctx.createOscillator();
    oscNode.type = "triangle";
    oscNode.frequency.value = click.hz;
    oscNode.frequency.setValueAtTime(click.hz, t);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(level, t);
    gain.gain.exponentialRampToValueAtTime(CHOKE_FLOOR, t + 0.045);
    oscNode.connect(gain);
    gain.connect(this.masterGainNode ?? ctx.destination);
    oscNode.start(t);
    oscNode.stop(t + 0.05);
  }

  triggerSynth(synthName, vel = 100, time = null) {
    const ctx = this.ensureAudio();
    AudioEngine.triggerSynthOn(
      ctx,
      this.masterFilterNode,
      this.noiseBuffer,
      synthName,
      vel,
      time,
      this.decayScale,
      this.realtimeChokeMap,
    );
  }

  static triggerSynthOn(
    ctx,
    dest,
    nBuf,
    synthName,
    vel = 100,
    time = null,
    dScale = 1.0,
    chokeMap = null,
  ) {
    const now = time ?? ctx.currentTime;
    const recipe = VOICE_RECIPES.get(synthName);
    if (!recipe) {
      return;
    }
    const velocity = vel ?? 100;
    if (recipe.hat) {
      AudioEngine.chokeVoice(chokeMap, HAT_GROUP, now);
    }
    let ringing = null;
    for (const layer of recipe.layers) {
      const start = now + layer.offset;
      if (layer.kind === "osc") {
        AudioEngine.playOscOn(
          ctx,
          dest,
          layer.fromHz,
          layer.toHz,
          layer.duration,
          layer.wave,
          velocity,
          layer.level,
          start,
          dScale,
        );
      } else {
        ringing = AudioEngine.playNoiseOn(
          ctx,
          dest,
          nBuf,
          layer.hz,
          layer.filter,
          layer.duration,
          velocity,
          layer.level,
          start,
          dScale,
        );
      }
    }
    if (recipe.hat === RINGS && chokeMap) {
      chokeMap.set(HAT_GROUP, ringing);
    }
  }

  static playOscOn(
    ctx,
    dest,
    startHz,
    endHz,
    duration,
    type = "sine",
    vel = 100,
    vol = 1.0,
    time = null,
    dScale = 1.0,
  ) {
    const now = time ?? ctx.currentTime;
    const dur = duration * dScale;
    const oscNode = AudioEngine._sweep(ctx, type, startHz, endHz, now, dur);
    const gain = AudioEngine._envelope(ctx, AudioEngine.gainFromVel(vel) * vol, now, dur);
    oscNode.connect(gain);
    gain.connect(dest);
    oscNode.start(now);
    oscNode.stop(now + dur + STOP_MARGIN);
  }

  // An oscillator layer's pitch: from startHz at `now`, exponentially to endHz
  // (20 Hz at least) at 65 % of the scaled duration.
  static _sweep(ctx, type, startHz, endHz, now, dur, periodicWave = null) {
    // A shared wave (see sharedWave) spares a new context building the type's tables.
    const oscNode = periodicWave
      ? new OscillatorNode(ctx, { periodicWave })
      : ctx.createOscillator();
    if (!periodicWave) {
      oscNode.type = type;
    }
    // Chromium plays the node's own value, not the event at its start, for the
    // first ~0.5 ms of an oscillator that starts inside a render block.
    oscNode.frequency.value = startHz;
    oscNode.frequency.setValueAtTime(startHz, now);
    oscNode.frequency.exponentialRampToValueAtTime(
      Math.max(MIN_OSC_HZ, endHz),
      now + PITCH_RAMP_SHARE * dur,
    );
    return oscNode;
  }

  static playNoiseOn(
    ctx,
    dest,
    nBuf,
    freq,
    filterType,
    duration,
    vel = 100,
    vol = 0.7,
    time = null,
    dScale = 1.0,
  ) {
    const now = time ?? ctx.currentTime;
    const dur = duration * dScale;
    const src = ctx.createBufferSource();
    src.buffer = nBuf;
    const filter = ctx.createBiquadFilter();
    filter.type = filterType;
    filter.frequency.setValueAtTime(freq, now);
    const gain = AudioEngine._envelope(ctx, AudioEngine.gainFromVel(vel) * vol, now, dur);
    src.connect(filter);
    filter.connect(gain);
    gain.connect(dest);
    const stopTime = now + dur + STOP_MARGIN;
    src.start(now);
    src.stop(stopTime);
    return { src, gain, stopTime };
  }

  static _envelope(ctx, level, now, dur) {
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(level, now);
    gain.gain.exponentialRampToValueAtTime(ENVELOPE_FLOOR, now + dur);
    return gain;
  }

  static chokeVoice(chokeMap, group, time) {
    const voice = chokeMap?.get(group);
    if (!voice) {
      return;
    }
    chokeMap.delete(group);
    if (time >= voice.stopTime) {
      return;
    }
    const param = voice.gain.gain;
    // Hold the level the decay has reached at the choke time; a plain cancel
    // would throw the hat back to its start level until then.
    if (typeof param.cancelAndHoldAtTime === "function") {
      param.cancelAndHoldAtTime(time);
    } else {
      param.cancelScheduledValues(time);
    }
    param.setTargetAtTime(CHOKE_FLOOR, time, CHOKE_TIME_CONSTANT);
    try {
      voice.src.stop(time + CHOKE_STOP_DELAY);
    } catch {
      // Already stopped or never started: the entry goes all the same.
    }
  }

  // One pass of the loop as the live voices would play it, computed layer by
  // layer (see "The export's own voices" above): plan each hit's layers, have
  // the engine make the oscillators only it can, mix every layer with its level,
  // then the master filter and level. Both channels carry the one mix.
  // `onProgress(fraction)`, optional, hears the share rendered so far, last 1.
  async renderLoopToWavBytes({ bpm, bars, pads, recordedEvents, onProgress }) {
    const secondsPerBeat = 60 / bpm;
    const loopSeconds = bars * 4 * secondsPerBeat;
    const frames = AudioEngine._loopFrameCount(bpm, bars);
    const rate = EXPORT_SAMPLE_RATE;
    const report = typeof onProgress === "function" ? onProgress : null;
    // Drawn first, as a context's noise buffer is when the live engine builds it.
    const noiseSamples = fillNoiseSamples(new Float32Array(Math.floor(rate * NOISE_SECONDS)));
    const hits = AudioEngine._loopHits(pads, recordedEvents, secondsPerBeat, loopSeconds);
    const plans = AudioEngine._planLayers(hits, this.decayScale, rate);
    // The engine renders its oscillators on its own thread while this one mixes.
    const stemsRendered = AudioEngine._renderStems(plans, rate);
    stemsRendered.catch(() => {}); // awaited by the mix
    const habits = plans.length > 0 ? await engineHabits(rate) : CHROMIUM_HABITS;
    const mix = await AudioEngine._mixLayers(plans, stemsRendered, {
      noiseSamples,
      frames,
      rate,
      habits,
      report,
    });
    const hz = AudioEngine.filterHzFromNorm(this.filterNorm);
    const filter = biquadCoefficients("lowpass", hz, Math.fround(this.filterQ), rate);
    const bytes = AudioEngine._masterWav(mix, filter, Math.fround(this.masterVolume / 100), rate);
    AudioEngine._report(report, 1);
    return bytes;
  }

  // Computed from integers, so the rounding up is exact for whole tempos.
  static _loopFrameCount(bpm, bars) {
    return Math.ceil((EXPORT_SAMPLE_RATE * bars * 4 * 60) / bpm);
  }

  // Time-ordered hits inside the loop, each with the voice its pad has now.
  static _loopHits(pads, recordedEvents, secondsPerBeat, loopSeconds) {
    const voiceOfPad = new Map();
    for (const pad of pads ?? []) {
      if (!voiceOfPad.has(pad.id)) {
        voiceOfPad.set(pad.id, pad.synth);
      }
    }
    const hits = [];
    for (const ev of recordedEvents ?? []) {
      const time = ev.beatPos * secondsPerBeat;
      if (time >= 0 && time < loopSeconds) {
        const synth = voiceOfPad.has(ev.padId) ? voiceOfPad.get(ev.padId) : ev.synth;
        hits.push({ time, synth, vel: ev.vel ?? 100 });
      }
    }
    // Array sort is stable: hits on one position keep their list order.
    return hits.sort((a, b) => a.time - b.time);
  }

  // Every layer of every hit in time order, with the times, level and stop the
  // live voice would schedule, and the hi-hat choke applied as the live map does.
  static _planLayers(hits, dScale, rate) {
    const plans = [];
    const stems = new Map();
    let ringing = null;
    for (const hit of hits) {
      const recipe = VOICE_RECIPES.get(hit.synth);
      if (!recipe) {
        continue;
      }
      if (recipe.hat && ringing) {
        if (hit.time < ringing.stopTime) {
          ringing.chokeTime = hit.time;
          // The last stop asked of a source is the one it keeps.
          ringing.stopTime = hit.time + CHOKE_STOP_DELAY;
          ringing.stopFrame = startFrame(ringing.stopTime, rate).frame;
        }
        ringing = null;
      }
      for (const layer of recipe.layers) {
        const plan = AudioEngine._planLayer(layer, hit, dScale, rate, stems);
        plans.push(plan);
        if (recipe.hat === RINGS && layer.kind === "noise") {
          ringing = plan;
        }
      }
    }
    return plans;
  }

  static _planLayer(layer, hit, dScale, rate, stems) {
    const time = hit.time + layer.offset;
    const dur = layer.duration * dScale;
    const stopTime = time + dur + STOP_MARGIN;
    const plan = {
      layer,
      time,
      dur,
      level: Math.fround(AudioEngine.gainFromVel(hit.vel) * layer.level),
      stopTime,
      stopFrame: startFrame(stopTime, rate).frame,
      chokeTime: null,
      stem: null,
      ...startFrame(time, rate),
    };
    if (layer.kind === "osc") {
      // An oscillator whose pitch is automated sounds from the first frame after
      // its time, even when its time lies a hair after the frame it starts on.
      const frame = Math.ceil(time * rate);
      Object.assign(plan, {
        frame,
        lead: frame - time * rate,
        fromHz: Math.fround(layer.fromHz),
        toHz: Math.fround(Math.max(MIN_OSC_HZ, layer.toHz)),
        rampEnd: time + PITCH_RAMP_SHARE * dur,
      });
      plan.stem = AudioEngine._stemFor(plan, stems);
    }
    return plan;
  }

  // The engine-made oscillator a layer plays, or null for a sine this file makes.
  // A steady pitch sounds alike wherever it starts. A sweep depends on where in
  // its block it starts and how late; Chromium also moves the start of a sine's
  // sweep that starts on a block's first frame after its time, so those too.
  static _stemFor(plan, stems) {
    const steady = plan.fromHz === plan.toHz;
    const offset = plan.frame % QUANTUM_FRAMES;
    if (plan.layer.wave === "sine" && (steady || offset !== 0 || plan.lead <= 0)) {
      return null;
    }
    const frames = plan.stopFrame - plan.frame + 1;
    const key = steady
      ? `${plan.layer.wave} ${plan.fromHz}`
      : [plan.layer.wave, plan.fromHz, plan.toHz, plan.dur, offset, plan.lead].join(" ");
    const known = stems.get(key);
    if (known) {
      known.frames = Math.max(known.frames, frames);
      return known;
    }
    const stem = {
      wave: plan.layer.wave,
      fromHz: plan.layer.fromHz,
      toHz: plan.layer.toHz,
      dur: plan.dur,
      offset: steady ? 0 : offset,
      lead: steady ? 0 : plan.lead,
      frames,
      data: null,
      start: 0,
    };
    stems.set(key, stem);
    return stem;
  }

  // Renders every engine-made oscillator once, side by side on the channels of
  // one offline context, each on its block position and lead.
  static async _renderStems(plans, rate) {
    // Longest first, so each wave of stems, one per channel, ends about together.
    const stems = [...new Set(plans.map((p) => p.stem).filter(Boolean))];
    stems.sort((a, b) => b.frames - a.frames);
    if (stems.length === 0) {
      return;
    }
    const waves = [];
    let base = QUANTUM_FRAMES;
    for (let i = 0; i < stems.length; i += STEM_CHANNELS) {
      const wave = stems.slice(i, i + STEM_CHANNELS);
      let end = base;
      for (const stem of wave) {
        stem.start = base + stem.offset;
        end = Math.max(end, stem.start + stem.frames);
      }
      waves.push({ wave, base });
      // A block's room between waves, so each stem's block is its first.
      base = (Math.ceil(end / QUANTUM_FRAMES) + 1) * QUANTUM_FRAMES;
    }
    for (const stem of stems) {
      sharedWave(stem.wave, rate);
    }
    const channels = Math.min(STEM_CHANNELS, stems.length);
    const ctx = new OfflineAudioContext(channels, base, rate);
    const merger = ctx.createChannelMerger(channels);
    merger.connect(ctx.destination);
    let failure = null;
    const schedule = (wave) => {
      try {
        wave.forEach((stem, channel) => {
          const time = stemTime(stem, rate);
          const { wave: type, fromHz, toHz, dur } = stem;
          const shared = sharedWave(type, rate);
          const oscNode = AudioEngine._sweep(ctx, type, fromHz, toHz, time, dur, shared);
          oscNode.connect(merger, 0, channel);
          oscNode.start(time);
          oscNode.stop(time + stem.dur + STOP_MARGIN);
        });
      } catch (err) {
        // Reported once the render is over: a paused render must always resume.
        failure ??= err;
      }
    };
    // Idle nodes cost every block, so each wave joins one block before it starts.
    schedule(waves[0].wave);
    for (const { wave, base: waveBase } of waves.slice(1)) {
      const onPause = () => {
        schedule(wave);
        ctx.resume();
      };
      ctx.suspend((waveBase - QUANTUM_FRAMES) / rate).then(onPause, () => schedule(wave));
    }
    const rendered = await ctx.startRendering();
    if (failure) {
      throw failure;
    }
    for (const { wave } of waves) {
      wave.forEach((stem, channel) => {
        stem.data = rendered.getChannelData(channel);
      });
    }
  }

  // Sums every layer times its level into one mono mix of `frames` samples, in
  // steps that let the page breathe, report progress and serve the pauses of the
  // engine's render; the layers that need its oscillators wait for them.
  static async _mixLayers(plans, stemsRendered, { noiseSamples, frames, rate, habits, report }) {
    const mixer = {
      mix: new Float64Array(frames),
      noiseSamples,
      filters: new Map(),
      raw: new Float32Array(0),
      rawFor(count) {
        if (this.raw.length < count) {
          this.raw = new Float32Array(count);
        }
        return this.raw;
      },
      ring: new Float32Array(RING_FRAMES),
      rate,
      habits,
      longest: new Map(),
    };
    for (const { layer, stopFrame, frame } of plans) {
      if (layer.kind === "noise") {
        const key = `${layer.filter} ${layer.hz}`;
        mixer.longest.set(key, Math.max(mixer.longest.get(key) ?? 0, stopFrame - frame));
      }
    }
    const waiting = [];
    let rendering = plans.some((p) => p.stem);
    stemsRendered.then(
      () => (rendering = false),
      () => (rendering = false),
    );
    const steps = report || rendering ? PROGRESS_STEPS : 1;
    for (let step = 0; step < steps; step++) {
      const from = Math.floor((plans.length * step) / steps);
      const to = Math.floor((plans.length * (step + 1)) / steps);
      for (let i = from; i < to; i++) {
        if (plans[i].stem) {
          waiting.push(plans[i]);
        } else {
          AudioEngine._addLayer(mixer, plans[i]);
        }
      }
      if (step < steps - 1) {
        AudioEngine._report(report, (step + 1) / steps);
        if (report || rendering) {
          await nextTask();
        }
      }
    }
    await stemsRendered;
    for (const plan of waiting) {
      AudioEngine._addLayer(mixer, plan);
    }
    return mixer.mix;
  }

  static _addLayer(mixer, plan) {
    const { mix, rate, habits } = mixer;
    const frame = plan.frame;
    if (frame >= mix.length) {
      return;
    }
    const end = Math.min(mix.length, plan.stopFrame);
    if (plan.stem) {
      addLayerSource(mix, plan.stem.data, plan.stem.start - frame, end, plan, mixer);
    } else if (plan.layer.kind === "osc") {
      addSine(mix, plan, end, rate, habits);
    } else if (frame < plan.time * rate) {
      const count = Math.min(mix.length, plan.stopFrame + RING_FRAMES) - frame;
      const raw = mixer.rawFor(count);
      noiseBeforeItsTime(raw, count, plan, mixer.noiseSamples, rate);
      addLayerSource(mix, raw, -frame, frame + count, plan, mixer);
    } else {
      AudioEngine._addNoise(mixer, plan, end);
    }
  }

  // A noise layer from its filter's answers to the buffer, then the ring after
  // its stop.
  static _addNoise(mixer, plan, end) {
    const { mix, rate, habits, ring, noiseSamples } = mixer;
    const { frame, layer, lead } = plan;
    const key = `${layer.filter} ${layer.hz}`;
    if (!mixer.filters.has(key)) {
      // As far as this filter's longest layer plays (the buffer's length at most,
      // then its ring when the buffer runs out).
      const frames = Math.min(mixer.longest.get(key), noiseSamples.length + RING_FRAMES);
      mixer.filters.set(key, filteredNoise(noiseSamples, layer.filter, layer.hz, rate, frames));
    }
    const filtered = mixer.filters.get(key);
    const played = Math.min(end, frame + filtered.onTime.length);
    const room = Math.min(ring.length, mix.length - played);
    const rung = noiseRing(ring, room, plan, noiseSamples, filtered, played - frame);
    const count = levelStretches(plan, played + rung, rate, habits.hold);
    for (let k = 0; k < count; k++) {
      const { from, to, constant, g, factor } = stretchPool[k];
      const split = Math.min(to, Math.max(from, played));
      const reached = addNoiseStretch(
        mix,
        filtered,
        lead,
        -frame,
        from,
        split,
        constant,
        g,
        factor,
      );
      addStretch(mix, ring, -played, split, to, constant, reached, factor);
    }
  }

  // A failing listener must not stop the export.
  static _report(report, fraction) {
    try {
      report?.(fraction);
    } catch (err) {
      console.error("AudioEngine: progress listener failed:", err);
    }
  }

  // One pass into a buffer of the final size (see pcm16 for the scaling).
  static encodeWav16(audioBuffer) {
    const channels = audioBuffer.numberOfChannels;
    const frames = audioBuffer.length;
    const bytes = AudioEngine._wavWithHeader(channels, audioBuffer.sampleRate, frames);
    const data = [];
    for (let c = 0; c < channels; c++) {
      data.push(audioBuffer.getChannelData(c));
    }
    if (IS_LITTLE_ENDIAN) {
      // Int16Array stores by truncation toward zero; offset 44 is aligned.
      const out = new Int16Array(bytes.buffer, WAV_HEADER_BYTES, frames * channels);
      for (let c = 0; c < channels; c++) {
        const samples = data[c];
        for (let i = 0, j = c; i < frames; i++, j += channels) {
          out[j] = pcm16(samples[i]);
        }
      }
    } else {
      const view = new DataView(bytes.buffer);
      for (let c = 0; c < channels; c++) {
        const samples = data[c];
        for (let i = 0; i < frames; i++) {
          const offset = WAV_HEADER_BYTES + (i * channels + c) * 2;
          view.setInt16(offset, Math.trunc(pcm16(samples[i])), true);
        }
      }
    }
    return bytes;
  }

  // The export's last pass: the master filter and level over the mono mix, each
  // sample rounded to 32 bits as the engine's output is, then written to both
  // channels of the WAV.
  static _masterWav(mix, coefficients, level, rate) {
    const out = masterOut(mix, coefficients, level);
    return AudioEngine.encodeWav16({
      numberOfChannels: EXPORT_CHANNELS,
      sampleRate: rate,
      length: out.length,
      getChannelData: () => out,
    });
  }

  // A 16-bit PCM WAV of the final size with its 44-byte header written.
  static _wavWithHeader(channels, sampleRate, frames) {
    const blockAlign = channels * 2;
    const dataSize = frames * blockAlign;
    const bytes = new Uint8Array(WAV_HEADER_BYTES + dataSize);
    const view = new DataView(bytes.buffer);
    const ascii = (offset, text) => {
      for (let i = 0; i < text.length; i++) {
        bytes[offset + i] = text.charCodeAt(i);
      }
    };
    ascii(0, "RIFF");
    view.setUint32(4, 36 + dataSize, true);
    ascii(8, "WAVE");
    ascii(12, "fmt ");
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, channels, true);
    view.setUint32(24, sampleRate, true);
    view.setUint32(28, sampleRate * blockAlign, true);
    view.setUint16(32, blockAlign, true);
    view.setUint16(34, 16, true);
    ascii(36, "data");
    view.setUint32(40, dataSize, true);
    return bytes;
  }
}
