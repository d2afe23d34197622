import { test, describe, beforeEach, afterEach } from "node:test";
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

  test("master chain: filter → gain → analyser → output with the current settings", () => {
    const engine = new AudioEngine();
    engine.filterNorm = 0.5;
    engine.filterQ = 4;
    engine.masterVolume = 150;
    engine.ensureAudio();
    const { masterFilterNode: f, masterGainNode: g, analyserNode: a, ctx } = engine;
    assert.equal(f.type, "lowpass");
    assert.deepEqual(f.frequency.events, [["set", 2000, 3]]);
    assert.deepEqual(f.Q.events, [["set", 4, 3]]);
    assert.deepEqual(g.gain.events, [["set", 1.5, 3]]);
    assert.deepEqual([f.outputs, g.outputs, a.outputs], [[g], [a], [ctx.destination]]);
    assert.deepEqual([a.fftSize, a.smoothingTimeConstant], [256, 0.65]);
    assert.equal(engine.analyserData.length, 128);
    assert.equal(engine.freqData.length, 128);
    assert.equal(engine.noiseBuffer.length, 38400);
    assert.equal(engine.noiseBuffer.sampleRate, 48000);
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
    assert.deepEqual(engine.masterGainNode.gain.events.at(-1), ["target", 0.4, 3, 0.015]);
    assert.deepEqual(engine.masterFilterNode.frequency.events.at(-1), ["target", 632, 3, 0.015]);
    assert.deepEqual(engine.masterFilterNode.Q.events.at(-1), ["target", 12, 3, 0.015]);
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
  let contexts;
  beforeEach(() => {
    contexts = [];
    globalThis.OfflineAudioContext = class extends FakeContext {
      constructor(channels, length, sampleRate) {
        super({ sampleRate });
        this.args = [channels, length, sampleRate];
        contexts.push(this);
      }
      async startRendering() {
        return fakeBuffer(this.args[0], this.args[1], this.args[2]);
      }
    };
  });
  afterEach(() => {
    delete globalThis.OfflineAudioContext;
  });

  const pads = [
    { id: "pad1", synth: "kick" },
    { id: "pad2", synth: "cowbell" },
    { id: "pad3", synth: "closedHat" },
    { id: "pad4", synth: "openHat" },
  ];

  test("frame count and file size for the tempo and bar table", async () => {
    const cases = [
      [100, 2, 211680, 846764],
      [240, 1, 44100, 176444],
      [120, 4, 352800, 1411244],
      [40, 4, 1058400, 4233644],
    ];
    const engine = new AudioEngine();
    for (const [bpm, bars, frames, size] of cases) {
      const bytes = await engine.renderLoopToWavBytes({ bpm, bars, pads, recordedEvents: [] });
      assert.deepEqual(contexts.at(-1).args, [2, frames, 44100]);
      assert.equal(bytes.length, size);
      assert.equal(new DataView(bytes.buffer).getUint32(4, true), size - 8);
    }
  });

  test("every whole tempo rounds up from the exact loop length, never a frame more", async () => {
    const engine = new AudioEngine();
    for (let bpm = 40; bpm <= 240; bpm++) {
      for (const bars of [1, 2, 4]) {
        // Exact ceil(44100 × bars × 240 / bpm) in integers.
        const num = 44100 * bars * 240;
        const exact = Math.floor(num / bpm) + (num % bpm === 0 ? 0 : 1);
        globalThis.OfflineAudioContext.prototype.startRendering = async () =>
          fakeBuffer(0, 0, 44100);
        await engine.renderLoopToWavBytes({ bpm, bars, pads: [], recordedEvents: [] });
        assert.equal(contexts.at(-1).args[1], exact, `${bpm} BPM × ${bars}`);
      }
    }
  });

  test("master chain from the engine's settings, fixed at time 0; live state untouched", async () => {
    const engine = new AudioEngine();
    Object.assign(engine, { filterNorm: 0.75, filterQ: 3, masterVolume: 60 });
    await engine.renderLoopToWavBytes({ bpm: 120, bars: 1, pads, recordedEvents: [] });
    const ctx = contexts[0];
    const [filter, gain] = ctx.nodes;
    assert.equal(filter.type, "lowpass");
    assert.deepEqual(filter.frequency.events, [["set", 6325, 0]]);
    assert.deepEqual(filter.Q.events, [["set", 3, 0]]);
    assert.deepEqual(gain.gain.events, [["set", 0.6, 0]]);
    assert.deepEqual([filter.outputs, gain.outputs], [[gain], [ctx.destination]]);
    assert.equal(ctx.nodes.length, 2);
    assert.equal(engine.ctx, null);
    assert.equal(engine.realtimeChokeMap.size, 0);
  });

  test("hits in time order with the pad's current voice; outside the loop skipped", async () => {
    const engine = new AudioEngine();
    engine.decayScale = 0.5;
    const recordedEvents = [
      { beatPos: 2, padId: "pad1", synth: "cowbell", vel: 127 }, // pad1 now plays the kick
      { beatPos: 0, padId: "pad9", synth: "clave", vel: 127 }, // no such pad: its own voice
      { beatPos: 4, padId: "pad1", synth: "kick", vel: 127 }, // the loop's end
      { beatPos: -0.5, padId: "pad1", synth: "kick", vel: 127 },
      { beatPos: 1, padId: "pad2", synth: "kick" }, // no velocity: 100
      { beatPos: 3.5, padId: "pad1", synth: "kick", vel: 127 },
    ];
    const snapshot = JSON.stringify(recordedEvents);
    // A second pad with a taken id is never the one found.
    const withDuplicate = [...pads, { id: "pad1", synth: "clap" }];
    await engine.renderLoopToWavBytes({ bpm: 120, bars: 1, pads: withDuplicate, recordedEvents });
    assert.equal(JSON.stringify(recordedEvents), snapshot);
    const made = layersOf(contexts[0]);
    assert.deepEqual(
      made.map((l) => [l.freq[0][1], l.start]),
      [
        [2520, 0],
        [540, 0.5],
        [800, 0.5],
        [145, 1],
        [145, 1.75],
      ],
    );
    near(made[1].gain[0][1], (100 / 127) * 0.25, "missing velocity");
    near(made[3].gain[1][2], 1 + 0.36 * 0.5, "decay scale");
    assert.ok(made.every((l) => l.dest === contexts[0].nodes[0]));
  });

  test("hits on one position keep list order, so the choke sees them as listed", async () => {
    const engine = new AudioEngine();
    const render = async (order) => {
      await engine.renderLoopToWavBytes({
        bpm: 120,
        bars: 1,
        pads,
        recordedEvents: order.map((padId) => ({ beatPos: 1, padId, vel: 100 })),
      });
      const open = layersOf(contexts.at(-1)).find((l) => l.filter?.events[0][1] === 6200);
      return open.gain.map((e) => e[0]);
    };
    assert.deepEqual(await render(["pad4", "pad3"]), ["set", "exp", "hold", "target"]);
    assert.deepEqual(await render(["pad3", "pad4"]), ["set", "exp"]);
  });

  // A fake that pauses like the real one: pause points run in time order, and a
  // render that is not resumed after a pause never finishes.
  function installPausingContext() {
    const log = { lateHits: [], pauses: 0, resumes: 0 };
    const OfflineFake = globalThis.OfflineAudioContext;
    globalThis.OfflineAudioContext = class extends OfflineFake {
      pending = [];
      suspend(when) {
        log.pauses++;
        return { then: (onPause) => this.pending.push([when, onPause]) };
      }
      resume() {
        log.resumes++;
      }
      async startRendering() {
        for (const [when, onPause] of this.pending.sort((a, b) => a[0] - b[0])) {
          this.currentTime = when;
          const before = this.nodes.length;
          const resumed = log.resumes;
          try {
            onPause();
          } catch {
            // As with a real promise: a throwing callback does not reach the render.
          }
          assert.equal(log.resumes, resumed + 1, `render left paused at ${when} s`);
          for (const node of this.nodes.slice(before)) {
            if (node.startTime !== undefined && node.startTime < this.currentTime) {
              log.lateHits.push(node.startTime);
            }
          }
        }
        return fakeBuffer(2, this.args[1], 44100);
      }
    };
    return log;
  }

  const spreadEvents = (count) =>
    Array.from({ length: count }, (_, i) => ({
      beatPos: (i * 16) / count + (i % 3) * 0.01,
      padId: i % 2 ? "pad1" : "pad4",
      vel: 100,
    }));

  test("paused renders add each hit before the render reaches it", async () => {
    const log = installPausingContext();
    const engine = new AudioEngine();
    await engine.renderLoopToWavBytes({ bpm: 40, bars: 4, pads, recordedEvents: spreadEvents(64) });
    const made = layersOf(contexts.at(-1));
    assert.equal(made.length, 64);
    assert.deepEqual(log.lateHits, []);
    assert.ok(log.pauses > 10 && log.pauses < 64, `${log.pauses} pauses`);
    const starts = made.map((l) => l.start);
    assert.deepEqual(
      starts,
      [...starts].sort((a, b) => a - b),
    );
  });

  test("a hit that fails mid-render still lets the render finish, then rejects", async () => {
    installPausingContext();
    const createGain = FakeContext.prototype.createGain;
    const failing = class extends globalThis.OfflineAudioContext {
      createGain() {
        if (this.currentTime > 10) {
          throw new RangeError("bad automation");
        }
        return createGain.call(this);
      }
    };
    globalThis.OfflineAudioContext = failing;
    const engine = new AudioEngine();
    const params = { bpm: 40, bars: 4, pads, recordedEvents: spreadEvents(32) };
    await assert.rejects(engine.renderLoopToWavBytes(params), /bad automation/);
  });
});
