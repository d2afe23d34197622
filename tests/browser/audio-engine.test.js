// Renders voices and loops offline in Chromium and checks what a listener would
// notice: onsets, silence, pitch, level and the hi-hat choke. Renders are not
// bit-identical from run to run, so every check has a tolerance.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { openPage, useBrowser } from "./harness.js";

const RATE = 44100;
const env = useBrowser();
let page;

before(async () => {
  await env.ready;
  ({ page } = await openPage(env.browser, env.url, { pagePath: "/__blank.html", bridge: false }));
});

// ---- Page side (self-contained functions for page.evaluate)

function toBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

// Plays hits straight into a mono offline context. `impulse` swaps the noise
// buffer for a single click, so each noise layer leaves a sharp, exact onset.
async function renderHitsInPage({ seconds, hits, impulse = false, toBase64Source }) {
  const encode = new Function(`return (${toBase64Source})`)();
  const { AudioEngine } = await import("./js/audio-engine.js");
  const ctx = new OfflineAudioContext(1, Math.round(seconds * 44100), 44100);
  let noise = AudioEngine.createNoiseBuffer(ctx);
  if (impulse) {
    noise = ctx.createBuffer(1, noise.length, 44100);
    noise.getChannelData(0)[0] = 1;
  }
  const maps = {};
  for (const h of hits) {
    const map = h.map ? (maps[h.map] ??= new Map()) : null;
    const { id, vel = 100, time, dScale = 1 } = h;
    AudioEngine.triggerSynthOn(ctx, ctx.destination, noise, id, vel, time, dScale, map);
  }
  const rendered = await ctx.startRendering();
  return encode(new Uint8Array(rendered.getChannelData(0).buffer));
}

async function renderLoopInPage({ params, settings, toBase64Source }) {
  const encode = new Function(`return (${toBase64Source})`)();
  const { AudioEngine } = await import("./js/audio-engine.js");
  const engine = Object.assign(new AudioEngine(), settings);
  return encode(await engine.renderLoopToWavBytes(params));
}

async function renderHits(request) {
  const b64 = await page.evaluate(renderHitsInPage, {
    ...request,
    toBase64Source: String(toBase64),
  });
  const bytes = Buffer.from(b64, "base64");
  const samples = new Float32Array(bytes.length / 4);
  new Uint8Array(samples.buffer).set(bytes);
  return samples;
}

async function renderLoop(params, settings = {}) {
  const b64 = await page.evaluate(renderLoopInPage, {
    params,
    settings,
    toBase64Source: String(toBase64),
  });
  const bytes = Buffer.from(b64, "base64");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const frames = (bytes.length - 44) / 4;
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    left[i] = view.getInt16(44 + i * 4, true) / 32768;
    right[i] = view.getInt16(46 + i * 4, true) / 32768;
  }
  return { bytes, view, left, right };
}

// ---- Listening helpers over time windows (seconds)

const idx = (t) => Math.round(t * RATE);
const slice = (x, t0, t1) => x.subarray(idx(t0), idx(t1));
const peak = (x, t0, t1) => slice(x, t0, t1).reduce((m, v) => Math.max(m, Math.abs(v)), 0);
function rms(x, t0, t1) {
  const s = slice(x, t0, t1);
  return Math.sqrt(s.reduce((sum, v) => sum + v * v, 0) / s.length);
}
function onsetAfter(x, t0, threshold = 1e-4) {
  for (let i = idx(t0); i < x.length; i++) {
    if (Math.abs(x[i]) > threshold) {
      return i / RATE;
    }
  }
  return Infinity;
}
// Pitch from the spacing of upward zero crossings, interpolated within a sample.
function pitch(x, t0, t1) {
  const crossings = [];
  for (let i = Math.max(1, idx(t0)); i < idx(t1); i++) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      crossings.push(i - 1 + -x[i - 1] / (x[i] - x[i - 1]));
    }
  }
  assert.ok(crossings.length >= 3, `too few periods in ${t0}..${t1}`);
  return ((crossings.length - 1) * RATE) / (crossings.at(-1) - crossings[0]);
}
// Energy-weighted mean time after `t0`: it scales with every decay, and averages
// over the noise instead of hanging on one loud window.
function energyCentre(x, t0, t1) {
  let energy = 0;
  let moment = 0;
  slice(x, t0, t1).forEach((v, i) => {
    energy += v * v;
    moment += (i / RATE) * v * v;
  });
  return moment / energy;
}
const within = (actual, expected, tolerance, what) =>
  assert.ok(
    Math.abs(actual - expected) <= tolerance,
    `${what}: ${actual} not within ${tolerance} of ${expected}`,
  );

// ---- Single voices

test(
  "layers start at the hit's time, the three delayed layers at their offsets",
  { timeout: 30000 },
  async () => {
    const cases = [
      // id, decay scale, noise impulse, onsets after a hit at 0.1 s
      ["kick", 1, false, [0]],
      ["electro:clap", 1, true, [0, 0.015]],
      ["perc:tambourine", 1, true, [0, 0.02]],
      ["chiptune:coin", 0.3, false, [0, 0.065]],
    ];
    for (const [id, dScale, impulse, onsets] of cases) {
      const x = await renderHits({ seconds: 0.4, impulse, hits: [{ id, time: 0.1, dScale }] });
      assert.equal(peak(x, 0, 0.1), 0, `${id} before its start`);
      for (const [i, offset] of onsets.entries()) {
        // A delayed layer follows a quiet stretch once the earlier one has died away.
        const from = i === 0 ? 0 : 0.1 + offset - 0.008;
        if (i > 0) {
          assert.ok(peak(x, from, 0.1 + offset - 0.0005) < 1e-4, `${id}: quiet before layer ${i}`);
        }
        within(onsetAfter(x, from), 0.1 + offset, 0.0005, `${id} layer ${i} onset`);
      }
    }
  },
);

test(
  "silence after the stop time; long noise ends with its 0.8 s buffer",
  { timeout: 30000 },
  async () => {
    const cases = [
      // id, decay scale, last stop time (s) after a hit at 0, cut short by the buffer
      ["kick", 1, 0.38, false],
      ["subKick", 0.3, 0.236, false],
      ["snare", 2, 0.38, false],
      ["chiptune:coin", 1, 0.265, false],
      ["hardrock:crash", 2, 0.8, true],
    ];
    for (const [id, dScale, stop, cutShort] of cases) {
      const x = await renderHits({ seconds: 1.2, hits: [{ id, time: 0, dScale }] });
      assert.ok(peak(x, 0, 0.02) > 0.05, `${id} sounds`);
      assert.ok(peak(x, stop + 0.002, 1.2) < 1e-5, `${id} silent after ${stop} s`);
      // Before the stop the level has reached its 0.001 floor, unless the noise ran out.
      const tail = peak(x, stop - 0.012, stop - 0.002);
      assert.equal(tail < 0.003, !cutShort, `${id} level before its stop: ${tail}`);
    }
  },
);

test(
  "oscillator pitch starts and ends at the recipe's frequencies",
  { timeout: 30000 },
  async () => {
    const cases = [
      // id, decay scale, start Hz, end Hz, ramp end (s) = 0.65 × scaled duration
      ["kick", 2, 145, 34, 0.468],
      ["ind:riser", 2, 180, 1450, 0.325],
      ["electro:zap", 2, 1400, 120, 0.208],
      ["perc:congaLow", 1, 195, 138, 0.143],
    ];
    for (const [id, dScale, fromHz, toHz, rampEnd] of cases) {
      const x = await renderHits({ seconds: 1, hits: [{ id, time: 0, dScale }] });
      // Over the first few periods the pitch lies between the start frequency and
      // where the exponential ramp has got to by the window's end.
      const w = Math.max(0.012, 4 / fromHz);
      const atW = fromHz * (toHz / fromHz) ** (w / rampEnd);
      const head = pitch(x, 0, w);
      const [lo, hi] = [Math.min(fromHz, atW), Math.max(fromHz, atW)];
      assert.ok(head > lo * 0.97 && head < hi * 1.03, `${id} start pitch ${head}, ${lo}..${hi}`);
      const tail = pitch(x, rampEnd + 0.005, rampEnd + Math.max(0.05, 4 / toHz));
      within(tail, toHz, toHz * 0.03, `${id} end pitch`);
    }
    // Halfway through the ramp the pitch is still on its way.
    const kick = await renderHits({ seconds: 1, hits: [{ id: "kick", time: 0, dScale: 2 }] });
    const mid = pitch(kick, 0.2, 0.26);
    assert.ok(mid < 100 && mid > 45, `kick mid-ramp ${mid}`);
  },
);

test(
  "decay scale stretches time only; velocity scales level only",
  { timeout: 30000 },
  async () => {
    for (const id of ["kick", "snare", "hardrock:tomLow"]) {
      const pair = await renderHits({
        seconds: 2,
        hits: [
          { id, time: 0, dScale: 0.5, vel: 127 },
          { id, time: 1, dScale: 1, vel: 127 },
        ],
      });
      const short = slice(pair, 0, 1);
      const long = slice(pair, 1, 2);
      within(rms(long, 0, 0.001) / rms(short, 0, 0.001), 1, 0.1, `${id} start level kept`);
      within(energyCentre(long, 0, 1) / energyCentre(short, 0, 1), 2, 0.1, `${id} decay doubled`);

      // One context, one noise buffer. A soft hit starts at its velocity's share of
      // the level, stays softer throughout and ends when the loud one ends (both
      // fall to the same 0.001 floor, so the soft one is not an exact scaled copy).
      const x = await renderHits({
        seconds: 2,
        hits: [
          { id, time: 0, vel: 127 },
          { id, time: 1, vel: 40 },
        ],
      });
      const k = 40 / 127;
      within(rms(x, 1, 1.002) / rms(x, 0, 0.002), k, 0.03 * k, `${id} soft start level`);
      for (let t = 0; rms(x, t, t + 0.02) > 0.005; t += 0.02) {
        assert.ok(rms(x, 1 + t, 1.02 + t) < rms(x, t, t + 0.02), `${id} softer at ${t} s`);
      }
      const lastSound = (t0, t1) =>
        t0 + slice(x, t0, t1).findLastIndex((v) => Math.abs(v) > 1e-6) / RATE;
      within(
        lastSound(1, 2) - 1,
        lastSound(0, 1),
        0.0001,
        `${id} soft hit stops with the loud one`,
      );
    }
  },
);

test(
  "a closed hat cuts a ringing open hat at the closed hat's start",
  { timeout: 30000 },
  async () => {
    // One buffer, three separate choke maps: open then closed (A), closed alone (B),
    // open alone (C).
    const x = await renderHits({
      seconds: 5,
      hits: [
        { id: "openHat", time: 0, map: "a" },
        { id: "electro:closedHat", time: 0.1, map: "a" },
        { id: "electro:closedHat", time: 2.1, map: "b" },
        { id: "openHat", time: 4, map: "c" },
      ],
    });
    const diff = (t0, t1, offset) => {
      const d = slice(x, t0, t1).map((v, i) => v - x[idx(t0 + offset) + i]);
      return Math.sqrt(d.reduce((s, v) => s + v * v, 0) / d.length);
    };
    // Until the cut, the open hat decays as it does alone.
    assert.ok(diff(0, 0.099, 4) < 1e-4, "open hat unchanged before the cut");
    assert.ok(rms(x, 0.09, 0.099) < 0.5 * rms(x, 0, 0.01), "open hat was decaying");
    // Within 15 ms of the cut the open hat has nearly gone, and from 30 ms after
    // it only the closed hat is left; alone, the open hat rings on.
    const ringing = rms(x, 4.13, 4.2);
    assert.ok(ringing > 0.002, `open hat alone still rings (${ringing})`);
    assert.ok(diff(0.115, 0.13, 2) < 0.2 * rms(x, 4.115, 4.13), "open hat falling after the cut");
    assert.ok(diff(0.13, 0.2, 2) < 0.01 * ringing, "open hat gone 30 ms after the cut");
    assert.ok(peak(x, 0.166, 0.3) < 1e-5, "silent once the closed hat ends");
  },
);

// ---- Whole loop export

const PADS = [
  { id: "pad1", synth: "kick" },
  { id: "pad2", synth: "clave" },
  { id: "pad3", synth: "closedHat" },
  { id: "pad4", synth: "openHat" },
];

test(
  "export of 100 BPM × 2 bars: exact size, header, both channels alike",
  { timeout: 30000 },
  async () => {
    const events = [
      { beatPos: 0, padId: "pad1", synth: "kick", vel: 110 },
      { beatPos: 4, padId: "pad3", synth: "closedHat", vel: 90 },
      { beatPos: 7.5, padId: "pad2", synth: "clave", vel: 127 },
    ];
    const { bytes, view, left, right } = await renderLoop({
      bpm: 100,
      bars: 2,
      pads: PADS,
      recordedEvents: events,
    });
    assert.equal(bytes.length, 846764);
    assert.equal(bytes.toString("latin1", 0, 4), "RIFF");
    assert.equal(view.getUint32(4, true), 846756);
    assert.equal(bytes.toString("latin1", 8, 16), "WAVEfmt ");
    assert.deepEqual(
      [16, 20, 22, 24, 28, 32, 34].map((o, i) =>
        i === 0 || i === 3 || i === 4 ? view.getUint32(o, true) : view.getUint16(o, true),
      ),
      [16, 1, 2, 44100, 176400, 4, 16],
    );
    assert.equal(bytes.toString("latin1", 36, 40), "data");
    assert.equal(view.getUint32(40, true), 846720);
    assert.deepEqual(left, right);
    // Hits at 0 s, 2.4 s and 4.5 s (0.6 s a beat).
    within(onsetAfter(left, 0, 1e-3), 0, 0.001, "kick onset");
    within(onsetAfter(left, 1, 1e-3), 2.4, 0.001, "hat onset");
    within(onsetAfter(left, 4, 1e-3), 4.5, 0.001, "clave onset");
    // The clave stops at 4.565 s; the render ends at 4.8 s with nothing after it.
    assert.equal(peak(left, 4.6, 4.8), 0, "quiet after the clave");
  },
);

test(
  "only events inside the loop sound; a shorter loop leaves later ones out",
  { timeout: 30000 },
  async () => {
    const outside = [
      { beatPos: 4, padId: "pad1", synth: "kick", vel: 127 },
      { beatPos: -0.5, padId: "pad1", synth: "kick", vel: 127 },
    ];
    const silent = await renderLoop({ bpm: 120, bars: 1, pads: PADS, recordedEvents: outside });
    assert.equal(peak(silent.left, 0, 2), 0);

    const later = [{ beatPos: 5, padId: "pad2", synth: "clave", vel: 127 }];
    const one = await renderLoop({ bpm: 120, bars: 1, pads: PADS, recordedEvents: later });
    const two = await renderLoop({ bpm: 120, bars: 2, pads: PADS, recordedEvents: later });
    assert.equal(one.left.length, 88200);
    assert.equal(peak(one.left, 0, 2), 0);
    within(onsetAfter(two.left, 0, 1e-3), 2.5, 0.001, "back in a two-bar loop");
  },
);

test(
  "the pad's current voice wins; an event without its pad keeps its own",
  { timeout: 30000 },
  async () => {
    const events = [
      { beatPos: 0, padId: "pad1", synth: "kick", vel: 127 },
      { beatPos: 2, padId: "pad9", synth: "clave", vel: 127 },
    ];
    const asRecorded = await renderLoop({ bpm: 120, bars: 1, pads: PADS, recordedEvents: events });
    const swapped = PADS.map((p) => (p.id === "pad1" ? { ...p, synth: "perc:woodblock" } : p));
    const changed = await renderLoop({ bpm: 120, bars: 1, pads: swapped, recordedEvents: events });
    within(pitch(asRecorded.left, 0, 0.04), 128, 15, "kick as recorded");
    within(pitch(changed.left, 0, 0.02), 1175, 40, "woodblock after reassigning the pad");
    within(pitch(changed.left, 1, 1.02), 2500, 80, "unknown pad plays the event's clave");
  },
);

test(
  "the export chokes open hats in time order across render steps",
  { timeout: 30000 },
  async () => {
    // Listed out of order; at 120 BPM the open hat starts at 0.25 s, the closed
    // hat at 0.375 s, in a later render step.
    const events = [
      { beatPos: 0.75, padId: "pad3", synth: "closedHat", vel: 100 },
      { beatPos: 0.5, padId: "pad4", synth: "openHat", vel: 127 },
    ];
    const choked = await renderLoop({ bpm: 120, bars: 1, pads: PADS, recordedEvents: events });
    const alone = await renderLoop({
      bpm: 120,
      bars: 1,
      pads: PADS,
      recordedEvents: events.slice(1),
    });
    assert.ok(rms(alone.left, 0.46, 0.52) > 0.0005, "the open hat alone still rings");
    assert.equal(peak(choked.left, 0.46, 0.52), 0, "cut by the closed hat");
    within(onsetAfter(choked.left, 0, 1e-3), 0.25, 0.001, "open hat onset");
  },
);
