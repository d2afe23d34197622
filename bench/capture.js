// Capture benchmark, in headless Chromium at the window's size and, when
// VEKKO_BINARY names a built program, in that program's own web view through
// WebKitWebDriver:
//   1. Capturing a pass of 2,000 hits: captureLastPass (events, one undo step,
//      one autosave, one timeline redraw) and the layout it forces, beside an
//      autosave + redraw + layout alone of the same 2,000 events, in turn.
//      Goal: ≤ 20 ms.
//   2. Remembering a hit while the loop plays: rememberHit, as the mean of a
//      batch of calls, beside recordEvent of the same hit while recording.
//      Goal: ≤ 0.05 ms. And a whole pad press (triggerPad: sound, light,
//      remember) while the loop plays, beside the same press with remembering
//      switched off, each as the mean of a batch.
// Usage: node bench/capture.js [rounds, default 15]
//   VEKKO_BINARY=build/capture-release/vekko xvfb-run -a node bench/capture.js
import os from "node:os";
import { runInEngines } from "./engines.js";
import { printResult } from "./result.js";
import { timerStep } from "./timer-step.js";

const ROUNDS = Number(process.argv[2] ?? 15);
const HITS = 2000;
const BATCH = 2000;
const PRESSES = 60;
const GOAL_CAPTURE_MS = 20;
const GOAL_REMEMBER_MS = 0.05;
// The longest pass: 4 bars at 60 BPM is 16 s, so every hit of a round stays.
const BPM = 60;
const BARS = 4;

// ---- page side: self-contained, sent as script text ----

async function timeCapture({ rounds, hits, bpm, bars }) {
  const app = window.vekkoApp;
  await app.ready;
  const seq = app.sequencer;
  const ctx = app.audio.ensureAudio();
  await ctx.resume();
  const flush = () => document.body.offsetHeight;
  document.getElementById("timeline-panel").scrollIntoView({ block: "nearest" });
  seq.bpm = bpm;
  seq.bars = bars;
  seq.start(false);

  // Calls and time of the autosave and the redraw inside each capture.
  let inside = null;
  for (const name of ["saveState", "renderTimeline"]) {
    const method = app[name];
    app[name] = function timedPart(...args) {
      const t0 = performance.now();
      try {
        return method.apply(this, args);
      } finally {
        if (inside) {
          inside[name].push(performance.now() - t0);
        }
      }
    };
  }
  const records = () => {
    const now = ctx.currentTime;
    const total = bars * 4;
    return Array.from({ length: hits }, (_, i) => {
      const pad = app.pads[(i * 7) % app.pads.length];
      return {
        time: now,
        beatPos: ((i * 0.6180339887) % 1) * total,
        padId: pad.id,
        synth: pad.synth,
        label: pad.label,
        color: pad.color,
        vel: 60 + ((i * 37) % 68),
      };
    });
  };
  const empty = () => {
    seq.recordedEvents = [];
    seq.clearHistory();
    app.renderTimeline();
    flush();
  };
  const out = { capture: [], spent: [], reference: [], captured: [] };
  try {
    for (let round = -2; round < rounds; round++) {
      // The capture: what rememberHit kept, spread over the loop by the golden
      // ratio and cycling through the pads, all within the last pass.
      empty();
      for (const hit of records()) {
        seq.captureBuffer.add(hit, seq.loopSeconds());
      }
      inside = { saveState: [], renderTimeline: [] };
      const t0 = performance.now();
      app.captureLastPass();
      const t1 = performance.now();
      flush();
      const t2 = performance.now();
      const spent = inside;
      inside = null;
      const captured = seq.recordedEvents.length;
      // The reference: the same hits put in place as a new list, as opening
      // a project does, then autosaved and redrawn.
      empty();
      const events = records().map(({ time: _time, ...ev }) => ev);
      const t3 = performance.now();
      seq.recordedEvents = events;
      app.saveState();
      app.renderTimeline();
      flush();
      const t4 = performance.now();
      if (round >= 0) {
        const save = spent.saveState.reduce((a, b) => a + b, 0);
        const render = spent.renderTimeline.reduce((a, b) => a + b, 0);
        out.capture.push(t2 - t0);
        out.spent.push({
          own: t1 - t0 - save - render,
          save,
          render,
          layout: t2 - t1,
          saves: spent.saveState.length,
          renders: spent.renderTimeline.length,
        });
        out.reference.push(t4 - t3);
        out.captured.push(captured);
      }
    }
  } finally {
    inside = null;
    seq.stop();
    delete app.saveState;
    delete app.renderTimeline;
    seq.recordedEvents = [];
    seq.clearHistory();
    app.saveState();
    app.renderTimeline();
  }
  return out;
}

async function timeRemember({ rounds, batch, presses, bpm, bars }) {
  const app = window.vekkoApp;
  await app.ready;
  const seq = app.sequencer;
  await app.audio.ensureAudio().resume();
  seq.bpm = bpm;
  seq.bars = bars;
  const pad = app.pads[0];
  const out = { remember: [], record: [], press: [], pressBare: [], kept: [] };
  // The controller's own redraw and autosave are not what is timed here.
  app.saveState = () => true;
  app.renderTimeline = () => {};
  const batchMean = (fn) => {
    const t0 = performance.now();
    for (let i = 0; i < batch; i++) {
      fn();
    }
    return (performance.now() - t0) / batch;
  };
  // Presses are timed together too: the web view's clock steps by 1 ms.
  const pressMean = () => {
    const t0 = performance.now();
    for (let i = 0; i < presses; i++) {
      app.triggerPad(pad.id, 100);
    }
    return (performance.now() - t0) / presses;
  };
  try {
    for (let round = -1; round < rounds; round++) {
      seq.start(false);
      seq.forgetHits();
      const remember = batchMean(() => seq.rememberHit(pad, 100));
      out.kept.push(seq.captureBuffer.size);
      seq.forgetHits();
      const press = pressMean();
      seq.rememberHit = () => false;
      const pressBare = pressMean();
      delete seq.rememberHit;
      seq.toggleRecord();
      seq.recordedEvents = [];
      const record = batchMean(() => seq.recordEvent(pad, 100));
      seq.stop();
      seq.recordedEvents = [];
      seq.clearHistory();
      if (round >= 0) {
        Object.entries({ remember, record, press, pressBare }).forEach(([k, v]) => out[k].push(v));
      }
      // The pads' lights and sounds settle between rounds.
      await new Promise((resolve) => setTimeout(resolve, 150));
    }
  } finally {
    seq.stop();
    delete seq.rememberHit;
    delete app.saveState;
    delete app.renderTimeline;
    seq.recordedEvents = [];
    seq.clearHistory();
  }
  return out;
}

// ---- driver side ----

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

function p90(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(0.9 * sorted.length))];
}

async function measure(run) {
  const loadBefore = os.loadavg();
  const step = await run(timerStep, {});
  const capture = await run(timeCapture, { rounds: ROUNDS, hits: HITS, bpm: BPM, bars: BARS });
  const remember = await run(timeRemember, {
    rounds: ROUNDS,
    batch: BATCH,
    presses: PRESSES,
    bpm: BPM,
    bars: BARS,
  });
  return { loadBefore, loadAfter: os.loadavg(), step, capture, remember };
}

function printResults(title, { loadBefore, loadAfter, step, capture, remember }, engine) {
  const load = (values) => values.map((l) => l.toFixed(2)).join(" ");
  const ms = (v, digits = 2) => v.toFixed(digits);
  console.log(`\n=== ${title} ===`);
  console.log(
    `${os.cpus().length} cores, load average ${load(loadBefore)} before, ${load(loadAfter)} after`,
  );
  console.log(`page clock step ${ms(step, 3)} ms`);

  const c = capture;
  const saves = c.spent.map((p) => p.saves);
  const renders = c.spent.map((p) => p.renders);
  if (c.captured.some((n) => n !== HITS) || [...saves, ...renders].some((n) => n !== 1)) {
    throw new Error(`captures kept ${c.captured} hits, autosaved ${saves}, redrew ${renders}`);
  }
  console.log(
    `\n1. Capturing ${HITS} hits into an empty loop (${c.capture.length} rounds, each one autosave and one redraw), ms`,
  );
  console.log("                                         median      p90");
  const row = (label, values, digits = 2) =>
    console.log(
      `${label.padEnd(37)}${ms(median(values), digits).padStart(10)}${ms(p90(values), digits).padStart(9)}`,
    );
  row("captureLastPass + layout", c.capture);
  for (const [label, part] of [
    ["  of which the capture's own work", "own"],
    ["  autosave", "save"],
    ["  redraw", "render"],
    ["  layout", "layout"],
  ]) {
    row(
      label,
      c.spent.map((p) => p[part]),
    );
  }
  row("ref: same hits as a new list,", c.reference);
  console.log("     autosave + redraw + layout");
  const captureRatio = median(c.capture) / median(c.reference);
  const captureMet = median(c.capture) <= GOAL_CAPTURE_MS ? "met" : "MISSED";
  console.log(
    `capture/ref ${captureRatio.toFixed(2)}x; goal ≤ ${GOAL_CAPTURE_MS} ms: median ${ms(median(c.capture))} ms — ${captureMet}`,
  );

  const r = remember;
  console.log(
    `\n2. Per hit while the loop plays (${r.remember.length} rounds; means of ${BATCH} calls or ${PRESSES} presses per round), ms`,
  );
  console.log("                                         median      p90");
  row("rememberHit", r.remember, 4);
  row("ref: recordEvent while recording", r.record, 4);
  row("triggerPad while playing", r.press, 3);
  row("ref: the same, remembering off", r.pressBare, 3);
  const rememberMet = median(r.remember) <= GOAL_REMEMBER_MS ? "met" : "MISSED";
  console.log(
    `rememberHit/recordEvent ${(median(r.remember) / median(r.record)).toFixed(2)}x; ` +
      `press ${(median(r.press) / median(r.pressBare)).toFixed(2)}x; ` +
      `goal ≤ ${GOAL_REMEMBER_MS} ms per hit remembered: median ${ms(median(r.remember), 4)} ms — ${rememberMet}`,
  );
  console.log(`hits kept per batch: ${[...new Set(r.kept)].join("/")} (all within one pass)`);
  printResult("capture", engine, [
    {
      name: `capture ${HITS.toLocaleString("en")} hits + layout`,
      unit: "ms",
      value: median(c.capture),
      ref: median(c.reference),
      refName: "same hits as a new list: autosave + redraw + layout",
      goal: `≤ ${GOAL_CAPTURE_MS}`,
      met: median(c.capture) <= GOAL_CAPTURE_MS,
    },
    {
      name: "rememberHit while playing",
      unit: "ms",
      value: median(r.remember),
      ref: median(r.record),
      refName: "recordEvent while recording",
      goal: `≤ ${GOAL_REMEMBER_MS}`,
      met: median(r.remember) <= GOAL_REMEMBER_MS,
    },
    {
      name: "pad press while playing",
      unit: "ms",
      value: median(r.press),
      ref: median(r.pressBare),
      refName: "same press, remembering off",
    },
  ]);
}

await runInEngines(measure, printResults);
