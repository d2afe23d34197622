// Page side of the export benchmark. The function is self-contained (it imports
// the engine by URL and closes over nothing) so any driver can run it in a web
// view: Playwright's page.evaluate(fn, args), or `(${fn})(${JSON.stringify(args)})`
// as script text. It resolves to plain JSON figures.
export async function renderBenchInPage({
  moduleUrl = "/js/audio-engine.js",
  eventCounts = [64, 256, 1024],
  bpm = 40,
  bars = 4,
  runs = 3,
} = {}) {
  const { AudioEngine } = await import(moduleUrl);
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

  // Time spent in each stage, measured by wrapping the engine's own steps.
  const stage = { build: 0, encode: 0, renderEnd: 0 };
  const trigger = AudioEngine.triggerSynthOn;
  AudioEngine.triggerSynthOn = function timedTrigger(...args) {
    const t0 = performance.now();
    trigger.apply(this, args);
    stage.build += performance.now() - t0;
  };
  const encode = AudioEngine.encodeWav16;
  AudioEngine.encodeWav16 = function timedEncode(buffer) {
    stage.renderEnd = performance.now();
    const bytes = encode.call(this, buffer);
    stage.encode += performance.now() - stage.renderEnd;
    return bytes;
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
      const samples = [];
      // One extra, unmeasured run first to warm the JIT and the audio backend.
      for (let run = 0; run <= runs; run++) {
        const engine = new AudioEngine();
        stage.build = 0;
        stage.encode = 0;
        const t0 = performance.now();
        const bytes = await engine.renderLoopToWavBytes({ bpm, bars, pads, recordedEvents });
        const totalMs = performance.now() - t0;
        if (run > 0) {
          samples.push({
            totalMs,
            buildMs: stage.build,
            encodeMs: stage.encode,
            renderMs: totalMs - stage.build - stage.encode,
            bytes: bytes.length,
          });
        }
      }
      const totalMs = median(samples.map((s) => s.totalMs));
      results.push({
        events: count,
        loopSeconds,
        bytes: samples[0].bytes,
        totalMs,
        buildMs: median(samples.map((s) => s.buildMs)),
        renderMs: median(samples.map((s) => s.renderMs)),
        encodeMs: median(samples.map((s) => s.encodeMs)),
        realtimeFactor: (loopSeconds * 1000) / totalMs,
      });
    }
  } finally {
    AudioEngine.triggerSynthOn = trigger;
    AudioEngine.encodeWav16 = encode;
  }
  return results;
}

// Prints the figures as the two drivers (Chromium, WebKitGTK) report them.
export function printRenderTable(title, results) {
  console.log(title);
  console.log("events  total ms  build ms  render ms  encode ms  x real time  bytes");
  for (const r of results) {
    const cells = [
      String(r.events).padStart(6),
      r.totalMs.toFixed(1).padStart(9),
      r.buildMs.toFixed(1).padStart(9),
      r.renderMs.toFixed(1).padStart(10),
      r.encodeMs.toFixed(1).padStart(10),
      r.realtimeFactor.toFixed(1).padStart(12),
      String(r.bytes).padStart(8),
    ];
    console.log(cells.join(" "));
  }
}
