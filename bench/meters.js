// Level meter and spectrum benchmark, in headless Chromium and, when
// VEKKO_BINARY names a built program, in that program's own web view through
// WebKitWebDriver:
//   1. While a loop plays: the main-thread time of the meter's frame callback
//      (sample() + drawing), of sample() alone, and of the style and layout the
//      drawing leaves, each on every third meter frame, beside an empty
//      animation-frame callback of our own timed the same way. Goal: ≤ 0.5 ms
//      median in the web view.
//   2. What the drawing costs the page's frames, which JavaScript timing cannot
//      see (painting): the frame interval with the meter live beside the same
//      loop with its reading silenced, once with every play visual and once
//      with the pad flashes, beat lamps and playhead switched off.
//   3. After stopping: how long the meter takes to fall idle, then over a quiet
//      window the frames it still runs (goal 0), its `running` getter, and the
//      frame requests of the whole page beside the frames our own loop got.
// The conditions take turns in each round so that load changes hit all.
// Usage: node bench/meters.js [seconds per condition and round, default 8] [rounds, default 3]
//   VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/meters.js
import os from "node:os";
import { runInEngines } from "./engines.js";
import { printResult } from "./result.js";

const PLAY_SECONDS = Number(process.argv[2] ?? 8);
const WARM_SECONDS = 1.5;
const ROUNDS = Number(process.argv[3] ?? 3);
const IDLE_SECONDS = 3;
const IDLE_TIMEOUT_SECONDS = 10;
const GOAL_MEDIAN_MS = 0.5;
// One bar at 120 BPM: kick, snare and hat, so the analyser always has sound.
const LOOP = {
  bpm: 120,
  bars: 1,
  hits: [
    [0, 0],
    [0.5, 2],
    [1, 1],
    [1.5, 2],
    [2, 0],
    [2.5, 2],
    [3, 1],
    [3.5, 2],
  ],
};
const CONDITIONS = [
  { key: "live", label: "meter live", silenced: false, visualsOff: false },
  { key: "silenced", label: "meter silenced", silenced: true, visualsOff: false },
  { key: "liveBare", label: "meter live, other visuals off", silenced: false, visualsOff: true },
  { key: "silencedBare", label: "silenced, other visuals off", silenced: true, visualsOff: true },
];

// ---- page side: self-contained, sent as script text ----

// Plays the loop under one condition; with `idleMs`, then stops and watches
// the meter fall idle and stay so.
async function meterRound({ playMs, idleMs, idleTimeoutMs, loop, silenced, visualsOff }) {
  const app = window.vekkoApp;
  await app.ready;
  const lm = app.levelMeter;
  const seq = app.sequencer;
  const ctx = app.audio.ensureAudio();
  await ctx.resume();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (let i = 0; i < 100 && ctx.currentTime < 0.2; i++) {
    await sleep(20);
  }
  const now = () => performance.now();

  // The page clock may step by a whole millisecond (WebKit): there a span
  // starts on a clock step, and its end is placed inside the step by how far a
  // spin gets to the next step against a whole step spun right after. A span
  // whose spins were cut by the scheduler is dropped (NaN). A fine clock
  // (Chromium: 0.1 ms with jittered steps, which would mislead the spins) is
  // read directly.
  let clockStep = Infinity;
  const toNextStep = () => {
    const t0 = now();
    let t = t0;
    while (t === t0) {
      t = now();
    }
    return t;
  };
  for (let i = 0; i < 20; i++) {
    const t0 = toNextStep();
    clockStep = Math.min(clockStep, toNextStep() - t0);
  }
  const span = (fn) => {
    if (clockStep < 0.5) {
      const start = now();
      fn();
      return now() - start;
    }
    const t0 = toNextStep();
    fn();
    const end = now();
    let t1 = end;
    let part = 0;
    while (t1 === end) {
      t1 = now();
      part++;
    }
    let t2 = t1;
    let whole = 0;
    while (t2 === t1) {
      t2 = now();
      whole++;
    }
    // The part is at most a step: one spun twice as long as the whole was cut.
    if (t1 - end > 1.5 * clockStep || t2 - t1 > 1.5 * clockStep || part > 2 * whole) {
      return NaN;
    }
    return t1 - t0 - (part / whole) * (t2 - t1);
  };

  const pageRaf = window.requestAnimationFrame;
  const raf = pageRaf.bind(window);
  const frame = lm._frame;
  const sample = lm._sample;
  const visuals = {
    onTriggerPadVisual: seq.onTriggerPadVisual,
    onBeat: seq.onBeat,
    onPlayheadMove: seq.onPlayheadMove,
  };
  let rec = null;
  let timeSample = false;
  let turn = 0;
  lm._frame = function timedFrame(stamp) {
    if (!rec) {
      frame.call(this, stamp);
      return;
    }
    rec.frames++;
    const kind = turn++ % 3;
    if (kind === 0) {
      rec.callback.push(span(() => frame.call(this, stamp)));
      // What the frame's rendering would do next, forced here; it includes the
      // other views' changes when they are on.
      rec.flush.push(span(() => document.body.offsetHeight));
    } else if (kind === 1) {
      timeSample = true;
      frame.call(this, stamp);
      timeSample = false;
    } else {
      // Cross-check: the plain clock difference, right on average.
      const t0 = now();
      frame.call(this, stamp);
      rec.plain.push(now() - t0);
    }
  };
  lm._sample = () => {
    let reading = null;
    const read = () => (reading = silenced ? null : sample());
    if (timeSample) {
      rec.sample.push(span(read));
    } else {
      read();
    }
    if (rec) {
      const peak = Number(reading?.peak) || 0;
      rec.maxPeak = Math.max(rec.maxPeak, peak);
      rec.loud += peak > 0.01 ? 1 : 0;
    }
    return reading;
  };

  // Our own frame loop: an empty callback timed as the meter's is, and the interval.
  let own = null;
  let ownOn = true;
  let lastStamp = 0;
  const ownFrame = (stamp) => {
    if (own) {
      own.ownFrames++;
      own.empty.push(span(() => {}));
      if (lastStamp > 0) {
        own.interval.push(stamp - lastStamp);
      }
      lastStamp = stamp;
    }
    if (ownOn) {
      raf(ownFrame);
    }
  };
  raf(ownFrame);

  const newRecord = () => ({
    frames: 0,
    callback: [],
    flush: [],
    sample: [],
    plain: [],
    maxPeak: 0,
    loud: 0,
  });
  const out = { clockStep };
  const tempo = { bpm: seq.bpm, bars: seq.bars };
  try {
    seq.stop();
    if (visualsOff) {
      for (const name of Object.keys(visuals)) {
        seq[name] = null;
      }
    }
    seq.bpm = loop.bpm;
    seq.bars = loop.bars;
    seq.recordedEvents = loop.hits.map(([beatPos, padIndex]) => {
      const pad = app.pads[padIndex];
      return {
        beatPos,
        padId: pad.id,
        synth: pad.synth,
        label: pad.label,
        color: pad.color,
        vel: 110,
      };
    });
    app.renderTimeline();
    seq.start(false);
    // A beat in, so the first hits have reached the analyser.
    await sleep(600);
    rec = newRecord();
    own = { ownFrames: 0, empty: [], interval: [] };
    lastStamp = 0;
    const t0 = now();
    await sleep(playMs);
    out.play = { ...rec, ...own, ms: now() - t0 };
    rec = null;
    own = null;
    if (!idleMs) {
      return out;
    }

    const stoppedAt = now();
    seq.stop();
    while (lm.running && now() - stoppedAt < idleTimeoutMs) {
      await sleep(10);
    }
    out.idleAfterMs = now() - stoppedAt;
    out.fellIdle = !lm.running;

    // Every frame request the page makes while quiet; ours bypass the count.
    let pageRequests = 0;
    window.requestAnimationFrame = (cb) => {
      pageRequests++;
      return raf(cb);
    };
    rec = newRecord();
    own = { ownFrames: 0, empty: [], interval: [] };
    lastStamp = 0;
    let polls = 0;
    let runningPolls = 0;
    const q0 = now();
    while (now() - q0 < idleMs) {
      polls++;
      runningPolls += lm.running ? 1 : 0;
      await sleep(100);
    }
    out.idle = {
      ms: now() - q0,
      meterFrames: rec.frames,
      ownFrames: own.ownFrames,
      pageRequests,
      polls,
      runningPolls,
      runningAtEnd: lm.running,
    };
    return out;
  } finally {
    rec = null;
    own = null;
    ownOn = false;
    window.requestAnimationFrame = pageRaf;
    delete lm._frame;
    lm._sample = sample;
    seq.stop();
    Object.assign(seq, visuals, tempo);
    seq.recordedEvents = [];
    app.renderTimeline();
  }
}

// ---- driver side ----

const finite = (values) => values.filter(Number.isFinite);
function q(values, at) {
  const sorted = finite(values).sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(at * sorted.length))];
}
const mean = (values) => finite(values).reduce((a, b) => a + b, 0) / finite(values).length;
const ms = (v, digits = 3) => (Number.isFinite(v) ? v.toFixed(digits) : "—");

async function measure(run) {
  const loadBefore = os.loadavg();
  const runs = Object.fromEntries(CONDITIONS.map((c) => [c.key, []]));
  // Unmeasured, so that the first condition does not run cold code.
  for (const c of CONDITIONS) {
    await run(meterRound, {
      playMs: WARM_SECONDS * 1000,
      idleMs: 0,
      idleTimeoutMs: 0,
      loop: LOOP,
      silenced: c.silenced,
      visualsOff: c.visualsOff,
    });
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const c of CONDITIONS) {
      runs[c.key].push(
        await run(meterRound, {
          playMs: PLAY_SECONDS * 1000,
          // The quiet window follows the realistic condition only.
          idleMs: c.key === "live" ? IDLE_SECONDS * 1000 : 0,
          idleTimeoutMs: IDLE_TIMEOUT_SECONDS * 1000,
          loop: LOOP,
          silenced: c.silenced,
          visualsOff: c.visualsOff,
        }),
      );
    }
  }
  return { loadBefore, loadAfter: os.loadavg(), runs };
}

function printResults(title, { loadBefore, loadAfter, runs }, engine) {
  const load = (values) => values.map((l) => l.toFixed(2)).join(" ");
  const all = (key, field) => runs[key].flatMap((r) => r.play[field]);
  const sum = (key, pick) => runs[key].reduce((total, r) => total + pick(r), 0);
  console.log(`\n=== ${title} ===`);
  console.log(
    `${os.cpus().length} cores, load average ${load(loadBefore)} before, ${load(loadAfter)} after`,
  );
  console.log(
    `page clock step ${ms(runs.live[0].clockStep)} ms` +
      (runs.live[0].clockStep < 0.5
        ? "; spans read the clock directly"
        : "; spans are placed inside a step by spinning to the next one, and spans the scheduler cut are dropped"),
  );

  console.log(
    `\n1. Meter frame callback while the loop plays (${LOOP.bpm} BPM, ${LOOP.hits.length} hits a bar),` +
      ` ${ROUNDS} × ${PLAY_SECONDS} s per condition, ms per frame`,
  );
  console.log(
    "condition                        measure                      median      p90     mean   kept/all",
  );
  const row = (label, what, values) =>
    console.log(
      `${label.padEnd(33)}${what.padEnd(27)}${ms(q(values, 0.5)).padStart(8)}${ms(q(values, 0.9)).padStart(9)}` +
        `${ms(mean(values)).padStart(9)}${`${finite(values).length}/${values.length}`.padStart(11)}`,
    );
  for (const c of CONDITIONS) {
    row(c.label, "callback (sample + draw)", all(c.key, "callback"));
    row("", "  sample() alone", all(c.key, "sample"));
    row("", "  plain clock difference", all(c.key, "plain"));
    row("", "style + layout after it", all(c.key, "flush"));
    row("", "ref: empty callback", all(c.key, "empty"));
  }
  const median = q(all("live", "callback"), 0.5);
  const draw = median - q(all("live", "sample"), 0.5);
  console.log(
    `meter live: drawing ≈ ${ms(draw)} ms (callback median − sample median); callback − empty callback` +
      ` ${ms(median - q(all("live", "empty"), 0.5))} ms`,
  );
  const met = median <= GOAL_MEDIAN_MS ? "met" : "MISSED";
  console.log(`goal ≤ ${GOAL_MEDIAN_MS} ms median (meter live): ${ms(median)} ms — ${met}`);

  console.log("\n2. Page frames while the loop plays (our own frame loop), per condition");
  console.log(
    "condition                        frames/s  interval median/p90 ms  meter frames/s  readings with sound  max peak",
  );
  for (const c of CONDITIONS) {
    const seconds = sum(c.key, (r) => r.play.ms) / 1000;
    const interval = all(c.key, "interval");
    const frames = sum(c.key, (r) => r.play.frames);
    const loud = sum(c.key, (r) => r.play.loud);
    const peak = Math.max(...runs[c.key].map((r) => r.play.maxPeak));
    console.log(
      `${c.label.padEnd(33)}${(sum(c.key, (r) => r.play.ownFrames) / seconds).toFixed(1).padStart(8)}` +
        `${`${ms(q(interval, 0.5), 1)}/${ms(q(interval, 0.9), 1)}`.padStart(24)}` +
        `${(frames / seconds).toFixed(1).padStart(16)}${`${loud}/${frames}`.padStart(21)}${peak.toFixed(2).padStart(10)}`,
    );
  }
  const ratio = (live, silenced) =>
    (q(all(live, "interval"), 0.5) / q(all(silenced, "interval"), 0.5)).toFixed(2);
  console.log(
    `frame interval live/silenced: ${ratio("live", "silenced")}× with every visual,` +
      ` ${ratio("liveBare", "silencedBare")}× with the other visuals off`,
  );

  console.log(`\n3. After stopping (meter live), then ${IDLE_SECONDS} s quiet, per round`);
  console.log(
    "round  idle after ms  fell idle  meter frames  running (polls)  at end  page requests  our frames",
  );
  runs.live.forEach((r, i) => {
    console.log(
      `${String(i + 1).padStart(5)}${r.idleAfterMs.toFixed(0).padStart(15)}${String(r.fellIdle).padStart(11)}` +
        `${String(r.idle.meterFrames).padStart(14)}${`${r.idle.runningPolls}/${r.idle.polls}`.padStart(17)}` +
        `${String(r.idle.runningAtEnd).padStart(8)}${String(r.idle.pageRequests).padStart(15)}` +
        `${String(r.idle.ownFrames).padStart(12)}`,
    );
  });
  const idleFrames = sum("live", (r) => r.idle.meterFrames);
  console.log(
    `goal 0 meter frames while quiet: ${idleFrames} — ${idleFrames === 0 ? "met" : "MISSED"}`,
  );
  printResult("meters", engine, [
    {
      name: "meter frame callback, loop playing",
      unit: "ms",
      value: median,
      ref: q(all("live", "empty"), 0.5),
      refName: "empty frame callback",
      goal: `≤ ${GOAL_MEDIAN_MS}`,
      met: median <= GOAL_MEDIAN_MS,
    },
    {
      name: "frame interval, meter live",
      unit: "ms",
      value: q(all("live", "interval"), 0.5),
      ref: q(all("silenced", "interval"), 0.5),
      refName: "meter silenced",
    },
    {
      name: `meter frames in ${IDLE_SECONDS} s quiet, all rounds`,
      unit: "frames",
      value: idleFrames,
      goal: "0",
      met: idleFrames === 0,
    },
  ]);
}

await runInEngines(measure, printResults);
