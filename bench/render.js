// Export benchmark: render and encode the longest loop (4 bars at 40 BPM, 24 s)
// with 64, 256 and 1024 events in headless Chromium and print the figures.
// build = making the voices' nodes, encode = WAV bytes, render = the rest
// (context, noise buffer, the offline render with its pauses).
// Usage: node bench/render.js [runs]
import { startServer, launchBrowser } from "../tests/browser/harness.js";
import { printRenderTable, renderBenchInPage } from "./render-page.js";

const runs = Number(process.argv[2] ?? 3);
const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}/__blank.html`);
  const results = await page.evaluate(renderBenchInPage, { runs });
  printRenderTable(
    `Chromium ${browser.version()}, 24 s loop, median of ${runs} runs after a warm-up`,
    results,
  );
} finally {
  await browser.close();
  await server.close();
}
