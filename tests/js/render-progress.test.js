// The export render's optional progress listener, against a fake offline
// context that pauses like the real one: pause points run in time order, a
// second pause at a taken time or one past the end is refused, and a render
// left paused never finishes.
import { afterEach, beforeEach, test } from "node:test";
import assert from "node:assert/strict";

import { AudioEngine } from "../../page/js/audio-engine.js";

const RATE = 44100;

function param() {
  const noop = () => {};
  return {
    value: 0,
    setValueAtTime: noop,
    exponentialRampToValueAtTime: noop,
    setTargetAtTime: noop,
    cancelScheduledValues: noop,
    cancelAndHoldAtTime: noop,
  };
}

class PausingContext {
  static log;

  constructor(channels, length, sampleRate) {
    Object.assign(this, { length, sampleRate, currentTime: 0, destination: {} });
    this.pending = new Map();
    this.resumed = 0;
    this.starts = [];
    PausingContext.log.contexts.push(this);
  }
  _node(extra = {}) {
    return {
      connect: (n) => n,
      start: (t) => this.starts.push({ t, late: t < this.currentTime }),
      stop: () => {},
      ...extra,
    };
  }
  createBiquadFilter() {
    return this._node({ frequency: param(), Q: param() });
  }
  createGain() {
    return this._node({ gain: param() });
  }
  createOscillator() {
    return this._node({ frequency: param() });
  }
  createBufferSource() {
    return this._node();
  }
  createBuffer(channels, length) {
    const data = new Float32Array(length);
    return { length, getChannelData: () => data };
  }
  suspend(when) {
    const log = PausingContext.log;
    if (this.pending.has(when) || when * this.sampleRate >= this.length) {
      log.refused.push(when);
      return Promise.reject(new DOMException("refused", "InvalidStateError"));
    }
    return new Promise((resolve) => this.pending.set(when, resolve));
  }
  resume() {
    this.resumed++;
    return Promise.resolve();
  }
  async startRendering() {
    const times = [...this.pending.keys()].sort((a, b) => a - b);
    for (const when of times) {
      this.currentTime = when;
      const resumedBefore = this.resumed;
      this.pending.get(when)();
      // Let the page's pause handler run, as the real render waits for it.
      await new Promise((resolve) => setImmediate(resolve));
      assert.equal(this.resumed, resumedBefore + 1, `left paused at ${when} s`);
    }
    const channel = new Float32Array(this.length);
    return {
      numberOfChannels: 2,
      sampleRate: RATE,
      length: this.length,
      getChannelData: () => channel,
    };
  }
}

beforeEach(() => {
  PausingContext.log = { contexts: [], refused: [] };
  globalThis.OfflineAudioContext = PausingContext;
});
afterEach(() => {
  delete globalThis.OfflineAudioContext;
});

const pads = [
  { id: "pad1", synth: "kick" },
  { id: "pad2", synth: "snare" },
];
const spread = (count, beats) =>
  Array.from({ length: count }, (_, i) => ({
    beatPos: (i * beats) / count,
    padId: i % 2 ? "pad1" : "pad2",
    vel: 100,
  }));

test("progress rises to 1 while every hit still starts on time", async () => {
  const cases = [
    // bpm, bars, events: from no hit to a hit in nearly every chunk
    [40, 4, 0],
    [40, 4, 64],
    [100, 2, 40],
    [240, 1, 3],
  ];
  for (const [bpm, bars, count] of cases) {
    const name = `${bpm} BPM × ${bars}, ${count} hits`;
    const reports = [];
    const engine = new AudioEngine();
    const bytes = await engine.renderLoopToWavBytes({
      bpm,
      bars,
      pads,
      recordedEvents: spread(count, bars * 4),
      onProgress: (f) => reports.push(f),
    });
    const ctx = PausingContext.log.contexts.at(-1);
    assert.equal(bytes.length, 44 + ctx.length * 4, name);
    assert.deepEqual(PausingContext.log.refused, [], name);
    assert.equal(ctx.starts.filter((s) => s.late).length, 0, name);
    assert.equal(reports.at(-1), 1, name);
    const during = reports.slice(0, -1);
    assert.ok(during.length >= 4 && during.length <= 25, `${name}: ${during.length} reports`);
    assert.ok(
      during.every((f, i) => f > 0 && f < 1 && (i === 0 || f > during[i - 1])),
      `${name}: ${during}`,
    );
  }
});

test("without a listener the render pauses only where hits start", async () => {
  const engine = new AudioEngine();
  const params = { bpm: 40, bars: 4, pads, recordedEvents: [] };
  await engine.renderLoopToWavBytes(params);
  assert.equal(PausingContext.log.contexts[0].resumed, 0);
  await engine.renderLoopToWavBytes({ ...params, onProgress: () => {} });
  assert.ok(PausingContext.log.contexts[1].resumed > 0);
});

test("a throwing listener neither stops the render nor loses a hit", async () => {
  const engine = new AudioEngine();
  const errors = [];
  const consoleError = console.error;
  console.error = (...args) => errors.push(args);
  try {
    const bytes = await engine.renderLoopToWavBytes({
      bpm: 40,
      bars: 4,
      pads: [{ id: "pad1", synth: "kick" }],
      recordedEvents: spread(32, 16).map((ev) => ({ ...ev, padId: "pad1" })),
      onProgress: () => {
        throw new Error("listener broke");
      },
    });
    const ctx = PausingContext.log.contexts[0];
    assert.equal(bytes.length, 44 + ctx.length * 4);
    assert.equal(ctx.starts.length, 32);
    assert.ok(errors.length > 0);
  } finally {
    console.error = consoleError;
  }
});
