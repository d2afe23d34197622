// Measures an export of the longest loop (40 bpm, 4 bars: 4,233,644 WAV bytes)
// through the real program, by both ways the bridge carries bytes, in the same
// run: staged as request bodies (what the page does with its typed array) and,
// as the reference, the same bytes as a JSON list of numbers (still accepted).
// For WAV, MP3 and AAC, from the ProjectStore call to the file complete on disk
// and to the page's answer, with the encoder's (ffmpeg's) and the dialog's own
// time apart; and the shell's peak memory growth as a multiple of the WAV's
// size, for the first call in a fresh program and for the call after it.
// A fake zenity answers at once; the encoder is the real ffmpeg, wrapped to
// log its run. Run under X, e.g.
//   VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/export-bridge.js [rounds, default 3]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, watch, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startDriver } from "../tests/e2e/webdriver.js";
import { printResult } from "./result.js";
import { lastRun, wallNow, writeTimedPrograms } from "./timed-programs.js";

const LONGEST_WAV_BYTES = 4233644;
const ROUNDS = Number(process.argv[2] ?? 3);
const GOAL_MS = 100;
const GOAL_GROWTH = 2;
const SESSION_START_MS = 90000;
const KINDS = [
  { label: "WAV", call: "saveWavDialog", file: "loop.wav", encoder: false },
  { label: "MP3", call: "exportMp3Dialog", file: "loop.mp3", encoder: true },
  { label: "AAC", call: "exportAacDialog", file: "loop.m4a", encoder: true },
];
// How the page hands the bytes to the store: as they are, or as a list.
const PATHS = [
  { key: "bytes", label: "typed array, staged", arg: "window.__benchWav" },
  { key: "list", label: "JSON list of numbers", arg: "Array.from(window.__benchWav)" },
];

const median = (xs) => {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return v.length === 0 ? NaN : v[Math.floor(v.length / 2)];
};

const dir = mkdtempSync(path.join(os.tmpdir(), "vekko-bench-export-"));
const outDir = path.join(dir, "out");
mkdirSync(outDir);
writeTimedPrograms(dir);
const lastRunMs = (name) => {
  const { start, end } = lastRun(dir, name);
  return end - start;
};

// The last write seen on each output file, wall-clock ms.
const lastChange = new Map();
const watcher = watch(outDir, (type, name) => {
  if (type === "change") {
    lastChange.set(name, wallNow());
  }
});

// The program WebKitWebDriver started last: the driver's newest child.
const shellPid = (driver) =>
  Number(execFileSync("pgrep", ["-n", "-P", String(driver.proc.pid)], { encoding: "utf8" }).trim());
const statusKiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
// Writing 5 to clear_refs restarts the peak (VmHWM) from the present size.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5");

async function renderLongest(session) {
  const rendered = await session.executeAsync(`
    await window.vekkoApp.ready;
    const { AudioEngine } = await import("./js/audio-engine.js");
    const { cloneDefaultPads } = await import("./js/constants.js");
    const pads = cloneDefaultPads();
    const recordedEvents = Array.from({ length: 64 }, (_, i) => ({
      beatPos: i / 4, padId: pads[i % 16].id, synth: pads[i % 16].synth, vel: 60 + (i * 37) % 68,
    }));
    window.__benchWav = await new AudioEngine().renderLoopToWavBytes({ bpm: 40, bars: 4, pads, recordedEvents });
    return window.__benchWav.length;`);
  if (rendered.value !== LONGEST_WAV_BYTES) {
    throw new Error(`unexpected render: ${JSON.stringify(rendered)}`);
  }
}

// One export; the time starts before the store is handed its argument, so the
// list path pays for building its list as the page used to.
async function exportOnce(session, pid, kind, way) {
  const target = path.join(outDir, kind.file);
  rmSync(target, { force: true });
  writeFileSync(path.join(dir, "answer"), `${target}\n`);
  await new Promise((resolve) => setTimeout(resolve, 50)); // the removal's event first
  lastChange.delete(kind.file);
  const before = statusKiB(pid, "VmRSS");
  resetPeak(pid);
  const answer = await session.executeAsync(
    `const { ProjectStore } = await import("./js/project-store.js");
     const wall = performance.timeOrigin + performance.now();
     const t0 = performance.now();
     const path = await ProjectStore.${kind.call}(${JSON.stringify(kind.file)}, ${way.arg});
     return { path, ms: performance.now() - t0, wall };`,
  );
  const growthKiB = statusKiB(pid, "VmHWM") - before;
  if (answer.value?.path !== target) {
    throw new Error(`${kind.label} export failed: ${JSON.stringify(answer)}`);
  }
  await new Promise((resolve) => setTimeout(resolve, 50)); // late watch events
  return {
    answer: answer.value.ms,
    onDisk: (lastChange.get(kind.file) ?? NaN) - answer.value.wall,
    dialog: lastRunMs("zenity"),
    encoder: kind.encoder ? lastRunMs("ffmpeg") : NaN,
    growth: (growthKiB * 1024) / LONGEST_WAV_BYTES,
  };
}

// The bridge alone: the bytes through a command that ignores them.
async function bridgeAlone(session, way) {
  const answer = await session.executeAsync(
    `const t0 = performance.now();
     await window.vekkoShell.invoke("set_webview_zoom", { zoom: 1, data: ${way.arg} });
     return performance.now() - t0;`,
  );
  return answer.value;
}

const loadBefore = os.loadavg();
const figures = new Map();
const figureOf = (key) => {
  if (!figures.has(key)) {
    figures.set(key, { first: [], second: [], bridge: [] });
  }
  return figures.get(key);
};
const driverEnv = { PATH: `${dir}:${process.env.PATH}`, TMPDIR: dir };
let driver = await startDriver(driverEnv);
// On this loaded machine a program now and then never answers the driver: give
// up on it after a while and start over with a fresh driver.
async function freshSession() {
  for (let attempt = 0; ; attempt++) {
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), SESSION_START_MS);
    });
    const pending = driver.newSession();
    pending.catch(() => {}); // a request given up on fails when its driver stops
    const session = await Promise.race([pending, late]);
    clearTimeout(timer);
    if (session !== null) {
      return session;
    }
    if (attempt > 0) {
      throw new Error(`no program answered within ${SESSION_START_MS} ms, twice`);
    }
    console.error("export-bridge: a program did not start; trying again with a fresh driver");
    await driver.stop();
    driver = await startDriver(driverEnv);
  }
}
try {
  // A fresh program for every export measured, so each first call finds no
  // memory freed by an earlier one; the ways alternate within a round.
  for (let round = 0; round < ROUNDS; round++) {
    for (const kind of KINDS) {
      for (const way of PATHS) {
        const session = await freshSession();
        try {
          await session.waitForPage();
          await session.cmd("POST", "/timeouts", { script: 600000 });
          const pid = shellPid(driver);
          await renderLongest(session);
          const f = figureOf(`${kind.label} ${way.key}`);
          f.first.push(await exportOnce(session, pid, kind, way));
          f.second.push(await exportOnce(session, pid, kind, way));
          if (kind === KINDS[0]) {
            f.bridge.push(await bridgeAlone(session, way));
          }
        } finally {
          await session.close();
        }
      }
    }
  }
} finally {
  watcher.close();
  await driver.stop();
  rmSync(dir, { recursive: true, force: true });
}
print();

function print() {
  const load = (values) => values.map((l) => l.toFixed(2)).join(" ");
  const fmt = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : "—");
  const runs = (xs, digits = 0) => `[${xs.map((x) => fmt(x, digits)).join(", ")}]`;
  console.log(
    `Export of ${LONGEST_WAV_BYTES} WAV bytes through ${process.env.VEKKO_BINARY ?? "the debug build"}; ` +
      `median of ${ROUNDS} rounds, each export in a fresh program; ms unless marked`,
  );
  console.log(
    `${os.cpus().length} cores, load average ${load(loadBefore)} before, ${load(os.loadavg())} after`,
  );
  const header = [
    "call → file",
    "(2nd)",
    "call → answer",
    "encoder",
    "dialog",
    "file − enc − dlg",
    "peak × WAV (1st)",
    "(2nd)",
  ];
  console.log(`${"".padEnd(30)}${header.map((h) => h.padStart(15)).join("")}`);
  for (const kind of KINDS) {
    for (const way of PATHS) {
      const f = figureOf(`${kind.label} ${way.key}`);
      const of = (key, calls = f.first) => median(calls.map((c) => c[key]));
      const own = median(f.first.map((c) => c.onDisk - (c.encoder || 0) - c.dialog));
      const cells = [
        fmt(of("onDisk")),
        fmt(of("onDisk", f.second)),
        fmt(of("answer")),
        fmt(of("encoder")),
        fmt(of("dialog")),
        fmt(own),
        `${fmt(of("growth"), 2)}×`,
        `${fmt(of("growth", f.second), 2)}×`,
      ];
      console.log(
        `${`${kind.label}, ${way.label}`.padEnd(30)}${cells.map((c) => c.padStart(15)).join("")}`,
      );
      console.log(
        `${"".padEnd(32)}runs: file ${runs(f.first.map((c) => c.onDisk))}, 2nd ${runs(f.second.map((c) => c.onDisk))},` +
          ` answer ${runs(f.first.map((c) => c.answer))},` +
          ` peak 1st ${runs(
            f.first.map((c) => c.growth),
            2,
          )}, 2nd ${runs(
            f.second.map((c) => c.growth),
            2,
          )}`,
      );
    }
  }
  console.log("\nstaged against the list, same rounds (median ratios):");
  for (const kind of KINDS) {
    const bytes = figureOf(`${kind.label} bytes`);
    const list = figureOf(`${kind.label} list`);
    const mid = (f, key) => median(f.first.map((c) => c[key]));
    const own = (f) => median(f.first.map((c) => c.onDisk - (c.encoder || 0) - c.dialog));
    const onDisk = mid(bytes, "onDisk");
    const growth = mid(bytes, "growth");
    console.log(
      `  ${kind.label}: call → file ${fmt(onDisk)} ms against ${fmt(mid(list, "onDisk"))} ms` +
        ` (${fmt(mid(list, "onDisk") / onDisk, 1)}× faster); without encoder and dialog ${fmt(own(bytes))} ms` +
        ` against ${fmt(own(list))} ms; peak ${fmt(growth, 2)}× the WAV against ${fmt(mid(list, "growth"), 2)}×`,
    );
  }
  const bytesBridge = figureOf("WAV bytes").bridge;
  const listBridge = figureOf("WAV list").bridge;
  console.log(
    `  the bridge alone (the bytes through a command that ignores them): ${fmt(median(bytesBridge))} ms ${runs(bytesBridge)}` +
      ` against ${fmt(median(listBridge))} ms ${runs(listBridge)}`,
  );
  const wav = figureOf("WAV bytes");
  const wavOnDisk = median(wav.first.map((c) => c.onDisk));
  const worstGrowth = Math.max(
    ...KINDS.map((k) => median(figureOf(`${k.label} bytes`).first.map((c) => c.growth))),
  );
  console.log(
    `\ngoals: WAV call → file ≤ ${GOAL_MS} ms: ${fmt(wavOnDisk)} ms — ${wavOnDisk <= GOAL_MS ? "met" : "MISSED"};` +
      ` shell peak ≤ ${GOAL_GROWTH}× the file: worst ${fmt(worstGrowth, 2)}× — ${worstGrowth <= GOAL_GROWTH ? "met" : "MISSED"}`,
  );
  const refName = "the same bytes as a JSON list of numbers";
  const firstOf = (kind, way, key) =>
    median(figureOf(`${kind.label} ${way}`).first.map((c) => c[key]));
  printResult("export-bridge", "webkit", [
    ...KINDS.map((kind) => ({
      name: `${kind.label} export, store call → file on disk, staged`,
      unit: "ms",
      value: firstOf(kind, "bytes", "onDisk"),
      ref: firstOf(kind, "list", "onDisk"),
      refName,
      ...(kind === KINDS[0] && { goal: `≤ ${GOAL_MS}`, met: wavOnDisk <= GOAL_MS }),
    })),
    ...KINDS.map((kind) => {
      const growth = firstOf(kind, "bytes", "growth");
      return {
        name: `${kind.label} export, shell peak growth (first call), staged`,
        unit: "× WAV",
        value: growth,
        ref: firstOf(kind, "list", "growth"),
        refName,
        goal: `≤ ${GOAL_GROWTH}`,
        met: growth <= GOAL_GROWTH,
      };
    }),
  ]);
}
