// The export benchmark (see bench/render.js) in the program's own web view
// (WebKitGTK), driven through WebKitWebDriver. Run under X with a built program:
//   VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/render-webkit.js [runs]
import os from "node:os";
import { startDriver } from "../tests/e2e/webdriver.js";
import { printRenderTable, renderBenchInPage, renderResultFigures } from "./render-page.js";
import { printResult } from "./result.js";

const runs = Number(process.argv[2] ?? 3);
const load = () => os.loadavg()[0].toFixed(2);
const driver = await startDriver();
try {
  const session = await driver.newSession();
  await session.waitForPage();
  await session.cmd("POST", "/timeouts", { script: 600000 });
  const loadBefore = load();
  const answer = await session.executeAsync(
    `return (${renderBenchInPage})(${JSON.stringify({ moduleUrl: "./js/audio-engine.js", runs })});`,
  );
  if (answer.error) {
    throw new Error(answer.error);
  }
  printRenderTable(
    `WebKitGTK web view, 24 s loop, median of ${runs} runs after a warm-up` +
      ` (load ${loadBefore} → ${load()} on ${os.cpus().length} cores)`,
    answer.value,
  );
  printResult("render", "webkit", renderResultFigures(answer.value));
  await session.close();
} finally {
  await driver.stop();
}
