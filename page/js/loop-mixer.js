// The export's own voices. Rendering a loop as live nodes in an offline context
// costs every node every block, so the export computes its layers here, sample
// for sample as the engines compute the live nodes; the engine makes only what
// it alone can (the band-limited waveforms other than sine) and plans the layers.
import { RENDER_QUANTUM_FRAMES as QUANTUM_FRAMES, VOICE_ENVELOPE } from "./constants.js";

const {
  floor: ENVELOPE_FLOOR,
  chokeFloor: CHOKE_FLOOR,
  chokeTimeConstant: CHOKE_TIME_CONSTANT,
} = VOICE_ENVELOPE;
// Engines place a time on the nearest 1/1024 frame, then on the next whole frame.
const TIME_ROUNDING = 1024;
// A BiquadFilterNode's frequency before any is set (Hz).
const FILTER_DEFAULT_HZ = 350;
// A stopped noise layer's filter rings on for at most this many frames; the
// layer's level is at its floor by then.
const RING_FRAMES = 1024;
// With a progress listener the export reports about this many steps.
const PROGRESS_STEPS = 20;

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

export class LoopMixer {
  static CHROMIUM_HABITS = CHROMIUM_HABITS;

  static habits(rate) {
    return engineHabits(rate);
  }

  static startFrame(time, rate) {
    return startFrame(time, rate);
  }

  static biquadCoefficients(type, hz, q, rate) {
    return biquadCoefficients(type, hz, q, rate);
  }

  static masterOut(mix, coefficients, level) {
    return masterOut(mix, coefficients, level);
  }

  // Sums every layer times its level into one mono mix of `frames` samples, in
  // steps that let the page breathe, report progress and serve the pauses of the
  // engine's render; the layers that need its oscillators wait for them.
  static async mix(plans, stemsRendered, { noiseSamples, frames, rate, habits, report }) {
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
          LoopMixer._addLayer(mixer, plans[i]);
        }
      }
      if (step < steps - 1) {
        LoopMixer.report(report, (step + 1) / steps);
        if (report || rendering) {
          await nextTask();
        }
      }
    }
    await stemsRendered;
    for (const plan of waiting) {
      LoopMixer._addLayer(mixer, plan);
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
      LoopMixer._addNoise(mixer, plan, end);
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
  static report(report, fraction) {
    try {
      report?.(fraction);
    } catch (err) {
      console.error("LoopMixer: progress listener failed:", err);
    }
  }
}
