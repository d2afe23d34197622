// Loop timeline benchmark, in headless Chromium at the window's size and, when
// VEKKO_BINARY names a built program, in that program's own web view through
// WebKitWebDriver:
//   1. renderTimeline with the layout it forces, at 100, 2,000 and 10,000
//      events and zoom 1 and 4, beside renderGrid + layout timed in turn with
//      it. Goal: ≤ 8 ms per redraw at 2,000 events.
//   2. Recording while the loop plays: a triggerPad every 100 ms (record,
//      autosave, redraw) and how far ahead of the audio clock the scheduler
//      places beats and hits, with 2,000 events drawn, with none, and with
//      2,000 events but the timeline hidden (the loop's own scheduling cost).
//      The conditions take turns in 5 s runs so that load changes hit all.
//   3. Dragging a dot at 2,000 events: each window pointermove, beside the
//      same moves with no drag under way. Goal: ≤ 1 ms per move.
// Usage: node bench/timeline.js [seconds per recording condition, default 15]
//   [event counts of part 1, default 100,2000,10000]
//   VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/timeline.js
import os from "node:os";
import { runInEngines } from "./engines.js";
import { printResult } from "./result.js";
import { timerStep } from "./timer-step.js";

const RECORD_SECONDS = Number(process.argv[2] ?? 15);
const RUN_SECONDS = 5;
const COUNTS = (process.argv[3] ?? "100,2000,10000").split(",").map(Number);
const ZOOMS = [1, 4];
const GOAL_COUNT = 2000;
const GOAL_RENDER_MS = 8;
const GOAL_MOVE_MS = 1;
// As bench/sequencer-lateness.js: a beat of 438 ms meets every phase of the
// 100 ms hit cycle; four bars is the longest loop.
const BPM = 137;
const BARS = 4;
const HIT_MS = 100;
const LATE_S = 0.005;
const LONG_GAP_MS = 95;
const CONDITIONS = [
  { key: "empty", label: "empty timeline", count: 0, hidden: false },
  { key: "drawn", label: "2,000 events drawn", count: GOAL_COUNT, hidden: false },
  { key: "hidden", label: "2,000 events, hidden", count: GOAL_COUNT, hidden: true },
];

// ---- page side: self-contained functions, sent as script text ----

// Once per page: event lists, a forced layout, and listeners on the engine's
// scheduling calls and the scheduler's tick.
function installHelpers() {
  if (window.__tl) {
    return;
  }
  const app = window.vekkoApp;
  const audio = app.audio;
  const tl = {
    leads: null,
    onTick: null,
    flush: () => document.body.offsetHeight,
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    // Spread over the loop by the golden ratio, cycling through the pads.
    makeEvents(count, totalBeats) {
      const pads = app.pads;
      return Array.from({ length: count }, (_, i) => {
        const pad = pads[(i * 7) % pads.length];
        return {
          beatPos: Math.round(((i * 0.6180339887) % 1) * totalBeats * 1e4) / 1e4,
          padId: pad.id,
          synth: pad.synth,
          label: pad.label,
          color: pad.color,
          vel: 60 + ((i * 37) % 68),
        };
      });
    },
  };
  const click = audio.scheduleMetronomeClick.bind(audio);
  audio.scheduleMetronomeClick = (time, isDownbeat) => {
    tl.leads?.clicks.push(time - audio.ensureAudio().currentTime);
    click(time, isDownbeat);
  };
  const trigger = audio.triggerSynth.bind(audio);
  audio.triggerSynth = (voice, vel, time) => {
    // A pad press plays at once (no time); only the loop's hits are scheduled.
    if (time !== undefined && time !== null) {
      tl.leads?.hits.push(time - audio.ensureAudio().currentTime);
    }
    trigger(voice, vel, time);
  };
  const seq = app.sequencer;
  const tick = seq._schedulerTick.bind(seq);
  seq._schedulerTick = () => {
    tl.onTick?.();
    tick();
  };
  window.__tl = tl;
}

// One cell: count events at one zoom. Each kind of redraw runs `calls` times,
// or fewer once `budgetMs` has passed (a slow engine at 10,000 events), and
// each timed call is followed by a timed renderGrid + layout as reference.
async function timeRenders({ count, zoom, bars, calls, budgetMs }) {
  const tl = window.__tl;
  const app = window.vekkoApp;
  await app.ready;
  const seq = app.sequencer;
  seq.bars = bars;
  const totalBeats = bars * 4;
  document.getElementById("timeline-panel").scrollIntoView({ block: "nearest" });
  const render = () => app.renderTimeline();
  // A computed-style read between the call and the layout shows the style
  // work apart where the engine resolves the whole document's style for it.
  const timed = (fn, into) => {
    const t0 = performance.now();
    fn();
    const t1 = performance.now();
    void getComputedStyle(document.body).color;
    const t2 = performance.now();
    tl.flush();
    const t3 = performance.now();
    into.total.push(t3 - t0);
    into.parts?.push([t1 - t0, t2 - t1, t3 - t2]);
  };
  const events = tl.makeEvents(count, totalBeats);
  const extra = { ...events[0], beatPos: totalBeats / 3 };
  // The redraws a recorded hit, an edit of every hit (quantize, undo) and a
  // first draw (load, clear undone) make; "unchanged" redraws the same list.
  const kinds = {
    unchanged: (into) => timed(render, into),
    oneAdded: (into) => {
      events.push(extra);
      timed(render, into);
      events.pop();
      render();
    },
    allMoved: (into, i) => {
      const shift = i % 2 === 0 ? 0.005 : -0.005;
      for (const ev of events) {
        ev.beatPos += shift;
      }
      timed(render, into);
    },
    fromEmpty: (into) => {
      seq.recordedEvents = [];
      render();
      tl.flush();
      seq.recordedEvents = events;
      timed(render, into);
    },
  };
  app.timelineZoom = zoom;
  seq.recordedEvents = events;
  render();
  tl.flush();
  const cell = { count, zoom, ref: { total: [] } };
  for (const [name, run] of Object.entries(kinds)) {
    const warm = { total: [], parts: [] };
    for (let i = 0; i < 2; i++) {
      run(warm, i);
    }
    const into = { total: [], parts: [] };
    const start = performance.now();
    for (let i = 0; i < calls && (i < 5 || performance.now() - start < budgetMs); i++) {
      run(into, i);
      timed(() => app.renderGrid(), cell.ref);
    }
    cell[name] = into;
  }
  app.timelineZoom = 1;
  seq.recordedEvents = [];
  render();
  return cell;
}

async function recordRun({ count, hidden, seconds, hitMs, bpm, bars, longGapMs }) {
  const tl = window.__tl;
  const app = window.vekkoApp;
  await app.ready;
  const seq = app.sequencer;
  const ctx = app.audio.ensureAudio();
  await ctx.resume();
  while (ctx.currentTime < 0.2) {
    await tl.sleep(20);
  }
  const panel = document.getElementById("timeline-panel");
  panel.style.display = hidden ? "none" : "";
  if (!hidden) {
    panel.scrollIntoView({ block: "nearest" });
  }
  seq.bpm = bpm;
  seq.bars = bars;
  app.timelineZoom = 1;
  seq.recordedEvents = tl.makeEvents(count, bars * 4);
  seq.clearHistory();
  app.renderTimeline();
  tl.flush();

  // Time spent autosaving and redrawing inside the hit being timed.
  let part = null;
  const timePart = (name) => {
    const method = app[name];
    app[name] = function timedPart(...args) {
      const t0 = performance.now();
      try {
        return method.apply(this, args);
      } finally {
        if (part) {
          part[name] += performance.now() - t0;
        }
      }
    };
  };
  timePart("saveState");
  timePart("renderTimeline");

  let lastTick = 0;
  let maxTickGap = 0;
  let longGaps = 0;
  tl.onTick = () => {
    const t = performance.now();
    if (lastTick > 0) {
      maxTickGap = Math.max(maxTickGap, t - lastTick);
      longGaps += t - lastTick > longGapMs ? 1 : 0;
    }
    lastTick = t;
  };
  // Frame intervals show whether drawing keeps up while the playhead moves.
  const frames = [];
  let frameAt = 0;
  let framesOn = true;
  const onFrame = (t) => {
    if (frameAt > 0) {
      frames.push(t - frameAt);
    }
    frameAt = t;
    if (framesOn) {
      requestAnimationFrame(onFrame);
    }
  };
  requestAnimationFrame(onFrame);
  const leads = { clicks: [], hits: [] };
  const hits = [];
  try {
    tl.leads = leads;
    seq.start(false);
    seq.toggleRecord();
    if (seq.recordPhase !== "recording") {
      throw new Error(`record phase is ${seq.recordPhase}`);
    }
    const endAt = performance.now() + seconds * 1000;
    let next = performance.now() + hitMs;
    await new Promise((resolve) => {
      const hit = () => {
        if (performance.now() >= endAt) {
          resolve();
          return;
        }
        part = { saveState: 0, renderTimeline: 0 };
        const t0 = performance.now();
        app.triggerPad("pad1", 110);
        const t1 = performance.now();
        tl.flush();
        hits.push({
          call: t1 - t0,
          layout: performance.now() - t1,
          save: part.saveState,
          render: part.renderTimeline,
        });
        part = null;
        // A hit that ran late skips the slots it missed rather than bunching up.
        const now = performance.now();
        while (next <= now) {
          next += hitMs;
        }
        setTimeout(hit, next - now);
      };
      setTimeout(hit, hitMs);
    });
  } finally {
    tl.leads = null;
    tl.onTick = null;
    framesOn = false;
    seq.stop();
    delete app.saveState;
    delete app.renderTimeline;
  }
  const recorded = seq.recordedEvents.length - count;
  seq.recordedEvents = [];
  seq.clearHistory();
  app.renderTimeline();
  panel.style.display = "";
  return { leads, hits, frames, recorded, maxTickGap, longGaps };
}

// Drags a dot rightwards over 40% of its lane in `moves` window pointermoves,
// `drags` times after one warm-up drag; then the same moves with no drag under
// way. Moves are timed alone and in batches of `batch`: the page clock may
// step by a whole millisecond.
async function timeDrag({ count, zoom, bars, drags, moves, batch }) {
  const tl = window.__tl;
  const app = window.vekkoApp;
  await app.ready;
  const seq = app.sequencer;
  document.getElementById("timeline-panel").scrollIntoView({ block: "nearest" });
  seq.bars = bars;
  app.timelineZoom = zoom;
  seq.recordedEvents = tl.makeEvents(count, bars * 4);
  app.renderTimeline();
  tl.flush();
  const pointer = (type, target, x, y) =>
    target.dispatchEvent(
      new PointerEvent(type, {
        bubbles: true,
        cancelable: true,
        composed: true,
        pointerId: 1,
        pointerType: "mouse",
        isPrimary: true,
        button: type === "pointermove" ? -1 : 0,
        buttons: type === "pointerup" ? 0 : 1,
        clientX: x,
        clientY: y,
      }),
    );
  const newSeries = () => ({ move: [], moveLayout: [], single: [] });
  // move: dispatch alone, moveLayout: with the layout it forces, both as the
  // mean of a batch; single: each move with its layout.
  const timeMoves = (x0, y, step, into) => {
    for (let i = 1; i <= moves; i += batch) {
      let alone = 0;
      const b0 = performance.now();
      for (let k = i; k < i + batch && k <= moves; k++) {
        const t0 = performance.now();
        pointer("pointermove", window, x0 + k * step, y);
        const t1 = performance.now();
        tl.flush();
        alone += t1 - t0;
        into.single.push(performance.now() - t0);
      }
      const n = Math.min(batch, moves - i + 1);
      into.move.push(alone / n);
      into.moveLayout.push((performance.now() - b0) / n);
    }
  };
  const out = { drag: newSeries(), bare: newSeries(), drop: [], moved: 0 };
  for (let d = 0; d <= drags; d++) {
    const warm = d === 0;
    // A dot in the left half of its lane, so that it can move rightwards.
    const dots = document.querySelectorAll(".timeline-note-dot");
    let dot = null;
    let lane = null;
    for (let k = 0; k < dots.length && !dot; k++) {
      const candidate = dots[(d * 97 + k * 13) % dots.length];
      const laneRect = candidate.parentElement.getBoundingClientRect();
      const rect = candidate.getBoundingClientRect();
      if (rect.left + rect.width / 2 < laneRect.left + laneRect.width / 2) {
        dot = candidate;
        lane = laneRect;
      }
    }
    const rect = dot.getBoundingClientRect();
    const x = rect.left + rect.width / 2;
    const y = rect.top + rect.height / 2;
    const step = (lane.width * 0.4) / moves;
    const before = JSON.stringify(seq.recordedEvents.map((ev) => ev.beatPos));
    pointer("pointerdown", dot, x, y);
    timeMoves(x, y, step, warm ? newSeries() : out.drag);
    const t0 = performance.now();
    pointer("pointerup", window, x + moves * step, y);
    tl.flush();
    const dropMs = performance.now() - t0;
    timeMoves(x, y, step, warm ? newSeries() : out.bare);
    if (!warm) {
      out.drop.push(dropMs);
      const after = JSON.stringify(seq.recordedEvents.map((ev) => ev.beatPos));
      out.moved += after === before ? 0 : 1;
    }
  }
  seq.recordedEvents = [];
  app.timelineZoom = 1;
  app.renderTimeline();
  return out;
}

// ---- driver side ----

function q(values, at) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(at * sorted.length))];
}

const ms = (v, digits = 2) => v.toFixed(digits);
const medP90 = (values) =>
  values.length === 0 ? "—" : `${ms(q(values, 0.5))}/${ms(q(values, 0.9))}`;

async function measure(run) {
  const loadBefore = os.loadavg();
  const step = await run(timerStep, {});
  const renders = [];
  for (const count of COUNTS) {
    const calls = Math.max(15, Math.min(150, Math.round(150000 / count)));
    for (const zoom of ZOOMS) {
      renders.push(await run(timeRenders, { count, zoom, bars: BARS, calls, budgetMs: 10000 }));
    }
  }
  const records = Object.fromEntries(
    CONDITIONS.map((c) => [
      c.key,
      { leads: { clicks: [], hits: [] }, hits: [], frames: [], gaps: [] },
    ]),
  );
  const rounds = Math.max(1, Math.round(RECORD_SECONDS / RUN_SECONDS));
  for (let round = 0; round < rounds; round++) {
    for (const c of CONDITIONS) {
      const r = await run(recordRun, {
        count: c.count,
        hidden: c.hidden,
        seconds: RUN_SECONDS,
        hitMs: HIT_MS,
        bpm: BPM,
        bars: BARS,
        longGapMs: LONG_GAP_MS,
      });
      if (r.recorded !== r.hits.length) {
        throw new Error(`${c.label}: ${r.hits.length} hits but ${r.recorded} recorded`);
      }
      const into = records[c.key];
      into.leads.clicks.push(...r.leads.clicks);
      into.leads.hits.push(...r.leads.hits);
      into.hits.push(...r.hits);
      into.frames.push(...r.frames);
      into.gaps.push({ max: r.maxTickGap, long: r.longGaps });
    }
  }
  const drags = [];
  for (const zoom of ZOOMS) {
    const d = await run(timeDrag, {
      count: GOAL_COUNT,
      zoom,
      bars: BARS,
      drags: 10,
      moves: 50,
      batch: 10,
    });
    if (d.moved !== 10) {
      throw new Error(`zoom ${zoom}: only ${d.moved} of 10 drags moved their dot`);
    }
    drags.push({ zoom, ...d });
  }
  return { loadBefore, step, renders, records, rounds, drags };
}

function leadText(leads) {
  if (leads.length === 0) {
    return "—";
  }
  const late = leads.filter((lead) => lead < LATE_S).length;
  const lead = (at) => (q(leads, at) * 1000).toFixed(1);
  const counts = `${String(late).padStart(5)}/${String(leads.length).padEnd(6)}`;
  return `${counts}    ${lead(0)}/${lead(0.01)}/${lead(0.5)}`;
}

function printResults(title, { loadBefore, step, renders, records, rounds, drags }, engine) {
  const load = (values) => values.map((l) => l.toFixed(2)).join(" ");
  console.log(`\n=== ${title} ===`);
  console.log(
    `${os.cpus().length} cores, load average ${load(loadBefore)} before, ${load(os.loadavg())} after`,
  );
  console.log(`page clock step ${ms(step, 3)} ms`);

  console.log("\n1. renderTimeline + the layout it forces, ms per call, median/p90 (n calls)");
  console.log("   ref: renderGrid + layout, timed after each call");
  const kinds = [
    ["unchanged", "unchanged"],
    ["oneAdded", "one added"],
    ["allMoved", "all moved"],
    ["fromEmpty", "from empty"],
  ];
  const head = kinds.map(([, label]) => label.padStart(21)).join("");
  const rowHead = (cell) => `${String(cell.count).padStart(6)} ${String(cell.zoom).padStart(4)}`;
  console.log(`events zoom${head}    ref (grid)  worst/ref`);
  let goalWorst = 0;
  for (const cell of renders) {
    const worst = Math.max(...kinds.map(([k]) => q(cell[k].total, 0.5)));
    if (cell.count === GOAL_COUNT) {
      goalWorst = Math.max(goalWorst, ...kinds.map(([k]) => q(cell[k].total, 0.9)));
    }
    const cols = kinds
      .map(([k]) => `${medP90(cell[k].total)} (${cell[k].total.length})`.padStart(21))
      .join("");
    const ratio = (worst / q(cell.ref.total, 0.5)).toFixed(1);
    console.log(
      `${rowHead(cell)}${cols}${medP90(cell.ref.total).padStart(14)}${ratio.padStart(10)}x`,
    );
  }
  console.log(
    "   split, medians: the call + a computed-style read + the forced layout" +
      " (engines differ in which of the last two does the style work)",
  );
  console.log(`events zoom${head}`);
  const split = (parts) =>
    [0, 1, 2]
      .map((i) =>
        ms(
          q(
            parts.map((p) => p[i]),
            0.5,
          ),
          1,
        ),
      )
      .join(" + ");
  for (const cell of renders) {
    console.log(
      `${rowHead(cell)}${kinds.map(([k]) => split(cell[k].parts).padStart(21)).join("")}`,
    );
  }
  const met = goalWorst <= GOAL_RENDER_MS ? "met" : "MISSED";
  console.log(
    `goal ≤ ${GOAL_RENDER_MS} ms per redraw at ${GOAL_COUNT} events: worst p90 ${ms(goalWorst)} ms — ${met}`,
  );

  console.log(
    `\n2. Recording while playing, ${BPM} BPM, ${BARS} bars, triggerPad("pad1", 110) every ${HIT_MS} ms,` +
      ` ${rounds} × ${RUN_SECONDS} s per condition, conditions in turn`,
  );
  const loopRate = (GOAL_COUNT * BPM) / (BARS * 4 * 60);
  console.log(`   2,000 events play ${loopRate.toFixed(0)} loop hits a second`);
  console.log(
    "   per hit: triggerPad (record, autosave, redraw) + the layout it leaves, ms median/p90",
  );
  console.log(
    "condition                hits   hit+layout     autosave       redraw   frames  frame interval",
  );
  for (const c of CONDITIONS) {
    const r = records[c.key];
    console.log(
      `${c.label.padEnd(22)}${String(r.hits.length).padStart(6)}` +
        `${medP90(r.hits.map((h) => h.call + h.layout)).padStart(13)}` +
        `${medP90(r.hits.map((h) => h.save)).padStart(13)}` +
        `${medP90(r.hits.map((h) => h.render)).padStart(13)}${String(r.frames.length).padStart(9)}` +
        `${medP90(r.frames).padStart(16)}`,
    );
  }
  console.log(
    `   lead: how far ahead of the audio clock the scheduler placed each beat and loop hit, ms;` +
      ` late: under ${LATE_S * 1000} ms`,
  );
  console.log(
    `condition               beats late/all  min/p1/median      loop hits late/all  min/p1/median    tick gap max (>${LONG_GAP_MS} ms)`,
  );
  for (const c of CONDITIONS) {
    const r = records[c.key];
    const gapMax = Math.max(...r.gaps.map((g) => g.max));
    const gapLong = r.gaps.reduce((sum, g) => sum + g.long, 0);
    console.log(
      `${c.label.padEnd(22)}  ${leadText(r.leads.clicks).padEnd(34)}  ${leadText(r.leads.hits).padEnd(34)}` +
        `  ${ms(gapMax, 1)} (${gapLong})`,
    );
  }

  console.log(
    `\n3. Dot drag at ${GOAL_COUNT} events, 10 drags × 50 window pointermoves, ms per move,` +
      " median/p90 of 10-move means",
  );
  console.log("   bare: the same pointermoves with no drag under way (ref)");
  console.log(
    "zoom        move   move+layout  max single         bare   bare+layout   drop (pointerup+layout)",
  );
  let moveWorst = 0;
  for (const { zoom, drag, bare, drop } of drags) {
    moveWorst = Math.max(moveWorst, q(drag.moveLayout, 0.9));
    console.log(
      `${String(zoom).padStart(4)}${medP90(drag.move).padStart(12)}${medP90(drag.moveLayout).padStart(14)}` +
        `${ms(Math.max(...drag.single)).padStart(12)}${medP90(bare.move).padStart(13)}` +
        `${medP90(bare.moveLayout).padStart(14)}${medP90(drop).padStart(26)}`,
    );
  }
  const moveMet = moveWorst <= GOAL_MOVE_MS ? "met" : "MISSED";
  console.log(
    `goal ≤ ${GOAL_MOVE_MS} ms per move: worst p90 with layout ${ms(moveWorst)} ms — ${moveMet}`,
  );
  printResultFigures(engine, { renders, records, drags, goalWorst, moveWorst });
}

function printResultFigures(engine, { renders, records, drags, goalWorst, moveWorst }) {
  const events = (count) => `${count.toLocaleString("en")} events`;
  const hitMs = (key) =>
    q(
      records[key].hits.map((h) => h.call + h.layout),
      0.5,
    );
  const drawn = records.drawn.leads.clicks;
  const late = drawn.filter((lead) => lead < LATE_S).length;
  printResult("timeline", engine, [
    ...renders
      .filter((cell) => cell.zoom === 1)
      .map((cell) => ({
        name: `timeline redraw, one hit added, ${events(cell.count)}`,
        unit: "ms",
        value: q(cell.oneAdded.total, 0.5),
        ref: q(cell.ref.total, 0.5),
        refName: "renderGrid + layout",
      })),
    {
      name: `timeline redraw, worst p90 at ${events(GOAL_COUNT)}`,
      unit: "ms",
      value: goalWorst,
      goal: `≤ ${GOAL_RENDER_MS}`,
      met: goalWorst <= GOAL_RENDER_MS,
    },
    {
      name: `recorded hit + layout while playing, ${events(GOAL_COUNT)} drawn`,
      unit: "ms",
      value: hitMs("drawn"),
      ref: hitMs("empty"),
      refName: "empty timeline",
    },
    {
      name: `beats placed < ${LATE_S * 1000} ms ahead while recording, ${events(GOAL_COUNT)} drawn`,
      unit: `of ${drawn.length}`,
      value: late,
      goal: "0",
      met: late === 0,
    },
    {
      name: `dot drag move + layout, worst p90 at ${events(GOAL_COUNT)}`,
      unit: "ms",
      value: moveWorst,
      ref: Math.max(...drags.map((d) => q(d.bare.moveLayout, 0.9))),
      refName: "same pointermoves, no drag",
      goal: `≤ ${GOAL_MOVE_MS}`,
      met: moveWorst <= GOAL_MOVE_MS,
    },
  ]);
}

// Every call first installs the page-side helpers the measurements share.
const withHelpers = (fn) => `async (args) => { (${installHelpers})(); return (${fn})(args); }`;
await runInEngines((run) => measure((fn, args) => run(withHelpers(fn), args)), printResults);
