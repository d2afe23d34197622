// Stand-ins for the programs an export runs, in a directory put first on the
// program's PATH: a zenity that answers at once with the path in <dir>/answer,
// and the real ffmpeg. Each appends "start end" in wall-clock nanoseconds to
// <dir>/<name>.log, so a bench can tell the dialog's and the encoder's time apart.
// Answers the real ffmpeg's path, for references run beside them.
import { execFileSync } from "node:child_process";
import { chmodSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

export const wallNow = () => performance.timeOrigin + performance.now();

export function writeTimedPrograms(dir) {
  const realFfmpeg = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).trim();
  const write = (name, body) => {
    const file = path.join(dir, name);
    writeFileSync(
      file,
      `#!/bin/sh
start=$(date +%s%N)
${body}
rc=$?
echo "$start $(date +%s%N)" >> "${dir}/${name}.log"
exit $rc
`,
    );
    chmodSync(file, 0o755);
  };
  write("zenity", `cat "${dir}/answer"`);
  write("ffmpeg", `"${realFfmpeg}" "$@"`);
  return realFfmpeg;
}

// The last run of a stand-in, as wall-clock milliseconds.
export function lastRun(dir, name) {
  const lines = readFileSync(path.join(dir, `${name}.log`), "utf8")
    .trim()
    .split("\n");
  const [start, end] = lines.at(-1).split(" ").map(BigInt);
  return { start: Number(start / 1000n) / 1000, end: Number(end / 1000n) / 1000 };
}
