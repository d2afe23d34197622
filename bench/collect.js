// Runs the benchmarks one after another and prints one table of their figures,
// each beside the reference point measured in the same run. bench/run builds
// the program, installs what the benchmarks need and calls this under X:
//   node bench/collect.js [--quick] [benchmark names, e.g. timeline render]
// Every benchmark's own output goes to build/bench-logs/<name>.log; the figures
// come from its last line starting "RESULT " (see bench/result.js).
import { execFileSync, spawn } from "node:child_process";
import { createWriteStream, mkdirSync, readdirSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const LOG_DIR = path.join(ROOT, "build/bench-logs");
const BINARY = process.env.VEKKO_BINARY ?? path.join(ROOT, "build/bench-release/vekko");

// In the order they run: node alone, then Chromium, then the program. `quick`
// and `quickEnv` shorten a benchmark for --quick (fewer rounds or sizes); the
// full run uses its defaults. What each takes is in its header comment.
const BENCHES = [
  { file: "sequencer-tick.js", runs: "node" },
  { file: "midi-file.js", runs: "node, Chromium, web view" },
  { file: "sequencer-lateness.js", runs: "Chromium" },
  { file: "page-render.js", runs: "Chromium", quick: ["3", "100"] },
  { file: "render.js", runs: "Chromium", quick: ["1"] },
  { file: "render-webkit.js", runs: "web view", quick: ["1"] },
  { file: "autosave.js", runs: "Chromium, web view", quick: ["11"] },
  { file: "capture.js", runs: "Chromium, web view", quick: ["5"] },
  { file: "timeline.js", runs: "Chromium, web view", quick: ["5", "2000"] },
  { file: "meters.js", runs: "Chromium, web view", quick: ["3", "1"] },
  { file: "startup.js", runs: "program, MiniBrowser", quick: ["3"] },
  { file: "shell-bridge.js", runs: "program" },
  { file: "export-bridge.js", runs: "program", quick: ["1"] },
  { file: "export-flow.js", runs: "program, Chromium", quick: ["1"] },
  { file: "midi-latency.js", runs: "program, JACK", quick: ["--no-flood"] },
  {
    file: "data-safety.js",
    runs: "program",
    quick: ["close", "kill-all-200"],
    quickEnv: { TRIALS: "1" },
  },
  {
    file: "audio-latency.js",
    runs: "program, JACK, Hydrogen",
    quickEnv: { VEKKO_BENCH_NOTES: "60" },
  },
];
// Files under bench/ that are not benchmarks themselves.
const HELPERS = ["collect.js", "engines.js", "render-page.js", "result.js", "soak.js"];
const TIMEOUT_MIN = { quick: 15, full: 60 };
// The last line of each log: how the benchmark ended.
const STATUS = "bench/collect:";

const quick = process.argv.includes("--quick");
// The table again from the logs of the last run, without running anything.
const fromLogs = process.argv.includes("--logs");
const picked = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const mode = quick ? "quick" : "full";

function unlisted() {
  const known = new Set([...BENCHES.map((b) => b.file), ...HELPERS]);
  return readdirSync(path.join(ROOT, "bench")).filter((f) => f.endsWith(".js") && !known.has(f));
}

function selected() {
  if (picked.length === 0) {
    return BENCHES;
  }
  const chosen = BENCHES.filter((b) => picked.some((p) => b.file === p || b.file === `${p}.js`));
  if (chosen.length !== picked.length) {
    const names = BENCHES.map((b) => b.file.replace(/\.js$/, "")).join(" ");
    throw new Error(`unknown benchmark among ${picked.join(" ")}; known: ${names}`);
  }
  return chosen;
}

// ---- the machine ----

function sh(command) {
  try {
    return execFileSync("sh", ["-c", command], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    }).trim();
  } catch {
    return "?";
  }
}

function machine() {
  const cpu = readFileSync("/proc/cpuinfo", "utf8").match(/^model name\s*:\s*(.*)$/m)?.[1];
  return {
    date: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
    cores: os.cpus().length,
    cpu: cpu ?? os.cpus()[0]?.model ?? "?",
    ramGiB: (os.totalmem() / 2 ** 30).toFixed(1),
    debian: sh("cat /etc/debian_version"),
    webkit: sh("dpkg-query -W -f='${Version}' libwebkit2gtk-4.1-0"),
    chromium: sh(`"\${CHROMIUM_PATH:-/usr/bin/chromium}" --version`),
    commit: sh(`git -C "${ROOT}" describe --always --dirty`),
    binary: BINARY,
  };
}

const loadNow = () =>
  os
    .loadavg()
    .map((l) => l.toFixed(2))
    .join(" ");

// ---- running one benchmark ----

// Runs a benchmark in a process group of its own, so that a timeout or an
// interrupt also stops the driver, servers and programs it started.
let current = null;
function runBench(bench) {
  const args = quick ? (bench.quick ?? []) : [];
  const env = { ...process.env, VEKKO_BINARY: BINARY, ...(quick ? bench.quickEnv : {}) };
  const name = bench.file.replace(/\.js$/, "");
  const logPath = path.join(LOG_DIR, `${name}.log`);
  const log = createWriteStream(logPath);
  log.write(`$ node bench/${bench.file} ${args.join(" ")}\n`);
  const proc = spawn(process.execPath, [path.join("bench", bench.file), ...args], {
    cwd: ROOT,
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  current = proc;
  const results = [];
  readline.createInterface({ input: proc.stdout }).on("line", (line) => {
    log.write(`${line}\n`);
    if (line.startsWith("RESULT ")) {
      try {
        results.push(JSON.parse(line.slice("RESULT ".length)));
      } catch (err) {
        log.write(`bench/collect: unreadable RESULT line: ${err.message}\n`);
      }
    }
  });
  proc.stderr.on("data", (d) => log.write(d));
  const started = Date.now();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    stopGroup(proc);
  }, TIMEOUT_MIN[mode] * 60000);
  return new Promise((resolve) => {
    proc.once("close", (code, signal) => {
      clearTimeout(timer);
      current = null;
      const seconds = (Date.now() - started) / 1000;
      const failure = timedOut
        ? `timed out after ${TIMEOUT_MIN[mode]} min`
        : code !== 0
          ? `exit ${code ?? signal}`
          : null;
      log.end(`${STATUS} ${failure ?? "ok"}, ${seconds.toFixed(0)} s\n`);
      resolve({ bench, name, logPath, seconds, results, failure });
    });
  });
}

function readLog(bench) {
  const name = bench.file.replace(/\.js$/, "");
  const logPath = path.join(LOG_DIR, `${name}.log`);
  let text = "";
  try {
    text = readFileSync(logPath, "utf8");
  } catch {
    // not run yet
  }
  const results = text
    .split("\n")
    .filter((line) => line.startsWith("RESULT "))
    .map((line) => JSON.parse(line.slice("RESULT ".length)));
  const status = text.split("\n").find((line) => line.startsWith(STATUS));
  const said = status?.slice(STATUS.length + 1).replace(/, \d+ s$/, "");
  const failure = text === "" ? "no log" : said && said !== "ok" ? said : null;
  return { bench, name, logPath, seconds: 0, results, failure };
}

function stopGroup(proc) {
  try {
    process.kill(-proc.pid, "SIGTERM");
  } catch {
    // already gone
  }
  setTimeout(() => {
    try {
      process.kill(-proc.pid, "SIGKILL");
    } catch {
      // gone
    }
  }, 5000).unref();
}

for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    if (current) {
      stopGroup(current);
    }
    process.exit(130);
  });
}

// ---- the table ----

// Figures measured in both Chromium and the web view make one row: the web
// view's figure with Chromium's beside it, even from two benchmark files (as
// render.js and render-webkit.js). Figures from node get a row of their own
// when the benchmark also ran in a page.
function rowsOf(bench, results) {
  const rows = new Map();
  const inPage = results.some((r) => r.engine !== "node");
  const order = ["webkit", "chromium", "node"];
  const sorted = [...results].sort((a, b) => order.indexOf(a.engine) - order.indexOf(b.engine));
  for (const { engine, figures } of sorted) {
    for (const f of figures) {
      const key = engine === "node" && inPage ? `${f.name} (node)` : f.name;
      const row = rows.get(key);
      if (!row) {
        rows.set(key, { bench, engine, ...f, name: key });
      } else if (engine === "chromium" && row.engine === "webkit") {
        row.chromium = f.value;
      }
    }
  }
  for (const row of rows.values()) {
    if (row.vsChromium && row.chromium !== undefined) {
      row.ref = row.chromium;
      row.refName = "Chromium, same run";
      delete row.chromium;
    }
  }
  return [...rows.values()];
}

// Counts as integers; times and ratios to two or three figures.
function num(v, unit = "") {
  if (typeof v !== "number" || !Number.isFinite(v)) {
    return "—";
  }
  const whole = Number.isInteger(v) && !["ms", "µs", "s"].includes(unit) && !unit.startsWith("×");
  if (whole || Math.abs(v) >= 100) {
    return v.toFixed(0);
  }
  if (Math.abs(v) >= 10) {
    return v.toFixed(1);
  }
  return Math.abs(v) >= 1 ? v.toFixed(2) : v.toPrecision(2);
}

function ratio(value, ref) {
  if (!Number.isFinite(value) || !Number.isFinite(ref) || ref === 0) {
    return "—";
  }
  const r = value / ref;
  return `${r >= 10 ? r.toFixed(0) : r.toFixed(2)}×`;
}

function cells(row) {
  const unit = row.unit ? ` ${row.unit}` : "";
  const where = { webkit: "program", chromium: "Chromium", node: "node" }[row.engine];
  return [
    row.bench,
    row.name,
    where,
    `${num(row.value, row.unit)}${unit}`,
    row.ref === undefined ? "—" : `${num(row.ref, row.unit)}${unit}: ${row.refName ?? "reference"}`,
    row.ref === undefined ? "—" : ratio(row.value, row.ref),
    row.chromium === undefined ? "" : `${num(row.chromium, row.unit)}${unit}`,
    row.goal === undefined ? "" : `${row.goal}: ${row.met ? "met" : "MISSED"}`,
  ];
}

function printTable(runs) {
  const head = [
    "bench",
    "figure",
    "in",
    "value",
    "reference, same run",
    "ratio",
    "Chromium",
    "goal",
  ];
  // In the order the benchmarks ran; a failed one keeps its place.
  const groups = new Map();
  for (const run of runs) {
    const log = path.relative(ROOT, run.logPath);
    if (run.failure) {
      groups.set(`${run.name} failed`, [[run.name, `FAILED (${run.failure}), see ${log}`]]);
      continue;
    }
    if (run.results.length === 0) {
      groups.set(`${run.name} report`, [[run.name, `no RESULT line: its own report is in ${log}`]]);
    }
    for (const result of run.results) {
      if (!groups.has(result.bench)) {
        groups.set(result.bench, []);
      }
      groups.get(result.bench).push(result);
    }
  }
  const body = [...groups.entries()].flatMap(([bench, entries]) =>
    Array.isArray(entries[0]) ? entries : rowsOf(bench, entries).map(cells),
  );
  const widths = head.map((h, i) => Math.max(h.length, ...body.map((r) => (r[i] ?? "").length)));
  const line = (r) => `| ${widths.map((w, i) => (r[i] ?? "").padEnd(w)).join(" | ")} |`;
  console.log(line(head));
  console.log(`| ${widths.map((w) => "-".repeat(w)).join(" | ")} |`);
  for (const r of body) {
    console.log(line(r));
  }
}

// ---- main ----

mkdirSync(LOG_DIR, { recursive: true });
const extra = unlisted();
if (extra.length > 0) {
  console.log(`bench/collect: not run, add them to BENCHES or HELPERS: ${extra.join(", ")}`);
}
const benches = selected();
const loadStart = loadNow();
const runStart = Date.now();
const runs = [];
for (const [i, bench] of benches.entries()) {
  if (fromLogs) {
    runs.push(readLog(bench));
    continue;
  }
  process.stdout.write(`[${i + 1}/${benches.length}] ${bench.file} (${bench.runs}) … `);
  const run = await runBench(bench);
  runs.push(run);
  console.log(`${run.failure ?? "ok"}, ${run.seconds.toFixed(0)} s, load ${loadNow()}`);
}
const m = machine();
console.log(
  `\nVekko benchmarks (${fromLogs ? "the logs of the last run" : mode}), ${m.date},` +
    ` commit ${m.commit}, program ${path.relative(ROOT, m.binary)}`,
);
console.log(`machine: ${m.cores} cores (${m.cpu}), ${m.ramGiB} GiB RAM, Debian ${m.debian}`);
console.log(`WebKitGTK ${m.webkit}; ${m.chromium}; node ${process.version}`);
console.log(
  `load average (1, 5, 15 min): ${loadStart} at start, ${loadNow()} at end;` +
    ` ${((Date.now() - runStart) / 60000).toFixed(1)} min; logs in ${path.relative(ROOT, LOG_DIR)}/`,
);
console.log(
  "in: where the value was measured (program: its web view or the program as a whole);" +
    " ratio = value / reference; Chromium: the same figure in headless Chromium\n",
);
printTable(runs);
process.exitCode = runs.some((r) => r.failure) ? 1 : 0;
