// Export benchmark: render and encode the longest loop (4 bars at 40 BPM, 24 s)
// with 64, 256 and 1024 events in headless Chromium and print the figures.
// build = making the voices' nodes, encode = WAV bytes, render = the rest
// (context, noise buffer, the offline render with its pauses).
// Usage: node bench/render.js [runs]
import { startServer, launchBrowser } from "../tests/browser/harness.js";
import { renderBenchInPage } from "./render-page.js";

const runs = Number(process.argv[2] ?? 3);
const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}/__blank.html`);
  const results = await page.evaluate(renderBenchInPage, { runs });
  console.log(`Chromium ${browser.version()}, 24 s loop, median of ${runs} runs after a warm-up`);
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
} finally {
  await browser.close();
  await server.close();
}
