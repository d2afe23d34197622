// Page drawing benchmark in headless Chromium at the window's size (940 × 850):
// start-up from the controller module's first statement to the first complete
// drawing, and the cost of one pad-grid and one knob redraw (knobs redraw on
// every drag move and every MIDI control change). Goal: each redraw < 2 ms.
// Usage: node bench/page-render.js [loads] [calls]
import { launchBrowser, startServer } from "../tests/browser/harness.js";
import { printResult } from "./result.js";

const loads = Number(process.argv[2] ?? 7);
const calls = Number(process.argv[3] ?? 500);
const VIEWPORT = { width: 940, height: 850 };

// Installed before the page's scripts: notes when the catalogue has loaded,
// when start-up has drawn everything, and when that drawing reached a frame.
function hookStartUp() {
  let app;
  Object.defineProperty(window, "vekkoApp", {
    configurable: true,
    get: () => app,
    set(value) {
      app = value;
      const init = app.i18n.init.bind(app.i18n);
      app.i18n.init = async () => {
        await init();
        window.__catalogueAt = performance.now();
      };
      let ready;
      Object.defineProperty(app, "ready", {
        get: () => ready,
        set(promise) {
          ready = promise.then(() => {
            window.__drawnAt = performance.now();
            return new Promise((resolve) =>
              requestAnimationFrame(() => {
                window.__frameAt = performance.now();
                resolve();
              }),
            );
          });
        },
      });
    },
  });
}

function quantiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted.at(-1) };
}

// Runs in the page: each redraw timed alone, then with the style and layout
// it forces (what the next frame would pay).
async function timeRedraws(count) {
  const app = window.vekkoApp;
  await app.ready;
  const grid = document.getElementById("pads-grid");
  const knobsGrid = document.getElementById("knobs-grid");
  const run = (fn, flush) => {
    const samples = [];
    for (let i = 0; i < count + 20; i++) {
      const t0 = performance.now();
      fn(i);
      if (flush) {
        flush.getBoundingClientRect();
      }
      if (i >= 20) {
        samples.push(performance.now() - t0);
      }
    }
    return samples;
  };
  // A knob drag move: set the position, drop the pickup record, redraw.
  const dragMove = (i) => {
    app.applyKnobValue(app.knobs[1], (i % 100) / 100);
    app.resetKnobPickup("knob2");
    app.renderKnobs();
  };
  return {
    renderGrid: run(() => app.renderGrid()),
    renderGridLayout: run(() => app.renderGrid(), grid.lastElementChild),
    renderKnobs: run(() => app.renderKnobs()),
    renderKnobsLayout: run(() => app.renderKnobs(), knobsGrid.lastElementChild),
    knobDragMove: run(dragMove, knobsGrid.lastElementChild),
  };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const startUps = [];
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    await page.addInitScript(hookStartUp);
    await page.goto(`${server.url}/index.html`);
    startUps.push(
      await page.evaluate(async () => {
        await window.vekkoApp.ready;
        const start = performance.getEntriesByName("vekko:app-start")[0].startTime;
        return {
          moduleStart: start,
          catalogue: window.__catalogueAt - start,
          drawn: window.__drawnAt - start,
          frame: window.__frameAt - start,
          drawing: window.__drawnAt - window.__catalogueAt,
        };
      }),
    );
    await context.close();
  }

  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  await page.goto(`${server.url}/index.html`);
  const redraws = await page.evaluate(timeRedraws, calls);
  await context.close();

  const fmt = (v) => v.toFixed(3).padStart(9);
  console.log(`Chromium ${browser.version()}, ${VIEWPORT.width} × ${VIEWPORT.height}`);
  console.log(`\nStart-up, ${loads} fresh loads (ms from the controller module's start)`);
  console.log("                         median       p95       max");
  const startRows = [
    ["navigation → module", "moduleStart"],
    ["catalogue loaded", "catalogue"],
    ["page drawn (init done)", "drawn"],
    ["first frame after it", "frame"],
    ["drawing steps only", "drawing"],
  ];
  for (const [label, key] of startRows) {
    const q = quantiles(startUps.map((s) => s[key]));
    console.log(`${label.padEnd(24)}${fmt(q.median)}${fmt(q.p95)}${fmt(q.max)}`);
  }
  console.log(`\nRedraws, ${calls} calls each after 20 warm-up calls (ms per call)`);
  console.log("                         median       p95       max");
  const redrawRows = [
    ["renderGrid", "renderGrid"],
    ["renderGrid + layout", "renderGridLayout"],
    ["renderKnobs", "renderKnobs"],
    ["renderKnobs + layout", "renderKnobsLayout"],
    ["knob drag move + layout", "knobDragMove"],
  ];
  for (const [label, key] of redrawRows) {
    const q = quantiles(redraws[key]);
    console.log(`${label.padEnd(24)}${fmt(q.median)}${fmt(q.p95)}${fmt(q.max)}`);
  }
  const redraw = (name, key) => {
    const value = quantiles(redraws[key]).median;
    return { name, unit: "ms", value, goal: "< 2", met: value < 2 };
  };
  printResult("page-render", "chromium", [
    {
      name: "start-up: module start → page drawn",
      unit: "ms",
      value: quantiles(startUps.map((s) => s.drawn)).median,
    },
    redraw("pad grid redraw + layout", "renderGridLayout"),
    redraw("knob redraw + layout", "renderKnobsLayout"),
    redraw("knob drag move + layout", "knobDragMove"),
  ]);
} finally {
  await browser.close();
  await server.close();
}
