// Measures an export of the longest loop (40 bpm, 4 bars: 4,233,644 WAV bytes)
// through the real program: from the page's ProjectStore call to its answer for
// WAV, MP3 and AAC, the encoder's share of it, and the shell's memory growth.
// A fake zenity answers the dialog at once; the encoder is the real ffmpeg,
// wrapped to log its run. Run under X, e.g.
//   VEKKO_BINARY=build/release/vekko xvfb-run -a node bench/export-bridge.js
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startDriver } from "../tests/e2e/webdriver.js";

const LONGEST_WAV_BYTES = 4233644;
const ROUNDS = 3;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dir = mkdtempSync(path.join(os.tmpdir(), "vekko-bench-export-"));
const realFfmpeg = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).trim();

// Each wrapper appends "start end" in nanoseconds to <name>.log.
function writeTimedProgram(name, body) {
  const text = `#!/bin/sh
start=$(date +%s%N)
${body}
rc=$?
echo "$start $(date +%s%N)" >> "${dir}/${name}.log"
exit $rc
`;
  writeFileSync(path.join(dir, name), text);
  chmodSync(path.join(dir, name), 0o755);
}
writeTimedProgram("zenity", `cat "${dir}/answer"`);
writeTimedProgram("ffmpeg", `"${realFfmpeg}" "$@"`);

const lastRunMs = (name) => {
  const lines = readFileSync(path.join(dir, `${name}.log`), "utf8")
    .trim()
    .split("\n");
  const [start, end] = lines.at(-1).split(" ").map(BigInt);
  return Number(end - start) / 1e6;
};

// The program WebKitWebDriver started for this session: the driver's child.
function shellPid(driver) {
  const pids = execFileSync("pgrep", ["-P", String(driver.proc.pid)], { encoding: "utf8" });
  return Number(pids.trim().split("\n")[0]);
}
const statusKiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
// Writing 5 to clear_refs restarts the peak (VmHWM) from the present size.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5");

const driver = await startDriver({ PATH: `${dir}:${process.env.PATH}`, TMPDIR: dir });
try {
  const session = await driver.newSession();
  await session.waitForPage();
  const pid = shellPid(driver);

  const rendered = await session.executeAsync(`
    const { AudioEngine } = await import("./js/audio-engine.js");
    const { cloneDefaultPads } = await import("./js/constants.js");
    const pads = cloneDefaultPads();
    const recordedEvents = Array.from({ length: 64 }, (_, i) => ({
      beatPos: i / 4, padId: pads[i % 16].id, synth: pads[i % 16].synth, vel: 60 + (i * 37) % 68,
    }));
    const t0 = performance.now();
    window.__benchWav = await new AudioEngine().renderLoopToWavBytes({ bpm: 40, bars: 4, pads, recordedEvents });
    return { bytes: window.__benchWav.length, ms: performance.now() - t0 };`);
  if (rendered.value?.bytes !== LONGEST_WAV_BYTES) {
    throw new Error(`unexpected render: ${JSON.stringify(rendered)}`);
  }
  console.log(
    `render of the longest loop: ${rendered.value.ms.toFixed(0)} ms (not part of the export figures)`,
  );

  const kinds = [
    { label: "WAV", call: "saveWavDialog", file: "loop.wav", encoder: false },
    { label: "MP3", call: "exportMp3Dialog", file: "loop.mp3", encoder: true },
    { label: "AAC", call: "exportAacDialog", file: "loop.m4a", encoder: true },
  ];
  const figures = new Map(
    [...kinds.map((k) => k.label), "bridge"].map((label) => [
      label,
      { total: [], encoder: [], growth: [] },
    ]),
  );
  for (let round = 0; round < ROUNDS; round++) {
    // The bridge alone: the same list of numbers, carried by a command that ignores it.
    {
      const before = statusKiB(pid, "VmRSS");
      resetPeak(pid);
      const answer = await session.executeAsync(
        `const t0 = performance.now();
         const data = Array.from(window.__benchWav);
         await window.vekkoShell.invoke("set_webview_zoom", { zoom: 1, data });
         return performance.now() - t0;`,
      );
      figures.get("bridge").total.push(answer.value);
      figures.get("bridge").growth.push(statusKiB(pid, "VmHWM") - before);
    }
    for (const kind of kinds) {
      const target = path.join(dir, kind.file);
      writeFileSync(path.join(dir, "answer"), `${target}\n`);
      const before = statusKiB(pid, "VmRSS");
      resetPeak(pid);
      const answer = await session.executeAsync(
        `const { ProjectStore } = await import("./js/project-store.js");
         const t0 = performance.now();
         const path = await ProjectStore.${kind.call}(${JSON.stringify(kind.file)}, window.__benchWav);
         return { path, ms: performance.now() - t0 };`,
      );
      if (answer.value?.path !== target) {
        throw new Error(`${kind.label} export failed: ${JSON.stringify(answer)}`);
      }
      const f = figures.get(kind.label);
      f.total.push(answer.value.ms);
      f.growth.push(statusKiB(pid, "VmHWM") - before);
      if (kind.encoder) {
        f.encoder.push(lastRunMs("ffmpeg"));
      }
      if (round === 0) {
        f.size = statSync(target).size;
      }
    }
  }

  console.log(`export of ${LONGEST_WAV_BYTES} WAV bytes through the bridge, median of ${ROUNDS}:`);
  for (const kind of kinds) {
    const f = figures.get(kind.label);
    const encoder = kind.encoder
      ? `; encoder (ffmpeg) ${median(f.encoder).toFixed(0)} ms, bridge and shell ${(median(f.total) - median(f.encoder)).toFixed(0)} ms`
      : "";
    const growthMiB = median(f.growth) / 1024;
    console.log(
      `  ${kind.label}: ${median(f.total).toFixed(0)} ms from call to answer [${f.total.map((x) => x.toFixed(0)).join(", ")}]${encoder}; ` +
        `shell peak growth ${growthMiB.toFixed(1)} MiB = ${((growthMiB * 1048576) / LONGEST_WAV_BYTES).toFixed(2)}× the file; output ${f.size} bytes`,
    );
  }
  const bridge = figures.get("bridge");
  console.log(
    `  the bridge alone (the same number list through a command that ignores it): ${median(bridge.total).toFixed(0)} ms [${bridge.total.map((x) => x.toFixed(0)).join(", ")}]; ` +
      `shell peak growth ${(median(bridge.growth) / 1024).toFixed(1)} MiB`,
  );
  console.log(
    `  dialog (fake zenity) per call: ${lastRunMs("zenity").toFixed(0)} ms; shell peak RSS now ${(statusKiB(pid, "VmHWM") / 1024).toFixed(0)} MiB`,
  );
  await session.close();
} finally {
  await driver.stop();
  rmSync(dir, { recursive: true, force: true });
}
