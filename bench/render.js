// Export benchmark in headless Chromium: render and encode the longest loop
// (4 bars at 40 BPM, 24 s) with 256, 1,024 and 4,096 hits, each beside the
// previous export (every hit as live nodes) run in turn with it, and how far
// the two sound apart. stems = the engine rendering the oscillators it alone
// makes, on its own thread while the mix runs; mix = every layer computed and
// summed, waiting for those at its end; wav = the master filter and level
// written as WAV bytes. Goal: 1,024 hits at 100× real time or more in the
// program's web view (bench/render-webkit.js), cost no worse than linear.
// Usage: node bench/render.js [runs]
import os from "node:os";
import { startServer, launchBrowser } from "../tests/browser/harness.js";
import { printRenderTable, renderBenchInPage, renderResultFigures } from "./render-page.js";
import { printResult } from "./result.js";

const runs = Number(process.argv[2] ?? 3);
const load = () => os.loadavg()[0].toFixed(2);
const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}/__blank.html`);
  const loadBefore = load();
  const results = await page.evaluate(renderBenchInPage, { runs });
  printRenderTable(
    `Chromium ${browser.version()}, 24 s loop, median of ${runs} runs after a warm-up` +
      ` (load ${loadBefore} → ${load()} on ${os.cpus().length} cores)`,
    results,
  );
  printResult("render", "chromium", renderResultFigures(results));
} finally {
  await browser.close();
  await server.close();
}
