// Start-up of the real program beside the engine's own minimal browser
// (WebKitGTK's MiniBrowser) opening a page of 16 coloured elements, in turns
// through one WebKitWebDriver: from the session request to the frame that
// shows the pads (a mark the page sets in the animation frame after start-up
// has drawn them) against the same frame of the 16-element page. The
// reference needs one command more (MiniBrowser under automation opens
// about:blank, so the page is navigated to), which counts against it. Also
// each page's first contentful paint: the program's first frame comes before
// its modules have run, and the frame with the pads waits for the UI process
// to take that one (long under Xvfb's software GL), a wait MiniBrowser has
// behind it with about:blank.
//
//   cmake --build build/<dir> && VEKKO_BINARY=$PWD/build/<dir>/vekko xvfb-run -a node bench/startup.js [pairs, default 7]
//
// Goal: the program's median within 1.2× the reference's.
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { printResult } from "./result.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.VEKKO_BINARY ??= path.join(ROOT, "build/bench-release/vekko");
const { startDriver } = await import("../tests/e2e/webdriver.js");

const PAIRS = Number(process.argv[2] ?? 7);
const GOAL_RATIO = 1.2;
const MINI_BROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const DRAWN_MARK = "vekko:drawn";

// The same mark at the same moment: the animation frame after the elements exist.
const REFERENCE_PAGE = `<!doctype html>
<meta charset="utf-8"><title>16 pads</title>
<style>
  body { display: grid; grid-template-columns: repeat(4, 96px); gap: 8px; font: 14px sans-serif; }
  .pad { height: 96px; border-radius: 8px; background: #d45b52; color: #fff; display: grid; place-items: center; }
</style>
${Array.from({ length: 16 }, (_, i) => `<div class="pad">${i + 1}</div>`).join("\n")}
<script>requestAnimationFrame(() => performance.mark("${DRAWN_MARK}"));</script>
`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Wall-clock times of the page's mark, once it is set, and of its first
// contentful paint (the web view's first frame with anything in it).
async function markedAt(session) {
  for (let i = 0; i < 300; i++) {
    const at = await session.execute(
      `const m = performance.getEntriesByName("${DRAWN_MARK}")[0];
       const p = performance.getEntriesByName("first-contentful-paint")[0];
       return m ? { drawn: performance.timeOrigin + m.startTime,
                    painted: p ? performance.timeOrigin + p.startTime : NaN } : null;`,
    );
    if (at !== null) {
      return at;
    }
    await sleep(20);
  }
  throw new Error("the page never set its mark");
}

async function startProgram(driver) {
  const t0 = Date.now();
  const session = await driver.newSession();
  const at = await markedAt(session);
  const pads = await session.execute("return document.querySelectorAll('.pad-btn').length;");
  await session.close();
  if (pads !== 16) {
    throw new Error(`the program drew ${pads} pads`);
  }
  return { drawn: at.drawn - t0, painted: at.painted - t0 };
}

async function startReference(driver, url) {
  const t0 = Date.now();
  const session = await driver.newSession(["--automation"], MINI_BROWSER);
  await session.navigate(url);
  const at = await markedAt(session);
  await session.close();
  return { drawn: at.drawn - t0, painted: at.painted - t0 };
}

if (!existsSync(process.env.VEKKO_BINARY) || !existsSync(MINI_BROWSER)) {
  console.error(`startup: needs ${process.env.VEKKO_BINARY} and ${MINI_BROWSER}`);
  process.exit(2);
}
const dir = await mkdtemp(path.join(os.tmpdir(), "vekko-startup-"));
const pageFile = path.join(dir, "pads.html");
await writeFile(pageFile, REFERENCE_PAGE);
const driver = await startDriver();
const program = [];
const reference = [];
try {
  // One start of each first, not counted: the file cache and fontconfig warm up.
  await startProgram(driver);
  await startReference(driver, `file://${pageFile}`);
  for (let i = 0; i < PAIRS; i++) {
    program.push(await startProgram(driver));
    reference.push(await startReference(driver, `file://${pageFile}`));
  }
} finally {
  await driver.stop();
  await rm(dir, { recursive: true, force: true });
}

const list = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
// Each figure: the program's median, the reference's, and the median of the pairs' ratios.
const figure = (key) => {
  const a = program.map((run) => run[key]);
  const b = reference.map((run) => run[key]);
  return { a, b, ratio: median(a.map((x, i) => x / b[i])) };
};
const drawn = figure("drawn");
const painted = figure("painted");
console.log(
  `${os.cpus().length} cores, load average ${os
    .loadavg()
    .map((l) => l.toFixed(2))
    .join(" ")}; ${PAIRS} pairs in turns; ms from the session request`,
);
for (const [label, f] of [
  ["pads drawn", drawn],
  ["first contentful paint", painted],
]) {
  console.log(`${label}: program median ${median(f.a).toFixed(0)} [${list(f.a)}]`);
  console.log(`${label}: MiniBrowser median ${median(f.b).toFixed(0)} [${list(f.b)}]`);
  console.log(`${label}: ratio, pair by pair, median ${f.ratio.toFixed(2)}×`);
}
printResult("startup", "webkit", [
  {
    name: "start-up: session request → pads drawn",
    unit: "ms",
    value: median(drawn.a),
    ref: median(drawn.b),
    refName: "MiniBrowser, 16 elements",
    goal: `≤ ${GOAL_RATIO}× ref`,
    met: drawn.ratio <= GOAL_RATIO,
  },
  {
    name: "start-up: session request → first contentful paint",
    unit: "ms",
    value: median(painted.a),
    ref: median(painted.b),
    refName: "MiniBrowser, 16 elements",
  },
]);
