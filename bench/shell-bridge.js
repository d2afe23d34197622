// Measures the real program: start-up (exec to page loaded, median of 5), the
// bridge's round trip, and a 4,233,644-byte array (the longest WAV) through
// invoke to a command that ignores it, both ways the bridge carries bytes in
// the same run: a typed array, staged as request bodies, against the same
// bytes as a JSON list of numbers; with the shell's peak memory growth for
// each. Run under X, e.g.
//   xvfb-run -a node bench/shell-bridge.js
// VEKKO_BINARY picks the program (default build/debug/vekko; prefer a Release build).
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import { startDriver } from "../tests/e2e/webdriver.js";
import { printResult } from "./result.js";

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const LONGEST_WAV_BYTES = 4233644;
const BYTE_ROUNDS = 5;

// The program WebKitWebDriver started last: the driver's newest child.
const shellPid = (driver) =>
  Number(execFileSync("pgrep", ["-n", "-P", String(driver.proc.pid)], { encoding: "utf8" }).trim());
const statusKiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
// Writing 5 to clear_refs restarts the peak (VmHWM) from the present size.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5");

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

  // Built before the clock starts, as the page holds its render.
  const ways = [
    {
      label: "typed array, staged",
      make: `new Uint8Array(${LONGEST_WAV_BYTES}).map((_, i) => i & 255)`,
    },
    {
      label: "JSON list of numbers",
      make: `Array.from({ length: ${LONGEST_WAV_BYTES} }, (_, i) => i & 255)`,
    },
  ];
  const pid = shellPid(driver);
  const figures = ways.map(() => ({ ms: [], growth: [] }));
  const stringify = [];
  await session.cmd("POST", "/timeouts", { script: 600000 });
  for (let round = 0; round < BYTE_ROUNDS; round++) {
    for (const [i, way] of ways.entries()) {
      const before = statusKiB(pid, "VmRSS");
      resetPeak(pid);
      const big = await session.executeAsync(`
        const data = ${way.make};
        const t0 = performance.now();
        await window.vekkoShell.invoke("set_webview_zoom", { zoom: 1, data });
        const total = performance.now() - t0;
        const s0 = performance.now();
        if (Array.isArray(data)) JSON.stringify({ cmd: "set_webview_zoom", args: { zoom: 1, data } });
        return { total, stringify: performance.now() - s0 };`);
      figures[i].growth.push(((statusKiB(pid, "VmHWM") - before) * 1024) / LONGEST_WAV_BYTES);
      figures[i].ms.push(big.value.total);
      if (i === 1) {
        stringify.push(big.value.stringify);
      }
    }
  }
  const runs = (xs, digits = 0) => `[${xs.map((x) => x.toFixed(digits)).join(", ")}]`;
  const load = os
    .loadavg()
    .map((l) => l.toFixed(2))
    .join(" ");
  console.log(
    `${LONGEST_WAV_BYTES}-byte array through invoke to a command that ignores it, median of ${BYTE_ROUNDS}` +
      ` (${os.cpus().length} cores, load ${load}):`,
  );
  for (const [i, way] of ways.entries()) {
    const f = figures[i];
    console.log(
      `  ${way.label}: ${median(f.ms).toFixed(0)} ms ${runs(f.ms)}; shell peak growth ${f.growth[0].toFixed(2)}× the bytes` +
        ` on the first call, ${median(f.growth.slice(1)).toFixed(2)}× after it (memory freed by earlier calls is reused) ${runs(f.growth, 2)}`,
    );
  }
  console.log(
    `  staged against the list: ${(median(figures[1].ms) / median(figures[0].ms)).toFixed(1)}× faster; JSON.stringify of the list alone ${median(stringify).toFixed(0)} ms`,
  );
  const refName = "JSON list of numbers";
  printResult("shell-bridge", "webkit", [
    { name: "start-up: session request → page loaded", unit: "ms", value: median(startups) },
    { name: "bridge round trip (get_window_size)", unit: "ms", value: median(trips.value) },
    {
      name: `${LONGEST_WAV_BYTES.toLocaleString("en")} bytes through invoke, staged`,
      unit: "ms",
      value: median(figures[0].ms),
      ref: median(figures[1].ms),
      refName,
    },
    {
      name: "shell peak growth, first call, staged",
      unit: "× bytes",
      value: figures[0].growth[0],
      ref: figures[1].growth[0],
      refName,
    },
  ]);
  await session.close();
} finally {
  await driver.stop();
}
