// Autosave cost in Chromium: buildPayload + JSON.stringify + localStorage.setItem,
// which the controller runs after every recorded hit. Prints the time per save.
// Run: node bench/autosave.js   (the machine's load shows directly in the figures)
import os from "node:os";
import { launchBrowser, openPage, startServer } from "../tests/browser/harness.js";

const ROUNDS = 3;
const SIZES = [
  { events: 10, saves: 1000 },
  { events: 1000, saves: 200 },
  { events: 10000, saves: 20 },
];
// Beyond the storage quota: shows what the controller will be told.
const OVERSIZE = 100000;

function measure(page, plan) {
  return page.evaluate(async ({ sizes, rounds, oversize }) => {
    const { ProjectStore } = await import("./js/project-store.js");
    const { cloneDefaultKnobs, cloneDefaultPads } = await import("./js/constants.js");

    // Unsnapped hits carry full-precision positions, the longest form a hit takes.
    let seed = 7;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const live = (count, projectName) => {
      const pads = cloneDefaultPads();
      const recordedEvents = Array.from({ length: count }, () => {
        const pad = pads[Math.floor(random() * 16)];
        const { id: padId, synth, label, color } = pad;
        return {
          beatPos: random() * 16,
          padId,
          synth,
          label,
          color,
          vel: 1 + Math.floor(random() * 127),
        };
      });
      return {
        projectName,
        audio: { masterVolume: 85, filterNorm: 1, filterQ: 0.8, decayScale: 1, clickVolume: 100 },
        sequencer: {
          bpm: 100,
          bars: 4,
          metronomeOn: true,
          quantizeGrid: "1/16",
          autoQuantize: false,
          recordedEvents,
        },
        knobs: cloneDefaultKnobs(),
        pads,
      };
    };
    const meanMs = (count, fn) => {
      const start = performance.now();
      for (let i = 0; i < count; i++) {
        fn();
      }
      return (performance.now() - start) / count;
    };
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

    const cases = sizes.map((size) => ({ ...size, name: "無題プロジェクト" }));
    cases.splice(2, 0, { ...sizes[1], name: "Untitled" });
    const results = [];
    for (const { events, saves, name } of cases) {
      const state = live(events, name);
      const save = () => ProjectStore.saveToLocalStorage(ProjectStore.buildPayload(state));
      const serialise = () => JSON.stringify(ProjectStore.buildPayload(state));
      meanMs(Math.min(20, saves), save);
      const total = [];
      const stringify = [];
      for (let r = 0; r < rounds; r++) {
        total.push(meanMs(saves, save));
        stringify.push(meanMs(saves, serialise));
      }
      results.push({
        events,
        name,
        chars: serialise().length,
        saves,
        total: median(total),
        stringify: median(stringify),
        spread: [Math.min(...total), Math.max(...total)],
      });
      localStorage.clear();
    }

    const huge = live(oversize, "無題プロジェクト");
    let refusal = "stored";
    try {
      ProjectStore.saveToLocalStorage(ProjectStore.buildPayload(huge));
    } catch (e) {
      refusal = `${e.name}`;
    }
    localStorage.clear();
    return {
      results,
      oversize: {
        events: oversize,
        chars: JSON.stringify(ProjectStore.buildPayload(huge)).length,
        refusal,
      },
    };
  }, plan);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.url, {
    pagePath: "/__blank.html",
    bridge: false,
  });
  const load = os.loadavg()[0].toFixed(1);
  const { results, oversize } = await measure(page, {
    sizes: SIZES,
    rounds: ROUNDS,
    oversize: OVERSIZE,
  });
  console.log(
    `Chromium ${browser.version()}, ${os.cpus().length} cores, load average ${load} at start`,
  );
  console.log(
    "autosave = buildPayload + JSON.stringify + localStorage.setItem; median of 3 rounds",
  );
  console.log(
    "events  project name       document   ms/save  (stringify  setItem)  rounds min-max",
  );
  for (const r of results) {
    const size =
      r.chars >= 1e6
        ? `${(r.chars / 1e6).toFixed(2)} M chars`
        : `${(r.chars / 1e3).toFixed(1)} k chars`;
    console.log(
      [
        String(r.events).padStart(6),
        `  ${r.name.padEnd(16)}`,
        size.padStart(12),
        r.total.toFixed(3).padStart(9),
        `  (${r.stringify.toFixed(3).padStart(8)}`,
        `${Math.max(0, r.total - r.stringify)
          .toFixed(3)
          .padStart(8)})`,
        `  ${r.spread[0].toFixed(3)}-${r.spread[1].toFixed(3)}`,
      ].join(""),
    );
  }
  console.log(
    `${oversize.events} events (${(oversize.chars / 1e6).toFixed(2)} M chars): ${oversize.refusal}`,
  );
} finally {
  await browser.close();
  await server.close();
}
