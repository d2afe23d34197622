// Data safety: does the autosaved project survive the program ending right
// after a change? Each trial starts the real program on a stored-data folder
// of its own, adds four hits and lets them settle, then adds eight more 100 ms
// apart (as while recording), ends the program a set time after the last,
// starts it again on the same folder and compares the restored project with
// the one autosaved last. The ways to end it:
//   - SIGKILL or SIGTERM to the program alone (a crash, `kill PID`); its WebKit
//     processes are left to notice on their own;
//   - the same signal to the program and its WebKit processes at once (Ctrl+C
//     in its terminal and a logout signal them all; so does an out-of-memory
//     kill of the whole session);
//   - the window's close button (WM_DELETE_WINDOW, as a window manager sends it);
//   - "page busy": 50 ms before the end, the page started 300 ms of work that
//     ends in one more change (a long edit), still under way at the end.
// Printed per case: trials, trials that lost anything, the loss window (the
// age at the end of the oldest change lost: median and largest over the
// losing trials), the time from the last change to the end, and how long the
// program, its network process and its web process took to go.
// Usage (build first):
//   VEKKO_BINARY=$PWD/build/release/vekko xvfb-run -a node bench/data-safety.js [case ...]
// TRIALS=n sets the trials per case (default 10); naming cases runs only those.
import { printResult } from "./result.js";
import {
  descendants,
  programPid,
  storedDataHome,
  waitGone,
  windowCloser,
  withProgram,
} from "../tests/e2e/program-ending.js";

const TRIALS = Number(process.env.TRIALS ?? 10);
const PROJECT_KEY = "vekko-project-v1";
const SETTLED_HITS = 4;
const BURST_HITS = 8;
const BURST_GAP_MS = 100;
// Longer than any commit timer WebKit keeps, so the settled hits are on disk.
const SETTLE_MS = 1500;
const BUSY_MS = 300;
// WebKit's own limit on a helper process outliving its program is 10 s.
const LINGER_MS = 15000;

const CASES = [
  { name: "kill-50", label: "SIGKILL program, 50 ms", signal: "SIGKILL", delayMs: 50 },
  { name: "kill-200", label: "SIGKILL program, 200 ms", signal: "SIGKILL", delayMs: 200 },
  { name: "kill-1000", label: "SIGKILL program, 1 s", signal: "SIGKILL", delayMs: 1000 },
  { name: "term-50", label: "SIGTERM program, 50 ms", signal: "SIGTERM", delayMs: 50 },
  { name: "close", label: "window close, at once", close: true, delayMs: 0 },
  { name: "close-busy", label: "window close, page busy", close: true, delayMs: 50, busy: true },
  {
    name: "term-busy",
    label: "SIGTERM program, page busy",
    signal: "SIGTERM",
    delayMs: 50,
    busy: true,
  },
  { name: "int-all-50", label: "SIGINT all, 50 ms", signal: "SIGINT", all: true, delayMs: 50 },
  { name: "term-all-50", label: "SIGTERM all, 50 ms", signal: "SIGTERM", all: true, delayMs: 50 },
  { name: "kill-all-50", label: "SIGKILL all, 50 ms", signal: "SIGKILL", all: true, delayMs: 50 },
  {
    name: "kill-all-200",
    label: "SIGKILL all, 200 ms",
    signal: "SIGKILL",
    all: true,
    delayMs: 200,
  },
  { name: "kill-all-1000", label: "SIGKILL all, 1 s", signal: "SIGKILL", all: true, delayMs: 1000 },
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Page side: the settled hits, a pause, then the burst; answers each burst
// change's time (ms since the epoch, as Date.now() here) and the project text
// autosaved last. With busyMs, one more change ends a task of that length,
// started once the answer is on its way.
const CHANGES_SCRIPT = `
  const [settled, burst, gapMs, settleMs, busyMs, key] = args;
  const app = window.vekkoApp;
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  for (let i = 0; i < settled; i++) app.addEvent("pad1", i);
  await pause(settleMs);
  const times = [];
  for (let i = 0; i < burst; i++) {
    if (i > 0) await pause(gapMs);
    app.addEvent("pad2", i * 0.5 + 0.25);
    times.push(Date.now());
  }
  if (busyMs > 0) {
    setTimeout(() => {
      const end = performance.now() + busyMs;
      while (performance.now() < end) {}
      app.addEvent("pad3", 3.75);
    }, 0);
  }
  return { times, stored: localStorage.getItem(key) };`;

async function endProgram(c, pid, helpers, closer) {
  if (c.close) {
    await closer.close();
    return;
  }
  for (const target of c.all ? [pid, ...helpers] : [pid]) {
    process.kill(target, c.signal);
  }
}

// Makes the changes, ends the program and waits for all its processes to go.
async function changeAndEnd(c, session, driver) {
  const pid = programPid(driver);
  const helpers = descendants(pid);
  const closer = c.close ? await windowCloser(pid) : null;
  const { value, error } = await session.executeAsync(CHANGES_SCRIPT, [
    SETTLED_HITS,
    BURST_HITS,
    BURST_GAP_MS,
    SETTLE_MS,
    c.busy ? BUSY_MS : 0,
    PROJECT_KEY,
  ]);
  if (error) {
    throw new Error(error);
  }
  await sleep(Math.max(0, value.times.at(-1) + c.delayMs - Date.now()));
  const endedAt = Date.now();
  await endProgram(
    c,
    pid,
    helpers.map((h) => h.pid),
    closer,
  );
  closer?.stop();
  // The web process may outlive the program by seconds: it is waited for
  // while the next start runs. Storage lives in the network process.
  const network = helpers.filter((h) => h.name.startsWith("WebKitNetwork")).map((h) => h.pid);
  const web = helpers.filter((h) => h.name.startsWith("WebKitWebProc")).map((h) => h.pid);
  const webGone = waitGone(web, endedAt, LINGER_MS);
  const [program, networkGone] = await waitGone([pid, ...network], endedAt);
  return { ...value, endedAt, program, networkGone, webGone };
}

async function restoredText(session, driver) {
  const pid = programPid(driver);
  const network = descendants(pid).filter((h) => h.name.startsWith("WebKitNetwork"));
  const text = await session.execute("return localStorage.getItem(arguments[0]);", [PROJECT_KEY]);
  await session.close().catch(() => {});
  // The next trial's folder is new, but its start should not share the machine.
  await waitGone([pid, ...network.map((h) => h.pid)], Date.now());
  return text;
}

async function trial(c) {
  const data = storedDataHome("vekko-safety-");
  try {
    const before = await withProgram(data.env, (session, driver) =>
      changeAndEnd(c, session, driver),
    );
    const restored = await withProgram(data.env, restoredText);
    const events = restored === null ? 0 : JSON.parse(restored).events.length;
    const kept = Math.max(0, events - SETTLED_HITS);
    // A busy case's last change comes after the answer: only its count is known.
    const lost = c.busy ? kept < BURST_HITS + 1 : restored !== before.stored;
    // The oldest change that did not come back, and how old it was at the end.
    const window = lost && kept < BURST_HITS ? before.endedAt - before.times[kept] : null;
    const [webGone] = await before.webGone;
    return { lost, window, ...before, webGone };
  } finally {
    data.remove();
  }
}

const pad = (text, n) => String(text).padEnd(n);
const ms = (x) => (x === null || x === undefined ? "-" : `${Math.round(x)} ms`);

async function run(c) {
  const results = [];
  for (let i = 0; i < TRIALS; i++) {
    results.push(await trial(c));
  }
  const losing = results.filter((r) => r.lost);
  const windows = losing.map((r) => r.window).filter((w) => w !== null);
  const times = (key) => results.map((r) => r[key]).filter((x) => x !== undefined && x !== null);
  const row = [
    c.label,
    results.length,
    losing.length,
    windows.length ? `${ms(median(windows))} / ${ms(Math.max(...windows))}` : "-",
    ms(median(results.map((r) => r.endedAt - r.times.at(-1)))),
    ms(median(times("program"))),
    ms(median(times("networkGone"))),
    ms(median(times("webGone"))),
  ];
  return { row, lost: losing.length, windows };
}

const names = process.argv.slice(2);
const chosen = names.length ? CASES.filter((c) => names.includes(c.name)) : CASES;
if (chosen.length === 0) {
  console.error(`cases: ${CASES.map((c) => c.name).join(" ")}`);
  process.exit(2);
}
const COLUMNS = [
  ["case", 27],
  ["trials", 7],
  ["lost", 5],
  ["loss window (median / max)", 27],
  ["ended after", 12],
  ["program gone", 13],
  ["network gone", 13],
  ["web gone", 9],
];
console.log(
  `${TRIALS} trials a case; the last change is the last of ${BURST_HITS} hits ${BURST_GAP_MS} ms apart; times are medians`,
);
console.log(COLUMNS.map(([h, n]) => pad(h, n)).join(" "));
const figures = [];
const windows = [];
for (const c of chosen) {
  const { row, lost, windows: caseWindows } = await run(c);
  console.log(row.map((v, i) => pad(v, COLUMNS[i][1])).join(" "));
  // Only an end that reaches the program alone leaves the network process
  // time to commit; one that ends them all is WebKit's to lose.
  const promised = !c.all;
  figures.push({
    name: `trials losing data: ${c.label}`,
    unit: `of ${TRIALS}`,
    value: lost,
    ...(promised ? { goal: "0", met: lost === 0 } : {}),
  });
  windows.push(...caseWindows);
}
if (windows.length > 0) {
  figures.push({ name: "largest loss window", unit: "ms", value: Math.max(...windows) });
}
printResult("data-safety", "webkit", figures);
