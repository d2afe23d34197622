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

  const trips = await session.executeAsync(`
    const times = [];
    for (let i = 0; i < 300; i++) {
      const t = performance.now();
      await window.vekkoShell.invoke("get_window_size");
      times.push(performance.now() - t);
    }
    return times;`);
  console.log(
    `bridge round trip (get_window_size, 300 calls): median ${median(trips.value).toFixed(3)} ms`,
  );

  const shellBefore = peakKiB("vekko --automation");
  const big = await session.executeAsync(`
    const data = Array.from({ length: ${LONGEST_WAV_BYTES} }, (_, i) => i & 255);
    const t0 = performance.now();
    // An extra key is parsed with the message and then ignored by the command.
    await window.vekkoShell.invoke("set_webview_zoom", { zoom: 1, data });
    return performance.now() - t0;`);
  const shellAfter = peakKiB("vekko --automation");
  const webProcess = peakKiB("WebKitWebProcess");
  console.log(
    `4,233,644-byte array through invoke (stringify, transit, parse, answer): ${big.value.toFixed(0)} ms`,
  );
  console.log(
    `shell process peak RSS: ${(shellBefore / 1024).toFixed(0)} MiB before, ${(shellAfter / 1024).toFixed(0)} MiB after; web process peak ${(webProcess / 1024).toFixed(0)} MiB`,
  );
  await session.close();
} finally {
  await driver.stop();
}
