// Page side of the export benchmark. The function is self-contained (it imports
// the engine by URL and closes over nothing) so any driver can run it in a web
// view: Playwright's page.evaluate(fn, args), or `(${fn})(${JSON.stringify(args)})`
// as script text. It resolves to plain JSON figures.
//
// Each loop is rendered by the engine's export and, as the reference measured in
// the same run, by the previous export kept here: every hit as live nodes in an
// offline context that pauses every 64 blocks to add the next stretch's hits.
// The two take turns, and each pair draws the same noise, so the difference
// between their sounds is printed too (difference energy over the reference's).
export async function renderBenchInPage({
  moduleUrl = "/js/audio-engine.js",
  eventCounts = [256, 1024, 4096],
  bpm = 40,
  bars = 4,
  runs = 3,
} = {}) {
  const { AudioEngine } = await import(moduleUrl);
  const { LoopMixer } = await import(moduleUrl.replace("audio-engine.js", "loop-mixer.js"));
  const voices = [
    "kick",
    "snare",
    "closedHat",
    "subKick",
    "clap",
    "rim",
    "pedalHat",
    "clave",
    "tomLow",
    "tomMid",
    "tomHigh",
    "openHat",
    "cymbal",
    "ride",
    "cowbell",
    "shaker",
  ];
  const pads = voices.map((synth, i) => ({ id: `pad${i + 1}`, synth, label: synth, note: 36 + i }));
  const beats = bars * 4;
  const loopSeconds = (beats * 60) / bpm;

  async function renderByNodes(engine, params) {
    const chunkFrames = 128 * 64;
    const secondsPerBeat = 60 / params.bpm;
    const frames = AudioEngine._loopFrameCount(params.bpm, params.bars);
    const ctx = new OfflineAudioContext(2, frames, 44100);
    const filter = ctx.createBiquadFilter();
    filter.type = "lowpass";
    filter.frequency.setValueAtTime(AudioEngine.filterHzFromNorm(engine.filterNorm), 0);
    filter.Q.setValueAtTime(engine.filterQ, 0);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(engine.masterVolume / 100, 0);
    filter.connect(gain);
    gain.connect(ctx.destination);
    const loop = params.bars * 4 * secondsPerBeat;
    const hits = AudioEngine._loopHits(params.pads, params.recordedEvents, secondsPerBeat, loop);
    const noise = AudioEngine.createNoiseBuffer(ctx);
    const chokeMap = new Map();
    const chunkOf = (hit) => Math.floor((hit.time * 44100) / chunkFrames);
    let next = 0;
    const playChunk = (chunk) => {
      while (next < hits.length && chunkOf(hits[next]) <= chunk) {
        const { synth, vel, time } = hits[next++];
        const dScale = engine.decayScale;
        AudioEngine.triggerSynthOn(ctx, filter, noise, synth, vel, time, dScale, chokeMap);
      }
    };
    playChunk(0);
    for (const chunk of new Set(hits.map(chunkOf))) {
      if (chunk > 0) {
        ctx.suspend((chunk * chunkFrames) / 44100).then(() => {
          playChunk(chunk);
          ctx.resume();
        });
      }
    }
    const rendered = await ctx.startRendering();
    return AudioEngine.encodeWav16(rendered);
  }

  // Time spent in the export's stages, measured by wrapping its own steps: the
  // engine's stems and master pass, and the mix, which LoopMixer does.
  const stage = {};
  const steps = [
    [AudioEngine, "_renderStems"],
    [LoopMixer, "mix"],
    [AudioEngine, "_masterWav"],
  ];
  const originals = steps.map(([owner, name]) => [owner, name, owner[name]]);
  for (const [owner, name, original] of originals) {
    owner[name] = function timed(...args) {
      const t0 = performance.now();
      const settle = (value) => {
        stage[name] = (stage[name] ?? 0) + performance.now() - t0;
        return value;
      };
      const result = original.apply(this, args);
      return result instanceof Promise ? result.then(settle) : settle(result);
    };
  }

  // The same noise for both renders of a pair, so only the algorithm differs.
  const random = Math.random;
  const seeded = (seed) => {
    let state = seed;
    return () => {
      state = (state * 16807) % 2147483647;
      return (state - 1) / 2147483646;
    };
  };
  const timed = async (render, seed) => {
    Math.random = seeded(seed);
    try {
      const t0 = performance.now();
      const bytes = await render();
      return { ms: performance.now() - t0, bytes };
    } finally {
      Math.random = random;
    }
  };
  const differenceDb = (a, b) => {
    const x = new Int16Array(a.buffer, 44);
    const y = new Int16Array(b.buffer, 44);
    let energy = 0;
    let diff = 0;
    for (let i = 0; i < x.length; i++) {
      energy += x[i] * x[i];
      diff += (x[i] - y[i]) ** 2;
    }
    return 10 * Math.log10(diff / energy);
  };

  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const results = [];
  try {
    for (const count of eventCounts) {
      // Spread evenly over the loop, cycling through the pads and velocities.
      const recordedEvents = Array.from({ length: count }, (_, i) => ({
        beatPos: (i * beats) / count,
        padId: pads[i % pads.length].id,
        synth: pads[i % pads.length].synth,
        vel: 60 + ((i * 37) % 68),
      }));
      const params = { bpm, bars, pads, recordedEvents };
      const samples = [];
      // One extra, unmeasured pair first to warm the JIT and the audio backend.
      for (let run = 0; run <= runs; run++) {
        for (const key of Object.keys(stage)) {
          stage[key] = 0;
        }
        const engine = new AudioEngine();
        const made = await timed(() => engine.renderLoopToWavBytes(params), run + 1);
        const spent = { ...stage };
        const reference = await timed(() => renderByNodes(engine, params), run + 1);
        if (run > 0) {
          samples.push({
            totalMs: made.ms,
            stemsMs: spent._renderStems,
            mixMs: spent.mix,
            wavMs: spent._masterWav,
            referenceMs: reference.ms,
            differenceDb: differenceDb(reference.bytes, made.bytes),
          });
        }
      }
      const pick = (key) => median(samples.map((s) => s[key]));
      results.push({
        events: count,
        loopSeconds,
        totalMs: pick("totalMs"),
        stemsMs: pick("stemsMs"),
        mixMs: pick("mixMs"),
        wavMs: pick("wavMs"),
        referenceMs: pick("referenceMs"),
        speedUp: median(samples.map((s) => s.referenceMs / s.totalMs)),
        differenceDb: Math.max(...samples.map((s) => s.differenceDb)),
      });
    }
  } finally {
    for (const [owner, name, original] of originals) {
      owner[name] = original;
    }
  }
  return results;
}

// Prints the figures as the two drivers (Chromium, WebKitGTK) report them.
export function printRenderTable(title, results) {
  console.log(title);
  console.log(
    "events  total ms  stems ms  mix ms  wav ms  x real time | nodes ms  x real time" +
      " | speed-up  difference dB",
  );
  const rt = (ms, r) => ((r.loopSeconds * 1000) / ms).toFixed(1);
  for (const r of results) {
    const cells = [
      String(r.events).padStart(6),
      r.totalMs.toFixed(1).padStart(9),
      r.stemsMs.toFixed(1).padStart(9),
      r.mixMs.toFixed(1).padStart(7),
      r.wavMs.toFixed(1).padStart(7),
      rt(r.totalMs, r).padStart(12),
      "|",
      r.referenceMs.toFixed(1).padStart(8),
      rt(r.referenceMs, r).padStart(12),
      "|",
      `${r.speedUp.toFixed(1)}×`.padStart(8),
      r.differenceDb.toFixed(1).padStart(14),
    ];
    console.log(cells.join(" "));
  }
}

// The figures for bench/run: each size beside the same size in Chromium, and
// the goal's size beside the previous export in the same engine.
export function renderResultFigures(results) {
  const GOAL_EVENTS = 1024;
  const GOAL_REAL_TIME = 100;
  const figures = results.map((r) => ({
    name: `render + encode, ${r.events.toLocaleString("en")} hits, ${r.loopSeconds} s loop`,
    unit: "ms",
    value: r.totalMs,
    vsChromium: true,
  }));
  const goal = results.find((r) => r.events === GOAL_EVENTS);
  if (goal) {
    const realTime = (goal.loopSeconds * 1000) / goal.totalMs;
    figures.push(
      {
        name: `render speed, ${GOAL_EVENTS.toLocaleString("en")} hits`,
        unit: "× real time",
        value: realTime,
        vsChromium: true,
        goal: `≥ ${GOAL_REAL_TIME} (web view)`,
        met: realTime >= GOAL_REAL_TIME,
      },
      {
        name: `render + encode, ${GOAL_EVENTS.toLocaleString("en")} hits, against the previous export`,
        unit: "ms",
        value: goal.totalMs,
        ref: goal.referenceMs,
        refName: "previous export: every hit as live nodes",
      },
    );
  }
  return figures;
}
