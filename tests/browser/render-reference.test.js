// The export's sound, held to references in headless Chromium:
//   1. a short loop (several voices and velocities, a choked open hat, hits a
//      hair off a whole frame and on a block's first frame) under two master
//      settings, against WAV files rendered by the export as it was when every
//      hit was played as live nodes in an offline context
//      (fixtures/render-reference-*.wav, mono 16-bit, made in Chromium: WebKit
//      may differ in the last bits);
//   2. every voice's export against the same hits played by the live voice's
//      own nodes in an offline context, rendered in the same run.
// Each check is the difference's energy over the reference's: at most -60 dB.
// The noise buffer is drawn from a seeded Math.random, so both sides hear the
// same noise. To bless a deliberate change of sound, rewrite the files with
//   VEKKO_WRITE_RENDER_REFERENCE=1 node --test tests/browser/render-reference.test.js
import { before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import { openPage, useBrowser } from "./harness.js";

const FIXTURES = new URL("./fixtures/", import.meta.url);
const MAX_DIFFERENCE_DB = -60;
const TIMEOUT = { timeout: 120000 };
const env = useBrowser();
let page;

before(async () => {
  await env.ready;
  ({ page } = await openPage(env.browser, env.url, { pagePath: "/__blank.html", bridge: false }));
});

// 240 BPM, one bar: a second of sound. At 44.1 kHz a beat is 11025 frames, so
// beats 0.28 and 2.76 land a hair after and before whole frames (3087, 30429),
// and the clave starts on the first frame of a block a little after its time.
const LOOP = {
  bpm: 240,
  bars: 1,
  pads: [
    ["kick", "kick"],
    ["snare", "snare"],
    ["closed", "closedHat"],
    ["open", "openHat"],
    ["pedal", "pedalHat"],
    ["clap", "clap"],
    ["tom", "tomLow"],
    ["bell", "cowbell"],
    ["zap", "electro:zap"],
    ["clave", "clave"],
    ["chord", "stab:cm"],
  ].map(([id, synth]) => ({ id, synth })),
  recordedEvents: [
    [0, "kick", 127],
    [0.28, "closed", 40],
    [0.5, "open", 110],
    [0.62, "closed", 90],
    [1, "snare", 100],
    [(12800 - 0.4) / 11025, "clave", 80],
    [1.5, "clap", 75],
    [2, "kick", 70],
    [2.5, "open", 127],
    [2.55, "pedal", 60],
    [2.76, "bell", 90],
    [3.013, "snare", 45],
    [3.3, "tom", 115],
    [3.6, "zap", 100],
    [3.75, "chord", 64],
  ].map(([beatPos, padId, vel]) => ({ beatPos, padId, vel })),
};
const SETTINGS = {
  open: { filterNorm: 1, filterQ: 0.8, masterVolume: 85, decayScale: 1 },
  dark: { filterNorm: 0.35, filterQ: 6, masterVolume: 100, decayScale: 1.6 },
};
const SEED = 20240611;

// ---- Page side (self-contained functions for page.evaluate)

// Renders `loops` ({ settings, params }) with the export and answers each
// render's left channel as 16-bit samples. With `windowFrames`, renders them with
// every hit as the live voice's nodes in an offline context too, and answers,
// window by window, the difference's energy over the nodes' (dB).
async function renderInPage({ loops, seed, windowFrames = 0 }) {
  const { AudioEngine } = await import("./js/audio-engine.js");
  async function renderByNodes(engine, { bpm, bars, pads, recordedEvents }) {
    const secondsPerBeat = 60 / bpm;
    const frames = AudioEngine._loopFrameCount(bpm, bars);
    const ctx = new OfflineAudioContext(2, frames, 44100);
    const filter = ctx.createBiquadFilter();
    filter.type = "lowpass";
    filter.frequency.setValueAtTime(AudioEngine.filterHzFromNorm(engine.filterNorm), 0);
    filter.Q.setValueAtTime(engine.filterQ, 0);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(engine.masterVolume / 100, 0);
    filter.connect(gain);
    gain.connect(ctx.destination);
    const loopSeconds = bars * 4 * secondsPerBeat;
    const hits = AudioEngine._loopHits(pads, recordedEvents, secondsPerBeat, loopSeconds);
    const noise = AudioEngine.createNoiseBuffer(ctx);
    const chokeMap = new Map();
    for (const { synth, vel, time } of hits) {
      AudioEngine.triggerSynthOn(ctx, filter, noise, synth, vel, time, engine.decayScale, chokeMap);
    }
    return AudioEngine.encodeWav16(await ctx.startRendering());
  }
  const random = Math.random;
  const render = async ({ settings, params }, byNodes) => {
    let state = seed;
    Math.random = () => {
      state = (state * 16807) % 2147483647;
      return (state - 1) / 2147483646;
    };
    try {
      const engine = Object.assign(new AudioEngine(), settings);
      const bytes = byNodes
        ? await renderByNodes(engine, params)
        : await engine.renderLoopToWavBytes(params);
      const stereo = new Int16Array(bytes.buffer, 44);
      return Int16Array.from({ length: stereo.length / 2 }, (_, i) => stereo[2 * i]);
    } finally {
      Math.random = random;
    }
  };
  const answers = [];
  for (const loop of loops) {
    const heard = await render(loop, false);
    if (!windowFrames) {
      answers.push(Array.from(heard));
      continue;
    }
    const reference = await render(loop, true);
    const windows = [];
    for (let from = 0; from < reference.length; from += windowFrames) {
      let energy = 0;
      let difference = 0;
      for (let i = from; i < Math.min(reference.length, from + windowFrames); i++) {
        energy += reference[i] ** 2;
        difference += (reference[i] - heard[i]) ** 2;
      }
      windows.push(10 * Math.log10(difference / energy));
    }
    answers.push(windows);
  }
  return answers;
}

// ---- Node side

function differenceDb(reference, heard) {
  assert.equal(heard.length, reference.length, "length");
  let energy = 0;
  let difference = 0;
  for (let i = 0; i < reference.length; i++) {
    energy += reference[i] ** 2;
    difference += (reference[i] - heard[i]) ** 2;
  }
  assert.ok(energy > 0, "the reference is silent");
  return 10 * Math.log10(difference / energy);
}

// Mono 16-bit PCM at 44.1 kHz: a 44-byte header, then the samples.
function monoWav(samples) {
  const bytes = Buffer.alloc(44 + samples.length * 2);
  bytes.write("RIFF", 0, "latin1");
  bytes.writeUInt32LE(36 + samples.length * 2, 4);
  bytes.write("WAVEfmt ", 8, "latin1");
  bytes.writeUInt32LE(16, 16); // format chunk size
  bytes.writeUInt16LE(1, 20); // PCM
  bytes.writeUInt16LE(1, 22); // channels
  bytes.writeUInt32LE(44100, 24); // frames a second
  bytes.writeUInt32LE(88200, 28); // bytes a second
  bytes.writeUInt16LE(2, 32); // bytes a frame
  bytes.writeUInt16LE(16, 34); // bits a sample
  bytes.write("data", 36, "latin1");
  bytes.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((sample, i) => bytes.writeInt16LE(sample, 44 + i * 2));
  return bytes;
}

function wavSamples(bytes) {
  assert.equal(bytes.toString("latin1", 36, 40), "data");
  return Array.from({ length: bytes.readUInt32LE(40) / 2 }, (_, i) =>
    bytes.readInt16LE(44 + i * 2),
  );
}

test(
  "the reference loop sounds as the files, with the filter open and closed",
  TIMEOUT,
  async (t) => {
    const names = Object.keys(SETTINGS);
    const loops = names.map((name) => ({ settings: SETTINGS[name], params: LOOP }));
    const heard = await page.evaluate(renderInPage, { loops, seed: SEED });
    for (const [i, name] of names.entries()) {
      const file = new URL(`render-reference-${name}.wav`, FIXTURES);
      if (process.env.VEKKO_WRITE_RENDER_REFERENCE) {
        await writeFile(file, monoWav(heard[i]));
      }
      const reference = wavSamples(await readFile(file));
      const db = differenceDb(reference, heard[i]);
      t.diagnostic(`${name}: ${db.toFixed(1)} dB`);
      assert.ok(db <= MAX_DIFFERENCE_DB, `${name}: ${db.toFixed(1)} dB from the reference`);
    }
  },
);

test("every voice's export sounds as its live voice's nodes", TIMEOUT, async (t) => {
  const ids = await page.evaluate(async () => {
    const { AudioEngine } = await import("./js/audio-engine.js");
    return [...AudioEngine.VOICE_RECIPES.keys()];
  });
  // Loops of 24 s (40 BPM, 4 bars), a voice a beat of 1.5 s with three hits: on
  // frame 12348 of its beat (a hair after it for the first voice), on the first
  // frame of a block a little after its time, and between; decays across the
  // knob's range.
  const beatFrames = 66150;
  const onBlock = (i) => (128 * Math.ceil((i * beatFrames + 3840) / 128) - 0.6) / beatFrames;
  const loops = [];
  for (let first = 0; first < ids.length; first += 16) {
    const voices = ids.slice(first, first + 16);
    loops.push({
      voices,
      settings: { decayScale: 0.3 + (first % 18) / 10 },
      params: {
        bpm: 40,
        bars: 4,
        pads: voices.map((synth, i) => ({ id: `p${i}`, synth })),
        recordedEvents: voices.flatMap((id, i) =>
          [i + 0.28 / 1.5, i + 0.37 + i / 50, onBlock(i)].map((beatPos, k) => ({
            beatPos,
            padId: `p${i}`,
            vel: 40 + ((first + i + k * 29) % 88),
          })),
        ),
      },
    });
  }
  const windows = await page.evaluate(renderInPage, {
    loops,
    seed: SEED,
    windowFrames: beatFrames,
  });
  const worst = Math.max(...windows.flat().filter(Number.isFinite));
  t.diagnostic(`loudest difference: ${worst.toFixed(1)} dB`);
  const loud = loops.flatMap(({ voices }, l) =>
    voices
      .map((id, i) => `${id}: ${windows[l][i].toFixed(1)} dB`)
      .filter((_, i) => !(windows[l][i] <= MAX_DIFFERENCE_DB)),
  );
  assert.deepEqual(loud, []);
});
