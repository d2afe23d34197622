// Measures the real program: start-up (exec to page loaded, median of 5), the
// bridge's round trip, and a 4,233,644-byte array (the longest WAV) sent
// through invoke and parsed by the shell. Run under X, e.g.
//   xvfb-run -a node bench/shell-bridge.js
// VEKKO_BINARY picks the program (default build/debug/vekko; prefer a Release build).
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { startDriver } from "../tests/e2e/webdriver.js";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const LONGEST_WAV_BYTES = 4233644;

function peakKiB(pattern) {
  try {
    const pids = execFileSync("pgrep", ["-f", pattern], { encoding: "utf8" }).trim().split("\n");
    return Math.max(
      ...pids.map((pid) => {
        const status = readFileSync(`/proc/${pid}/status`, "utf8");
        return Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
      }),
    );
  } catch {
    return NaN;
  }
}

const driver = await startDriver();
try {
  const startups = [];
  let session;
  for (let i = 0; i < 5; i++) {
    const t0 = Date.now();
    session = await driver.newSession();
    await session.waitForPage();
    const loaded = await session.execute(
      "const n = performance.getEntriesByType('navigation')[0]; return performance.timeOrigin + n.loadEventEnd;",
    );
    startups.push(loaded - t0);
    if (i < 4) {
      await session.close();
    }
  }
  console.log(
    `start-up (session request to page loaded): median ${median(startups).toFixed(0)} ms of [${startups.map((x) => x.toFixed(0)).join(", ")}]`,
  );

  // The page's clock is coarse, so time batches of calls and take the median batch.
  const trips = await session.executeAsync(`
    const perCall = [];
    for (let batch = 0; batch < 15; batch++) {
      const t = performance.now();
      for (let i = 0; i < 20; i++) {
        await window.vekkoShell.invoke("get_window_size");
      }
      perCall.push((performance.now() - t) / 20);
    }
    return perCall;`);
  console.log(
    `bridge round trip (get_window_size, 15 batches of 20): median ${median(trips.value).toFixed(3)} ms per call`,
  );

  const shellBefore = peakKiB("vekko --automation");
  const big = await session.executeAsync(`
    const data = Array.from({ length: ${LONGEST_WAV_BYTES} }, (_, i) => i & 255);
    const s0 = performance.now();
    const text = JSON.stringify({ cmd: "set_webview_zoom", args: { zoom: 1, data } });
    const stringify = performance.now() - s0;
    const t0 = performance.now();
    // An extra key is parsed with the message and then ignored by the command.
    await window.vekkoShell.invoke("set_webview_zoom", { zoom: 1, data });
    return { total: performance.now() - t0, stringify, chars: text.length };`);
  const shellAfter = peakKiB("vekko --automation");
  const webProcess = peakKiB("WebKitWebProcess");
  console.log(
    `4,233,644-byte array through invoke (stringify, transit, parse, answer): ${big.value.total.toFixed(0)} ms; JSON.stringify alone ${big.value.stringify.toFixed(0)} ms for ${big.value.chars} characters`,
  );
  console.log(
    `shell process peak RSS: ${(shellBefore / 1024).toFixed(0)} MiB before, ${(shellAfter / 1024).toFixed(0)} MiB after; web process peak ${(webProcess / 1024).toFixed(0)} MiB`,
  );
  await session.close();
} finally {
  await driver.stop();
}
