// Autosave cost, in headless Chromium and, when VEKKO_BINARY names a built
// program, in that program's own web view through WebKitWebDriver. The
// controller autosaves after every change: buildPayload, the stored text,
// localStorage.setItem. Each save here follows an in-place edit (a hit moved,
// as a drag does), so storage never sees the same text twice. Beside it, taking
// turns with it, the reference: the same edits saved through a plain
// JSON.stringify + setItem of the same payload, as autosave did before.
// Goal: ≤ 5 ms per autosave at 10,000 events in the program's web view.
//   1. ms per save at 10, 1,000 (with a Latin-1 and a Japanese project name:
//      a single character beyond Latin-1 makes the whole text two bytes a
//      character) and 10,000 events; the text alone beside JSON.stringify
//      alone (what is left of a save is setItem).
//   2. The first save of a list of new hits (an opened project): nothing to reuse.
//   3. A project beyond the storage quota: what each path reports.
// Usage: node bench/autosave.js [samples per path and size, default 41]
//   VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/autosave.js
import os from "node:os";
import { runInEngines } from "./engines.js";
import { printResult } from "./result.js";

// Many short samples, the paths taking turns in a rotating order: on a shared
// machine the page is often descheduled for tens of ms, which a median of
// short samples leaves out and a mean of long rounds does not. A sample is
// `saves` saves, a few ms, as WebKit's clock counts whole ms.
const ROUNDS = Number(process.argv[2] ?? 41);
const SIZES = [
  { events: 10, saves: 200, name: "無題プロジェクト" },
  { events: 1000, saves: 5, name: "Untitled" },
  { events: 1000, saves: 5, name: "無題プロジェクト" },
  { events: 10000, saves: 1, name: "無題プロジェクト" },
];
const GOAL_EVENTS = 10000;
const GOAL_MS = 5;
const COLD_EVENTS = 10000;
const COLD_ROUNDS = 11;
const OVERSIZE = 100000;
// A pause after each sample, as between two edits: storage hands each text to
// another process, whose work would otherwise land in the next sample.
const SETTLE_MS = 40;

// ---- page side: self-contained, sent as script text ----

async function measureInPage({ sizes, rounds, settleMs, coldEvents, coldRounds, oversize }) {
  const { ProjectStore } = await import("./js/project-store.js");
  const { STORAGE_KEYS, cloneDefaultKnobs, cloneDefaultPads } = await import("./js/constants.js");
  const key = STORAGE_KEYS.PROJECT;
  const kept = localStorage.getItem(key);

  // Unsnapped hits carry full-precision positions, the longest form a hit takes.
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const hits = (pads, count) =>
    Array.from({ length: count }, () => {
      const { id: padId, synth, label, color } = pads[Math.floor(random() * 16)];
      return {
        beatPos: random() * 16,
        padId,
        synth,
        label,
        color,
        vel: 1 + Math.floor(random() * 127),
      };
    });
  const live = (count, projectName) => {
    const pads = cloneDefaultPads();
    return {
      projectName,
      audio: { masterVolume: 85, filterNorm: 1, filterQ: 0.8, decayScale: 1, clickVolume: 100 },
      sequencer: {
        bpm: 100,
        bars: 4,
        metronomeOn: true,
        quantizeGrid: "1/16",
        autoQuantize: false,
        recordedEvents: hits(pads, count),
      },
      knobs: cloneDefaultKnobs(),
      pads,
    };
  };
  // A drag of one hit, a different one each time.
  let step = 0;
  const edit = (state) => {
    const list = state.sequencer.recordedEvents;
    step += 1;
    list[(step * 7919) % list.length].beatPos = (step % 1600) / 100;
  };
  const paths = {
    now: (state) => ProjectStore.saveToLocalStorage(ProjectStore.buildPayload(state)),
    plain: (state) => localStorage.setItem(key, JSON.stringify(ProjectStore.buildPayload(state))),
    nowText: (state) => ProjectStore.storedText(ProjectStore.buildPayload(state)),
    plainText: (state) => JSON.stringify(ProjectStore.buildPayload(state)),
  };
  const msPer = (count, fn) => {
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      fn();
    }
    return (performance.now() - start) / count;
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, settleMs));
  const quantile = (list, q) => [...list].sort((a, b) => a - b)[Math.floor((list.length - 1) * q)];
  const median = (list) => quantile(list, 0.5);

  const results = [];
  for (const { events, saves, name } of sizes) {
    const state = live(events, name);
    const times = { now: [], plain: [], nowText: [], plainText: [] };
    const order = Object.keys(times);
    for (const path of order) {
      msPer(saves, () => (edit(state), paths[path](state)));
    }
    for (let r = 0; r < rounds; r++) {
      for (let p = 0; p < order.length; p++) {
        const path = order[(p + r) % order.length];
        times[path].push(msPer(saves, () => (edit(state), paths[path](state))));
        await settle();
      }
    }
    paths.now(state);
    const same = localStorage.getItem(key) === paths.plainText(state);
    const row = { events, name, saves, chars: paths.plainText(state).length, same };
    for (const [path, list] of Object.entries(times)) {
      row[path] = median(list);
      row[`${path}Quartiles`] = [quantile(list, 0.25), quantile(list, 0.75)];
    }
    results.push(row);
  }

  // New hit objects with new values: every text is made afresh.
  const cold = { now: [], plain: [] };
  for (let r = 0; r < coldRounds; r++) {
    for (const path of Object.keys(cold)) {
      const state = live(coldEvents, "無題プロジェクト");
      cold[path].push(msPer(1, () => paths[path](state)));
      await settle();
    }
  }

  const huge = live(oversize, "無題プロジェクト");
  const refusal = {};
  for (const path of ["now", "plain"]) {
    try {
      paths[path](huge);
      refusal[path] = "stored";
    } catch (e) {
      refusal[path] = `${e.name}: ${e.message}`;
    }
  }
  const hugeChars = paths.plainText(huge).length;

  if (kept === null) {
    localStorage.removeItem(key);
  } else {
    localStorage.setItem(key, kept);
  }
  return {
    results,
    cold: { events: coldEvents, now: median(cold.now), plain: median(cold.plain) },
    oversize: { events: oversize, chars: hugeChars, refusal },
  };
}

// ---- runner side ----

const fixed = (ms) => ms.toFixed(3).padStart(8);
const quartiles = ([lo, hi]) => `${lo.toFixed(2)}-${hi.toFixed(2)}`;

function chars(n) {
  return n >= 1e6 ? `${(n / 1e6).toFixed(2)} M` : `${(n / 1e3).toFixed(1)} k`;
}

function print(title, { results, cold, oversize }, engine) {
  console.log(`\n${title}`);
  console.log(
    `${os.cpus().length} cores, load average ${os.loadavg()[0].toFixed(1)} after the run; ` +
      `medians of ${ROUNDS} samples, ms per save`,
  );
  console.log(
    "events  project name      text chars |  autosave  reference  ratio | " +
      " text    JSON.stringify | autosave quartiles  reference quartiles",
  );
  for (const r of results) {
    console.log(
      [
        String(r.events).padStart(6),
        `  ${r.name.padEnd(16)}`,
        chars(r.chars).padStart(9),
        "  |",
        fixed(r.now).padStart(10),
        fixed(r.plain).padStart(11),
        `${(r.now / r.plain).toFixed(2)}`.padStart(7),
        " |",
        fixed(r.nowText),
        fixed(r.plainText).padStart(16),
        " | ",
        quartiles(r.nowQuartiles).padStart(14),
        quartiles(r.plainQuartiles).padStart(20),
        r.same ? "" : "  TEXT DIFFERS FROM JSON.stringify",
      ].join(""),
    );
  }
  const goal = results.find((r) => r.events === GOAL_EVENTS);
  if (goal) {
    const verdict = goal.now <= GOAL_MS ? "met" : "missed";
    console.log(
      `goal ≤ ${GOAL_MS} ms at ${GOAL_EVENTS} events: ${goal.now.toFixed(2)} ms, ${verdict}`,
    );
  }
  console.log(
    `first save of ${cold.events} new hits: ${cold.now.toFixed(2)} ms ` +
      `(reference ${cold.plain.toFixed(2)} ms, ratio ${(cold.now / cold.plain).toFixed(2)})`,
  );
  console.log(`${oversize.events} events (${chars(oversize.chars)} chars):`);
  console.log(`  autosave:  ${oversize.refusal.now}`);
  console.log(`  reference: ${oversize.refusal.plain}`);
  const refName = "JSON.stringify + setItem";
  printResult("autosave", engine, [
    ...results.map((r) => ({
      name: `autosave, ${r.events.toLocaleString("en")} events, ${/^[\x20-\xff]*$/.test(r.name) ? "Latin-1" : "Japanese"} name`,
      unit: "ms",
      value: r.now,
      ref: r.plain,
      refName,
      ...(r.events === GOAL_EVENTS && { goal: `≤ ${GOAL_MS}`, met: r.now <= GOAL_MS }),
    })),
    {
      name: `first save of ${cold.events.toLocaleString("en")} new hits`,
      unit: "ms",
      value: cold.now,
      ref: cold.plain,
      refName,
    },
  ]);
}

const plan = {
  sizes: SIZES,
  rounds: ROUNDS,
  settleMs: SETTLE_MS,
  coldEvents: COLD_EVENTS,
  coldRounds: COLD_ROUNDS,
  oversize: OVERSIZE,
};
console.log(`load average ${os.loadavg()[0].toFixed(1)} at start`);
await runInEngines((run) => run(measureInPage, plan), print);
