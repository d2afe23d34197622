// The export render's optional progress listener. The engine-made oscillators
// render in a fake offline context that pauses like the real one: pause points
// run in time order, a second pause at a taken time or one past the end is
// refused, and a render left paused never finishes. The noise is drawn from a
// seeded Math.random, so two renders of one loop are alike byte for byte.
import { afterEach, beforeEach, test } from "node:test";
import assert from "node:assert/strict";

import { AudioEngine } from "../../page/js/audio-engine.js";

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
    Object.assign(this, { channels, length, sampleRate, currentTime: 0, destination: {} });
    this.pending = new Map();
    this.resumed = 0;
    PausingContext.log.contexts.push(this);
  }
  createChannelMerger() {
    return { connect: (n) => n };
  }
  createOscillator() {
    const log = PausingContext.log;
    return {
      frequency: param(),
      connect: (n) => n,
      start: (t) => log.starts.push({ t, late: t < this.currentTime }),
      stop: () => {},
    };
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
    const channel = new Float32Array(this.length).fill(0.25);
    return {
      numberOfChannels: this.channels,
      sampleRate: this.sampleRate,
      length: this.length,
      getChannelData: () => channel,
    };
  }
}

beforeEach(() => {
  PausingContext.log = { contexts: [], refused: [], starts: [] };
  globalThis.OfflineAudioContext = PausingContext;
});
afterEach(() => {
  delete globalThis.OfflineAudioContext;
});

// Kicks are made here; snares bring a triangle sweep each from the context.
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

// The same loop from the same noise, with and without `onProgress`.
async function renderTwice(params, onProgress) {
  const random = Math.random;
  const seed = () => {
    let s = 11;
    Math.random = () => {
      s = (s * 16807) % 2147483647;
      return (s - 1) / 2147483646;
    };
  };
  try {
    seed();
    const plain = await new AudioEngine().renderLoopToWavBytes(params);
    seed();
    const heard = await new AudioEngine().renderLoopToWavBytes({ ...params, onProgress });
    return { plain, heard };
  } finally {
    Math.random = random;
  }
}

test("progress rises to 1 in steps; the listener changes nothing in the sound", async () => {
  const cases = [
    // bpm, bars, hits: from no hit to one in nearly every 64 blocks
    [40, 4, 0],
    [40, 4, 64],
    [100, 2, 40],
    [240, 1, 3],
  ];
  for (const [bpm, bars, count] of cases) {
    const name = `${bpm} BPM × ${bars}, ${count} hits`;
    const reports = [];
    const params = { bpm, bars, pads, recordedEvents: spread(count, bars * 4) };
    const { plain, heard } = await renderTwice(params, (f) => reports.push(f));
    assert.equal(heard.length, 44 + AudioEngine._loopFrameCount(bpm, bars) * 4, name);
    assert.deepEqual(heard, plain, name);
    assert.deepEqual(PausingContext.log.refused, [], name);
    assert.equal(PausingContext.log.starts.filter((s) => s.late).length, 0, name);
    assert.equal(reports.at(-1), 1, name);
    const during = reports.slice(0, -1);
    assert.ok(during.length >= 4 && during.length <= 25, `${name}: ${during.length} reports`);
    assert.ok(
      during.every((f, i) => f > 0 && f < 1 && (i === 0 || f > during[i - 1])),
      `${name}: ${during}`,
    );
  }
});

test("a throwing listener neither stops the render nor changes it", async () => {
  const errors = [];
  const consoleError = console.error;
  console.error = (...args) => errors.push(args);
  try {
    const params = { bpm: 40, bars: 4, pads, recordedEvents: spread(32, 16) };
    const { plain, heard } = await renderTwice(params, () => {
      throw new Error("listener broke");
    });
    assert.deepEqual(heard, plain);
    assert.ok(
      plain.some((b, i) => i >= 44 && b !== 0),
      "silent render",
    );
    assert.ok(errors.length > 0);
  } finally {
    console.error = consoleError;
  }
});
