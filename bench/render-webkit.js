// The export benchmark in the program's own web view (WebKitGTK), driven
// through WebKitWebDriver. Run under X with a built program, e.g.
//   VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/render-webkit.js [runs]
import { startDriver } from "../tests/e2e/webdriver.js";
import { renderBenchInPage } from "./render-page.js";

const runs = Number(process.argv[2] ?? 3);
const driver = await startDriver();
try {
  const session = await driver.newSession();
  await session.waitForPage();
  const answer = await session.executeAsync(
    `return (${renderBenchInPage})(${JSON.stringify({ moduleUrl: "./js/audio-engine.js", runs })});`,
  );
  if (answer.error) {
    throw new Error(answer.error);
  }
  console.log(`WebKitGTK web view, 24 s loop, median of ${runs} runs after a warm-up`);
  console.log("events  total ms  build ms  render ms  encode ms  x real time  bytes");
  for (const r of answer.value) {
    console.log(
      [
        String(r.events).padStart(6),
        r.totalMs.toFixed(1).padStart(9),
        r.buildMs.toFixed(1).padStart(9),
        r.renderMs.toFixed(1).padStart(10),
        r.encodeMs.toFixed(1).padStart(10),
        r.realtimeFactor.toFixed(1).padStart(12),
        String(r.bytes).padStart(8),
      ].join(" "),
    );
  }
  await session.close();
} finally {
  await driver.stop();
}
