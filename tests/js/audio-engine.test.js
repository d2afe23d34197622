import { test, describe, mock, before as beforeAll, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";

import { AudioEngine } from "../../page/js/audio-engine.js";
import { SOUND_DEFS, DEFAULT_PADS } from "../../page/js/constants.js";

// ---- A small fake of the audio graph: nodes and parameters record their calls.

class FakeParam {
  constructor(value) {
    this.value = value;
    this.events = [];
  }
  setValueAtTime(v, t) {
    this.events.push(["set", v, t]);
  }
  exponentialRampToValueAtTime(v, t) {
    this.events.push(["exp", v, t]);
  }
  setTargetAtTime(v, t, c) {
    this.events.push(["target", v, t, c]);
  }
  cancelScheduledValues(t) {
    this.events.push(["cancel", t]);
  }
  cancelAndHoldAtTime(t) {
    this.events.push(["hold", t]);
  }
}

class FakeNode {
  constructor(ctx, kind) {
    this.kind = kind;
    this.outputs = [];
    this.stops = [];
    ctx.nodes.push(this);
  }
  connect(node) {
    this.outputs.push(node);
    return node;
  }
  start(t) {
    this.started = true;
    this.startTime = t;
  }
  stop(t) {
    this.stops.push(t);
  }
}

function fakeBuffer(channels, length, sampleRate) {
  const data = Array.from({ length: channels }, () => new Float32Array(length));
  return { numberOfChannels: channels, length, sampleRate, getChannelData: (c) => data[c] };
}

class FakeContext {
  constructor({ sampleRate = 44100, currentTime = 0, state = "running" } = {}) {
    this.sampleRate = sampleRate;
    this.currentTime = currentTime;
    this.state = state;
    this.nodes = [];
    this.resumes = 0;
    this.destination = { kind: "destination" };
  }
  resume() {
    this.resumes++;
    return Promise.resolve();
  }
  createBuffer(channels, length, sampleRate) {
    return fakeBuffer(channels, length, sampleRate);
  }
  createOscillator() {
    const node = new FakeNode(this, "osc");
    node.type = "sine";
    node.frequency = new FakeParam(440);
    return node;
  }
  createBufferSource() {
    return new FakeNode(this, "src");
  }
  createBiquadFilter() {
    const node = new FakeNode(this, "filter");
    node.type = "lowpass";
    node.frequency = new FakeParam(350);
    node.Q = new FakeParam(1);
    return node;
  }
  createGain() {
    const node = new FakeNode(this, "gain");
    node.gain = new FakeParam(1);
    return node;
  }
  createConstantSource() {
    const node = new FakeNode(this, "constant");
    node.offset = new FakeParam(1);
    return node;
  }
  createAnalyser() {
    const node = new FakeNode(this, "analyser");
    node.fftSize = 2048;
    node.smoothingTimeConstant = 0.8;
    node.timeData = [];
    node.freqBytes = [];
    Object.defineProperty(node, "frequencyBinCount", { get: () => node.fftSize / 2 });
    node.getByteTimeDomainData = (arr) => arr.set(node.timeData.slice(0, arr.length));
    node.getByteFrequencyData = (arr) => arr.set(node.freqBytes.slice(0, arr.length));
    return node;
  }
}

// The layers a trigger made, in creation order, read back from the fake graph.
function layersOf(ctx) {
  return ctx.nodes
    .filter((n) => n.kind === "osc" || n.kind === "src")
    .map((n) => {
      const filter = n.kind === "src" ? n.outputs[0] : null;
      const gain = (filter ?? n).outputs[0];
      return {
        kind: n.kind,
        wave: n.type,
        freq: n.frequency?.events,
        filter: filter && { type: filter.type, events: filter.frequency.events },
        gain: gain.gain.events,
        dest: gain.outputs[0],
        start: n.startTime,
        stops: n.stops,
        node: n,
      };
    });
}

const near = (actual, expected, msg) =>
  assert.ok(Math.abs(actual - expected) < 1e-9, `${msg ?? ""} ${actual} ≠ ${expected}`);

function assertEvents(actual, expected, msg) {
  assert.equal(actual.length, expected.length, `${msg}: ${JSON.stringify(actual)}`);
  expected.forEach((ev, i) => {
    assert.equal(actual[i][0], ev[0], msg);
    for (let k = 1; k < ev.length; k++) {
      near(actual[i][k], ev[k], `${msg} event ${i} field ${k}`);
    }
  });
}

function trigger(ctx, id, { vel = 100, time = null, dScale = 1, chokeMap = null } = {}) {
  AudioEngine.triggerSynthOn(ctx, ctx.destination, "NOISE", id, vel, time, dScale, chokeMap);
}

// ---- Pure functions

describe("level and cutoff mappings", () => {
  test("filterHzFromNorm: one decade per half range, clamped, whole hertz", () => {
    const cases = [
      [-1, 200],
      [0, 200],
      [0.25, 632],
      [0.5, 2000],
      [0.75, 6325],
      [1, 20000],
      [2, 20000],
    ];
    for (const [norm, hz] of cases) {
      assert.equal(AudioEngine.filterHzFromNorm(norm), hz, `norm ${norm}`);
    }
  });

  test("gainFromVel: velocity / 127 between the floor 0.15 and 1", () => {
    const cases = [
      [0, 0.15],
      [19, 0.15],
      [20, 20 / 127],
      [100, 100 / 127],
      [127, 1],
      [200, 1],
      // Not a number (a hand-edited project): played like a missing velocity.
      [NaN, 100 / 127],
      ["loud", 100 / 127],
      [undefined, 100 / 127],
    ];
    for (const [vel, level] of cases) {
      near(AudioEngine.gainFromVel(vel), level, `vel ${vel}`);
    }
  });
});

describe("encodeWav16", () => {
  const readAscii = (bytes, offset) => String.fromCharCode(...bytes.slice(offset, offset + 4));

  test("header fields for a stereo buffer", () => {
    const buf = fakeBuffer(2, 3, 44100);
    const bytes = AudioEngine.encodeWav16(buf);
    const view = new DataView(bytes.buffer);
    assert.ok(bytes instanceof Uint8Array);
    assert.equal(bytes.length, 44 + 12);
    assert.equal(readAscii(bytes, 0), "RIFF");
    assert.equal(view.getUint32(4, true), 36 + 12);
    assert.equal(readAscii(bytes, 8), "WAVE");
    assert.equal(readAscii(bytes, 12), "fmt ");
    assert.equal(view.getUint32(16, true), 16);
    assert.equal(view.getUint16(20, true), 1);
    assert.equal(view.getUint16(22, true), 2);
    assert.equal(view.getUint32(24, true), 44100);
    assert.equal(view.getUint32(28, true), 176400);
    assert.equal(view.getUint16(32, true), 4);
    assert.equal(view.getUint16(34, true), 16);
    assert.equal(readAscii(bytes, 36), "data");
    assert.equal(view.getUint32(40, true), 12);
  });

  test("clamps, scales negatives by 32768, truncates toward zero, NaN as 0", () => {
    const samples = [1.5, -2, 1, -1, 0.5, -0.5, 0.25, -0.25, NaN, 0, 1e-6, -1e-6];
    const expected = [32767, -32768, 32767, -32768, 16383, -16384, 8191, -8192, 0, 0, 0, 0];
    const buf = fakeBuffer(1, samples.length, 8000);
    buf.getChannelData(0).set(samples);
    const bytes = AudioEngine.encodeWav16(buf);
    const view = new DataView(bytes.buffer);
    const stored = samples.map((_, i) => view.getInt16(44 + i * 2, true));
    assert.deepEqual(stored, expected);
    assert.equal(view.getUint16(22, true), 1);
    assert.equal(view.getUint32(28, true), 16000);
  });

  test("interleaves frame by frame, channels in order", () => {
    const buf = fakeBuffer(3, 2, 22050);
    buf.getChannelData(0).set([0.1, 0.4]);
    buf.getChannelData(1).set([0.2, 0.5]);
    buf.getChannelData(2).set([0.3, 0.6]);
    const view = new DataView(AudioEngine.encodeWav16(buf).buffer);
    const stored = Array.from({ length: 6 }, (_, i) => view.getInt16(44 + i * 2, true));
    const expected = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6].map((s) => Math.trunc(Math.fround(s) * 32767));
    assert.deepEqual(stored, expected);
    assert.equal(view.getUint16(32, true), 6);
  });

  // The export hands both channels one array of samples.
  test("channels sharing one array each carry its samples", () => {
    const data = new Float32Array([0.5, -0.25, 1]);
    const buf = { numberOfChannels: 2, sampleRate: 44100, length: 3, getChannelData: () => data };
    const view = new DataView(AudioEngine.encodeWav16(buf).buffer);
    const stored = Array.from({ length: 6 }, (_, i) => view.getInt16(44 + i * 2, true));
    assert.deepEqual(stored, [16383, 16383, -8192, -8192, 32767, 32767]);
  });
});

// ---- Recipe table against the catalogue

describe("voice recipe table", () => {
  const recipes = AudioEngine.VOICE_RECIPES;
  const allLayers = [...recipes].flatMap(([id, r]) => r.layers.map((l) => ({ id, ...l })));

  test("exactly one recipe for every catalogue voice and none outside it", () => {
    const catalogue = SOUND_DEFS.map((d) => d.synth);
    assert.equal(catalogue.length, 91);
    assert.deepEqual([...recipes.keys()].sort(), [...catalogue].sort());
    for (const pad of DEFAULT_PADS) {
      assert.ok(recipes.has(pad.synth), pad.synth);
    }
  });

  test("every layer is a valid primitive call with at most four layers a voice", () => {
    const waves = new Set(["sine", "triangle", "square", "sawtooth"]);
    const filters = new Set(["highpass", "bandpass", "lowpass"]);
    for (const [id, recipe] of recipes) {
      assert.ok(recipe.layers.length >= 1 && recipe.layers.length <= 4, id);
    }
    for (const l of allLayers) {
      if (l.kind === "osc") {
        assert.ok(waves.has(l.wave), l.id);
        assert.ok(l.fromHz >= 26 && l.toHz >= 26, l.id);
      } else {
        assert.equal(l.kind, "noise", l.id);
        assert.ok(filters.has(l.filter), l.id);
        assert.ok(l.hz > 0, l.id);
      }
      assert.ok(l.duration > 0 && l.level > 0 && l.level <= 1, l.id);
    }
  });

  test("only the three known layers start late, by their offsets", () => {
    const late = allLayers.filter((l) => l.offset !== 0).map((l) => [l.id, l.offset]);
    assert.deepEqual(late, [
      ["electro:clap", 0.015],
      ["chiptune:coin", 0.065],
      ["perc:tambourine", 0.02],
    ]);
  });

  test("thirteen hi-hats, the six open hats ring with one noise layer", () => {
    const hats = [...recipes].filter(([, r]) => r.hat).map(([id]) => id);
    assert.deepEqual(hats.sort(), [
      "acoustic:closedHat",
      "acoustic:openHat",
      "chiptune:hat",
      "chiptune:openHat",
      "closedHat",
      "electro:closedHat",
      "electro:openHat",
      "hardrock:closedHat",
      "hardrock:openHat",
      "lofi:closedHat",
      "lofi:openHat",
      "openHat",
      "pedalHat",
    ]);
    for (const [id, r] of recipes) {
      assert.equal(r.hat === "rings", id.endsWith("openHat"), id);
      if (r.hat === "rings") {
        assert.deepEqual(
          r.layers.map((l) => l.kind),
          ["noise"],
          id,
        );
      }
    }
  });

  test("extremes and sweeps the sound depends on", () => {
    const byDuration = (kind) =>
      allLayers.filter((l) => l.kind === kind).sort((a, b) => a.duration - b.duration);
    const shortest = [...allLayers].sort((a, b) => a.duration - b.duration)[0];
    assert.deepEqual(
      [shortest.id, shortest.kind, shortest.duration],
      ["lofi:vinylPop", "noise", 0.02],
    );
    assert.deepEqual(
      [byDuration("osc").at(-1).id, byDuration("osc").at(-1).duration],
      ["subKick", 0.72],
    );
    assert.deepEqual(
      [byDuration("noise").at(-1).id, byDuration("noise").at(-1).duration],
      ["hardrock:crash", 0.78],
    );
    const rising = allLayers.filter((l) => l.kind === "osc" && l.toHz > l.fromHz);
    assert.deepEqual(
      rising.map((l) => [l.id, l.fromHz, l.toHz]),
      [["ind:riser", 180, 1450]],
    );
    const chord = recipes.get("hardrock:powerChord").layers;
    assert.deepEqual(
      chord
        .map((l) => [l.fromHz, l.toHz / l.fromHz])
        .map(([f, r]) => [f, Math.round(r * 1e6) / 1e6]),
      [
        [82.4, 0.995],
        [123.5, 0.995],
        [164.8, 0.995],
      ],
    );
    const longNoise = new Set(
      allLayers.filter((l) => l.kind === "noise" && l.duration > 0.4).map((l) => l.id),
    );
    assert.deepEqual([...longNoise].sort(), [
      "acoustic:crash",
      "acoustic:ride",
      "cymbal",
      "electro:cymbal",
      "hardrock:china",
      "hardrock:crash",
      "hardrock:openHat",
      "ride",
    ]);
  });
});

// ---- Voice primitives and dispatch on a fake clock

describe("voice dispatch", () => {
  test("kick at decay scale 2: pitch ramp at 65 %, level ramp, stop margin, time 0 is real", () => {
    const ctx = new FakeContext({ currentTime: 5 });
    trigger(ctx, "kick", { vel: 127, time: 0, dScale: 2 });
    const [osc] = layersOf(ctx);
    assert.equal(osc.wave, "sine");
    assertEvents(
      osc.freq,
      [
        ["set", 145, 0],
        ["exp", 34, 0.468],
      ],
      "pitch",
    );
    assertEvents(
      osc.gain,
      [
        ["set", 1, 0],
        ["exp", 0.001, 0.72],
      ],
      "level",
    );
    near(osc.start, 0);
    assert.equal(osc.stops.length, 1);
    near(osc.stops[0], 0.74, "stop");
    assert.equal(osc.dest, ctx.destination);
  });

  test("a missing time means the context's current time", () => {
    const ctx = new FakeContext({ currentTime: 2.5 });
    trigger(ctx, "kick", { dScale: 0.3 });
    const [osc] = layersOf(ctx);
    near(osc.start, 2.5);
    assertEvents(
      osc.gain,
      [
        ["set", 100 / 127, 2.5],
        ["exp", 0.001, 2.5 + 0.108],
      ],
      "level",
    );
  });

  test("noise layer: filter fixed at its frequency, handle with stop time", () => {
    const ctx = new FakeContext();
    const handle = AudioEngine.playNoiseOn(
      ctx,
      ctx.destination,
      "BUF",
      950,
      "highpass",
      0.18,
      127,
      0.8,
      1,
      0.5,
    );
    const [layer] = layersOf(ctx);
    assert.equal(layer.node.buffer, "BUF");
    assert.deepEqual(layer.filter, { type: "highpass", events: [["set", 950, 1]] });
    assertEvents(
      layer.gain,
      [
        ["set", 0.8, 1],
        ["exp", 0.001, 1.09],
      ],
      "level",
    );
    near(handle.stopTime, 1.11);
    assert.deepEqual(layer.stops, [handle.stopTime]);
    assert.equal(handle.src, layer.node);
    assert.equal(handle.gain.gain.events, layer.gain);
  });

  test("end frequencies below 20 Hz end the ramp at 20 Hz", () => {
    const ctx = new FakeContext();
    AudioEngine.playOscOn(ctx, ctx.destination, 100, 5, 1, "sine", 100, 1, 0, 1);
    assertEvents(
      layersOf(ctx)[0].freq,
      [
        ["set", 100, 0],
        ["exp", 20, 0.65],
      ],
      "pitch",
    );
  });

  const delayed = [
    // id, dScale, vel, [start offset, start level] for each layer
    [
      "electro:clap",
      1,
      127,
      [
        [0, 0.9],
        [0.015, 0.6],
      ],
    ],
    [
      "electro:clap",
      1,
      10,
      [
        [0, 0.135],
        [0.015, 0.09],
      ],
    ],
    [
      "chiptune:coin",
      0.3,
      127,
      [
        [0, 0.28],
        [0.065, 0.28],
      ],
    ],
    [
      "perc:tambourine",
      2,
      127,
      [
        [0, 0.55],
        [0.02, 0.4],
      ],
    ],
  ];
  for (const [id, dScale, vel, layers] of delayed) {
    test(`${id} at velocity ${vel}, decay ${dScale}: offsets unscaled, levels by velocity`, () => {
      const ctx = new FakeContext();
      trigger(ctx, id, { vel, time: 1, dScale });
      const made = layersOf(ctx);
      assert.equal(made.length, layers.length);
      made.forEach((layer, i) => {
        near(layer.start, 1 + layers[i][0], `${id} layer ${i} start`);
        near(layer.gain[0][1], layers[i][1], `${id} layer ${i} level`);
        near(layer.gain[0][2], 1 + layers[i][0]);
      });
    });
  }

  test("chords start every layer together", () => {
    const ctx = new FakeContext();
    trigger(ctx, "stab:g7", { time: 0.5 });
    const made = layersOf(ctx);
    assert.deepEqual(
      made.map((l) => [l.wave, l.freq[0][1], l.start]),
      [196.0, 246.9, 293.7, 349.2].map((hz) => ["sawtooth", hz, 0.5]),
    );
  });

  test("unknown or near-miss ids sound nothing and leave the ringing hat alone", () => {
    for (const id of [
      "Kick",
      "electro:cowbell",
      "",
      "toString",
      "__proto__",
      "constructor",
      null,
    ]) {
      const ctx = new FakeContext();
      const chokeMap = new Map();
      trigger(ctx, "openHat", { time: 0, chokeMap });
      const ringing = chokeMap.get("hat");
      const before = ctx.nodes.length;
      trigger(ctx, id, { time: 0.1, chokeMap });
      assert.equal(ctx.nodes.length, before, String(id));
      assert.equal(chokeMap.get("hat"), ringing);
      assert.deepEqual(
        ringing.gain.gain.events.map((e) => e[0]),
        ["set", "exp"],
      );
    }
  });
});

describe("hi-hat choke group", () => {
  test("an open hat rings; a closed hat of another kit cuts it at its own start", () => {
    const ctx = new FakeContext();
    const chokeMap = new Map();
    trigger(ctx, "electro:openHat", { time: 1, chokeMap });
    const open = chokeMap.get("hat");
    near(open.stopTime, 1.28);
    trigger(ctx, "hardrock:closedHat", { time: 1.1, chokeMap });
    assertEvents(
      open.gain.gain.events.slice(2),
      [
        ["hold", 1.1],
        ["target", 0.0001, 1.1, 0.004],
      ],
      "choke",
    );
    assert.deepEqual(open.src.stops.length, 2);
    near(open.src.stops[1], 1.13);
    assert.equal(chokeMap.has("hat"), false);
  });

  test("every open hat cuts the one before and rings in its place", () => {
    const ctx = new FakeContext();
    const chokeMap = new Map();
    trigger(ctx, "openHat", { time: 0, chokeMap });
    const first = chokeMap.get("hat");
    trigger(ctx, "lofi:openHat", { time: 0.2, chokeMap });
    assert.equal(first.gain.gain.events.at(-1)[0], "target");
    assert.notEqual(chokeMap.get("hat"), first);
    assert.equal(chokeMap.get("hat").stopTime, 0.2 + 0.24 + 0.02);
  });

  test("a pedal hat chokes but never rings, though its oscillator layer plays", () => {
    const ctx = new FakeContext();
    const chokeMap = new Map();
    trigger(ctx, "openHat", { time: 0, chokeMap });
    trigger(ctx, "pedalHat", { time: 0.1, chokeMap });
    assert.equal(chokeMap.size, 0);
    assert.deepEqual(
      layersOf(ctx).map((l) => l.kind),
      ["src", "src", "osc"],
    );
  });

  test("a hat after the open hat's stop time changes no automation, only clears it", () => {
    const ctx = new FakeContext();
    const chokeMap = new Map();
    trigger(ctx, "openHat", { time: 0, chokeMap });
    const open = chokeMap.get("hat");
    trigger(ctx, "closedHat", { time: open.stopTime, chokeMap });
    assert.equal(open.gain.gain.events.length, 2);
    assert.equal(open.src.stops.length, 1);
    assert.equal(chokeMap.size, 0);
  });

  test("without a map nothing is choked or registered", () => {
    const ctx = new FakeContext();
    trigger(ctx, "openHat", { time: 0 });
    trigger(ctx, "closedHat", { time: 0.1 });
    const [open] = layersOf(ctx);
    assert.equal(open.gain.length, 2);
    assert.doesNotThrow(() => AudioEngine.chokeVoice(null, "hat", 1));
  });

  test("a failing stop is swallowed and the entry still goes", () => {
    const chokeMap = new Map();
    const gain = { gain: new FakeParam(1) };
    const src = {
      stop() {
        throw new Error("InvalidStateError");
      },
    };
    chokeMap.set("hat", { src, gain, stopTime: 2 });
    assert.doesNotThrow(() => AudioEngine.chokeVoice(chokeMap, "hat", 1));
    assert.equal(chokeMap.size, 0);
  });

  test("engines without cancel-and-hold fall back to a plain cancel", () => {
    const chokeMap = new Map();
    const gain = { gain: new FakeParam(1) };
    gain.gain.cancelAndHoldAtTime = undefined;
    chokeMap.set("hat", { src: { stop() {} }, gain, stopTime: 2 });
    AudioEngine.chokeVoice(chokeMap, "hat", 1);
    assertEvents(
      gain.gain.events,
      [
        ["cancel", 1],
        ["target", 0.0001, 1, 0.004],
      ],
      "fallback",
    );
  });
});

// ---- The live context, master chain, meters and click

describe("live context", () => {
  let made;
  beforeEach(() => {
    made = [];
    globalThis.AudioContext = class extends FakeContext {
      constructor() {
        super({ sampleRate: 48000, currentTime: 3, state: "suspended" });
        made.push(this);
      }
    };
  });
  afterEach(() => {
    delete globalThis.AudioContext;
  });

  test("built once on demand, onReady once, a suspended context asked to resume", () => {
    let ready = 0;
    const engine = new AudioEngine({ onReady: () => ready++ });
    assert.equal(engine.ctx, null);
    assert.equal(made.length, 0);
    const ctx = engine.ensureAudio();
    assert.equal(engine.ensureAudio(), ctx);
    assert.equal(made.length, 1);
    assert.equal(ready, 1);
    assert.equal(ctx.resumes, 2);
    ctx.state = "running";
    engine.ensureAudio();
    assert.equal(ctx.resumes, 2);
  });

  test("master chain: filter → gain → output and meters; a meter-only chain alike; a floor", () => {
    const engine = new AudioEngine();
    engine.filterNorm = 0.5;
    engine.filterQ = 4;
    engine.masterVolume = 150;
    engine.ensureAudio();
    const { masterFilterNode: f, masterGainNode: g, analyserNode: a, ctx } = engine;
    const { meterFilterNode: mf, meterGainNode: mg } = engine;
    for (const [filter, gain] of [
      [f, g],
      [mf, mg],
    ]) {
      assert.equal(filter.type, "lowpass");
      assert.deepEqual(filter.frequency.events, [["set", 2000, 3]]);
      assert.deepEqual(filter.Q.events, [["set", 4, 3]]);
      assert.deepEqual(gain.gain.events, [["set", 1.5, 3]]);
      assert.deepEqual(filter.outputs, [gain]);
    }
    assert.deepEqual([g.outputs, mg.outputs, a.outputs], [[ctx.destination, a], [a], []]);
    // The output never falls silent, and the meters never see what keeps it so.
    const floors = ctx.nodes.filter((n) => n.kind === "constant");
    assert.equal(floors.length, 1);
    assert.deepEqual(floors[0].outputs, [ctx.destination]);
    assert.ok(floors[0].offset.value > 0 && floors[0].offset.value <= 1e-6);
    assert.deepEqual([floors[0].started, floors[0].startTime], [true, undefined]); // at once
    assert.deepEqual([a.fftSize, a.smoothingTimeConstant], [256, 0.65]);
    assert.equal(engine.analyserData.length, 128);
    assert.equal(engine.freqData.length, 128);
    assert.equal(engine.noiseBuffer.length, 38400);
    assert.equal(engine.noiseBuffer.sampleRate, 48000);
  });

  test("a hit's time: the clock read between its steps, less the hit's age", () => {
    const engine = new AudioEngine();
    const ctx = engine.ensureAudio();
    let pageMs = 0;
    mock.method(performance, "now", () => pageMs);
    try {
      // The context renders a 1024-frame period at once (21.3 ms); the page
      // reads it every 5 ms (frames, scheduler ticks), mostly between steps.
      const periodS = 1024 / 48000;
      const contextAt = (ms) => 3 + Math.floor(ms / 1000 / periodS) * periodS;
      for (; pageMs <= 300; pageMs += 5) {
        ctx.currentTime = contextAt(pageMs);
        engine.now();
      }
      pageMs = 340; // just before the next step: the reading is 20 ms stale
      ctx.currentTime = contextAt(pageMs);
      const trueNow = 3 + pageMs / 1000;
      assert.ok(trueNow - ctx.currentTime > 0.01, "the reading itself is stale");
      const hit = engine.hitTime(0.008);
      assert.ok(Math.abs(hit - (trueNow - 0.008)) < 0.004, `${hit} ≠ ${trueNow - 0.008}`);
    } finally {
      mock.restoreAll();
    }
  });

  test("glides do nothing before the context and target the fields after", () => {
    const engine = new AudioEngine();
    engine.applyMasterGain();
    engine.applyMasterFilter();
    assert.equal(engine.ctx, null);
    engine.ensureAudio();
    engine.masterVolume = 40;
    engine.filterNorm = 0.25;
    engine.filterQ = 12;
    engine.applyMasterGain();
    engine.applyMasterFilter();
    for (const [gain, filter] of [
      [engine.masterGainNode, engine.masterFilterNode],
      [engine.meterGainNode, engine.meterFilterNode],
    ]) {
      assert.deepEqual(gain.gain.events.at(-1), ["target", 0.4, 3, 0.015]);
      assert.deepEqual(filter.frequency.events.at(-1), ["target", 632, 3, 0.015]);
      assert.deepEqual(filter.Q.events.at(-1), ["target", 12, 3, 0.015]);
    }
  });

  test("triggerSynth plays into the master filter with the live decay scale and map", () => {
    const engine = new AudioEngine();
    engine.decayScale = 2;
    engine.triggerSynth("openHat", 127, 4);
    const [layer] = layersOf(engine.ctx);
    assert.equal(layer.dest, engine.masterFilterNode);
    assert.equal(layer.node.buffer, engine.noiseBuffer);
    assertEvents(
      layer.gain,
      [
        ["set", 0.55, 4],
        ["exp", 0.001, 4.56],
      ],
      "level",
    );
    assert.equal(engine.realtimeChokeMap.get("hat").src, layer.node);
  });

  test("meterSynth plays into the meter-only chain; its hats still cut the heard open hat", () => {
    const engine = new AudioEngine();
    engine.ensureAudio();
    engine.triggerSynth("openHat", 127, engine.ctx.currentTime);
    engine.meterSynth("kick", 127);
    assert.ok(engine.realtimeChokeMap.has("hat"), "a kick cuts nothing");
    engine.meterSynth("openHat", 127);
    const [heard, kick, metered] = layersOf(engine.ctx);
    assert.equal(heard.dest, engine.masterFilterNode);
    assert.deepEqual([kick.dest, metered.dest], [engine.meterFilterNode, engine.meterFilterNode]);
    assert.equal(engine.realtimeChokeMap.has("hat"), false, "the heard open hat was cut");
    assert.equal(heard.gain.at(-1)[0], "target");
    assert.equal(engine.meterChokeMap.get("hat").src, metered.node);
  });

  test("meters read zero before the context", () => {
    const engine = new AudioEngine();
    assert.equal(engine.getPeakLevel(), 0);
    assert.deepEqual(engine.getSpectrumBands(5), [0, 0, 0, 0, 0]);
    assert.equal(engine.getSpectrumBands().length, 12);
  });

  test("peak level: largest distance from 128 among the first 128 samples", () => {
    const engine = new AudioEngine();
    engine.ensureAudio();
    const data = engine.analyserData;
    const cases = [
      [[128, 128], 0],
      [[128, 0, 200], 1],
      [[255, 130], 127 / 128],
      [[...new Array(128).fill(128), 0], 0],
    ];
    for (const [bytes, peak] of cases) {
      engine.analyserNode.timeData = [...bytes, ...new Array(256).fill(128)];
      assert.equal(engine.getPeakLevel(), peak, JSON.stringify(bytes.slice(0, 3)));
    }
    assert.equal(engine.analyserData, data);
  });

  test("spectrum bands take the loudest bin of their range, skipping bin 0 and bins above 96", () => {
    const engine = new AudioEngine();
    engine.ensureAudio();
    const ranges = [
      [1, 2],
      [2, 5],
      [5, 9],
      [9, 15],
      [15, 22],
      [22, 30],
      [30, 38],
      [38, 48],
      [48, 59],
      [59, 70],
      [70, 82],
      [82, 96],
    ];
    // One loud bin at a time: exactly the bands whose range holds it light up.
    for (const bin of [0, 1, 2, 5, 40, 96, 97, 127]) {
      const bytes = new Array(128).fill(0);
      bytes[bin] = 255;
      engine.analyserNode.freqBytes = bytes;
      const expected = ranges.map(([lo, hi]) => (bin >= lo && bin <= hi ? 1 : 0));
      assert.deepEqual(engine.getSpectrumBands(), expected, `bin ${bin}`);
    }
    engine.analyserNode.freqBytes = Array.from({ length: 128 }, (_, i) => i);
    assert.deepEqual(
      engine.getSpectrumBands(),
      ranges.map(([, hi]) => hi / 255),
    );
  });

  test("metronome click levels, pitch and timing, into the master gain", () => {
    const cases = [
      [true, 100, 1100, 0.32],
      [false, 150, 760, 0.3],
      [true, 0, 1100, 0.0001],
    ];
    for (const [downbeat, clickVolume, hz, level] of cases) {
      const engine = new AudioEngine();
      engine.decayScale = 0.3;
      engine.clickVolume = clickVolume;
      engine.ensureAudio();
      engine.scheduleMetronomeClick(10, downbeat);
      const [click] = layersOf(engine.ctx);
      assert.equal(click.wave, "triangle");
      assertEvents(click.freq, [["set", hz, 10]], "pitch");
      assertEvents(
        click.gain,
        [
          ["set", level, 10],
          ["exp", 0.0001, 10.045],
        ],
        "level",
      );
      near(click.start, 10);
      near(click.stops[0], 10.05);
      assert.equal(click.dest, engine.masterGainNode);
    }
  });
});

// ---- Offline render with a fake offline context

describe("renderLoopToWavBytes", () => {
  const pads = [
    { id: "pad1", synth: "kick" },
    { id: "pad2", synth: "cowbell" },
    { id: "pad3", synth: "closedHat" },
    { id: "pad4", synth: "openHat" },
    { id: "pad5", synth: "clave" },
    { id: "pad6", synth: "snare" },
  ];
  const samples = (bytes) => new Int16Array(bytes.buffer, 44);

  // The engine asks an offline context once how it computes ramps; there is
  // none here, so it settles on Chromium's ways before any test counts contexts.
  beforeAll(async () => {
    const recordedEvents = [{ beatPos: 0, padId: "pad1" }];
    await new AudioEngine().renderLoopToWavBytes({ bpm: 120, bars: 1, pads, recordedEvents });
  });

  test("frame count and file size for the tempo and bar table", async () => {
    const cases = [
      [100, 2, 846764],
      [240, 1, 176444],
      [120, 4, 1411244],
      [40, 4, 4233644],
    ];
    const engine = new AudioEngine();
    for (const [bpm, bars, size] of cases) {
      const bytes = await engine.renderLoopToWavBytes({ bpm, bars, pads, recordedEvents: [] });
      assert.equal(bytes.length, size);
      assert.equal(new DataView(bytes.buffer).getUint32(4, true), size - 8);
      assert.ok(samples(bytes).every((s) => s === 0));
    }
  });

  test("every whole tempo rounds up from the exact loop length, never a frame more", () => {
    for (let bpm = 40; bpm <= 240; bpm++) {
      for (const bars of [1, 2, 4]) {
        // Exact ceil(44100 × bars × 240 / bpm) in integers.
        const num = 44100 * bars * 240;
        const exact = Math.floor(num / bpm) + (num % bpm === 0 ? 0 : 1);
        assert.equal(AudioEngine._loopFrameCount(bpm, bars), exact, `${bpm} BPM × ${bars}`);
      }
    }
  });

  test("the master level scales and the master filter darkens; live state untouched", async () => {
    const render = (voice, settings) => {
      const engine = Object.assign(new AudioEngine(), settings);
      const params = { bpm: 120, bars: 1, pads, recordedEvents: [{ beatPos: 0.5, padId: voice }] };
      return engine
        .renderLoopToWavBytes(params)
        .then((bytes) => ({ engine, heard: samples(bytes) }));
    };
    const peak = (x) => x.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    const full = await render("pad1", { masterVolume: 100 });
    const half = await render("pad1", { masterVolume: 50 });
    assert.ok(peak(full.heard) > 20000);
    assert.ok(full.heard.every((v, i) => Math.abs(v / 2 - half.heard[i]) <= 1));
    // A 2.5 kHz clave through the filter wide open, then at 200 Hz.
    const open = await render("pad5", { filterNorm: 1 });
    const closed = await render("pad5", { filterNorm: 0, filterQ: 0.8 });
    assert.ok(peak(closed.heard) < 0.1 * peak(open.heard));
    for (const { engine } of [full, half, open, closed]) {
      assert.equal(engine.ctx, null);
      assert.equal(engine.realtimeChokeMap.size, 0);
    }
  });

  test("hits in time order with the pad's current voice; outside the loop skipped", () => {
    const recordedEvents = [
      { beatPos: 2, padId: "pad1", synth: "cowbell", vel: 127 }, // pad1 now plays the kick
      { beatPos: 0, padId: "pad9", synth: "clave", vel: 90 }, // no such pad: its own voice
      { beatPos: 4, padId: "pad1", synth: "kick", vel: 127 }, // the loop's end
      { beatPos: -0.5, padId: "pad1", synth: "kick", vel: 127 },
      { beatPos: 1, padId: "pad2", synth: "kick" }, // no velocity: 100
      { beatPos: 3.5, padId: "pad1", synth: "kick", vel: 127 },
    ];
    const snapshot = JSON.stringify(recordedEvents);
    // A second pad with a taken id is never the one found.
    const withDuplicate = [...pads, { id: "pad1", synth: "clap" }];
    const hits = AudioEngine._loopHits(withDuplicate, recordedEvents, 0.5, 2);
    assert.equal(JSON.stringify(recordedEvents), snapshot);
    assert.deepEqual(hits, [
      { time: 0, synth: "clave", vel: 90 },
      { time: 0.5, synth: "cowbell", vel: 100 },
      { time: 1, synth: "kick", vel: 127 },
      { time: 1.75, synth: "kick", vel: 127 },
    ]);
  });

  test("an open hat is cut by the next hat as the live map cuts it, in list order", () => {
    const ringingLayers = new Set(
      [...AudioEngine.VOICE_RECIPES.values()]
        .filter((r) => r.hat === "rings")
        .map((r) => r.layers[0]),
    );
    const cases = [
      // hits [voice, time s] → each open hat's [cut time, stop time]
      [
        [
          ["electro:openHat", 1],
          ["hardrock:closedHat", 1.1],
        ],
        [[1.1, 1.13]],
      ],
      [
        [
          ["openHat", 0],
          ["lofi:openHat", 0.2],
        ],
        [
          [0.2, 0.23],
          [null, 0.46],
        ],
      ],
      // A pedal hat cuts but never rings, so the closed hat after it cuts nothing.
      [
        [
          ["openHat", 0],
          ["pedalHat", 0.1],
          ["closedHat", 0.2],
        ],
        [[0.1, 0.13]],
      ],
      // Past its stop an open hat is left alone.
      [
        [
          ["openHat", 0],
          ["closedHat", 0.31],
        ],
        [[null, 0.3]],
      ],
      // On one position the list order decides.
      [
        [
          ["openHat", 1],
          ["closedHat", 1],
        ],
        [[1, 1.03]],
      ],
      [
        [
          ["closedHat", 1],
          ["openHat", 1],
        ],
        [[null, 1.3]],
      ],
      // Unknown voices neither cut nor clear the ringing hat.
      [
        [
          ["openHat", 0],
          ["Kick", 0.1],
          ["toString", 0.1],
          ["closedHat", 0.2],
        ],
        [[0.2, 0.23]],
      ],
    ];
    for (const [hits, expected] of cases) {
      const plans = AudioEngine._planLayers(
        hits.map(([synth, time]) => ({ synth, time, vel: 100 })),
        1,
        44100,
      );
      const ringing = plans.filter((p) => ringingLayers.has(p.layer));
      assert.equal(ringing.length, expected.length, JSON.stringify(hits));
      ringing.forEach((plan, i) => {
        assert.equal(plan.chokeTime, expected[i][0], JSON.stringify(hits));
        near(plan.stopTime, expected[i][1], JSON.stringify(hits));
      });
    }
  });

  // An offline context for the engine-made oscillators that pauses like the real
  // one: pause points run in time order, and a render not resumed after a pause
  // never finishes.
  function installStemContext() {
    const log = { contexts: [], oscillators: [] };
    globalThis.OfflineAudioContext = class extends FakeContext {
      constructor(channels, length, sampleRate) {
        super({ sampleRate });
        Object.assign(this, { channels, length, pending: [], resumes: 0 });
        log.contexts.push(this);
      }
      createChannelMerger() {
        return new FakeNode(this, "merger");
      }
      createOscillator() {
        const node = super.createOscillator();
        node.createdAt = this.currentTime;
        node.connect = (dest, output, input) => {
          node.channel = input;
          return dest;
        };
        log.oscillators.push(node);
        return node;
      }
      suspend(when) {
        return { then: (onPause) => this.pending.push([when, onPause]) };
      }
      resume() {
        this.resumes++;
      }
      async startRendering() {
        for (const [when, onPause] of this.pending.sort((a, b) => a[0] - b[0])) {
          this.currentTime = when;
          const resumed = this.resumes;
          try {
            onPause();
          } catch {
            // As with a real promise: a throwing callback does not reach the render.
          }
          assert.equal(this.resumes, resumed + 1, `render left paused at ${when} s`);
        }
        const rendered = fakeBuffer(this.channels, this.length, this.sampleRate);
        this.channelOf = (data) =>
          Array.from({ length: this.channels }, (_, c) => rendered.getChannelData(c)).indexOf(data);
        return rendered;
      }
    };
    return log;
  }

  describe("engine-made oscillators", () => {
    afterEach(() => {
      delete globalThis.OfflineAudioContext;
    });

    // 80 snares a hair apart (each triangle sweep its own), six cowbells (two
    // steady squares for all) and kicks (sines, made here), one on a block's
    // first frame a little after its time.
    const recordedEvents = [
      ...Array.from({ length: 80 }, (_, i) => ({ beatPos: i * 0.1 + i / 977, padId: "pad6" })),
      ...Array.from({ length: 6 }, (_, i) => ({ beatPos: i * 1.3 + 0.01, padId: "pad2" })),
      { beatPos: 0.2, padId: "pad1" },
      { beatPos: (128 * 100 - 0.25) / 22050, padId: "pad1" },
    ];
    const params = { bpm: 120, bars: 4, pads, recordedEvents };

    test("one per distinct sweep start, on its block position and lead, in waves of 32", async () => {
      const log = installStemContext();
      const hits = AudioEngine._loopHits(pads, recordedEvents, 0.5, 8);
      const plans = AudioEngine._planLayers(hits, 1, 44100);
      await AudioEngine._renderStems(plans, 44100);
      const ctx = log.contexts.at(-1);
      assert.equal(ctx.channels, 32);
      assert.deepEqual(log.oscillators.map((o) => o.type).sort(), [
        "sine",
        "square",
        "square",
        ...new Array(80).fill("triangle"),
      ]);
      for (const plan of plans.filter((p) => p.stem)) {
        const { stem, layer } = plan;
        const steady = layer.fromHz === layer.toHz;
        const channel = ctx.channelOf(stem.data);
        const node = log.oscillators.find(
          (o) => o.channel === channel && Math.ceil(o.startTime * 44100) === stem.start,
        );
        const what = `${layer.wave} at frame ${plan.frame}`;
        assert.ok(node, what);
        // It sounds from a frame on the layer's block position, as late after
        // its time as the layer (a steady pitch sounds alike anywhere).
        assert.equal(stem.start % 128, steady ? 0 : plan.frame % 128, what);
        near(stem.start - node.startTime * 44100, steady ? 0 : plan.lead, what);
        assertEvents(
          node.frequency.events,
          [
            ["set", layer.fromHz, node.startTime],
            ["exp", Math.max(20, layer.toHz), node.startTime + 0.65 * plan.dur],
          ],
          what,
        );
        near(node.stops[0], node.startTime + plan.dur + 0.02, what);
        // It joins the render a block before the block it starts in.
        const blockStart = stem.start - (stem.start % 128);
        assert.equal(Math.round(node.createdAt * 44100), blockStart - 128, what);
      }
      // 83 oscillators in three waves, the later two added at pauses.
      assert.equal(ctx.pending.length, 2);
      assert.equal(ctx.resumes, 2);
    });

    test("a stem that fails mid-render still lets the render finish, then rejects", async () => {
      installStemContext();
      const failing = globalThis.OfflineAudioContext;
      globalThis.OfflineAudioContext = class extends failing {
        createOscillator() {
          if (this.currentTime > 0) {
            throw new RangeError("bad automation");
          }
          return super.createOscillator();
        }
      };
      await assert.rejects(new AudioEngine().renderLoopToWavBytes(params), /bad automation/);
    });
  });
});
