// Fake zenity and xdg-open in a temporary folder, to go first on the PATH the
// program inherits: zenity answers the path last given to `answerWith` (an
// empty answer means cancel) and each fake records its arguments.
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { startDriver } from "./webdriver.js";

function writeFakes(dir) {
  const record = (name) =>
    `: > "${dir}/${name}.args"; for a in "$@"; do printf '%s\\n' "$a" >> "${dir}/${name}.args"; done`;
  const zenity = `#!/bin/sh
${record("zenity")}
answer=$(cat "${dir}/answer")
[ -n "$answer" ] || exit 1
printf '%s\\n' "$answer"
`;
  const xdgOpen = `#!/bin/sh
${record("xdg-open")}
: > "${dir}/xdg-open.done"
`;
  for (const [name, text] of [
    ["zenity", zenity],
    ["xdg-open", xdgOpen],
  ]) {
    writeFileSync(path.join(dir, name), text);
    chmodSync(path.join(dir, name), 0o755);
  }
}

// `env` goes to startDriver; the temporary folder is also the program's
// TMPDIR, so an export's leftover file would show there.
export function fakeDialogs(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  writeFakes(dir);
  return {
    dir,
    env: { PATH: `${dir}:${process.env.PATH}`, TMPDIR: dir },
    answerWith: (chosen) => writeFileSync(path.join(dir, "answer"), chosen),
    // The arguments of the fake's last run, one per line.
    argsOf: (name) => readFileSync(path.join(dir, `${name}.args`), "utf8").split("\n"),
    // A child of the closed program may still be writing there for a moment.
    remove: () => rmSync(dir, { recursive: true, force: true, maxRetries: 5 }),
  };
}

// The program started with the fakes first on its PATH, its page loaded; close()
// ends the session and the driver and removes the folder, also after a failed start.
export async function openWithFakeDialogs(prefix) {
  const fakes = fakeDialogs(prefix);
  let driver;
  let session;
  const close = async () => {
    await session?.close().catch(() => {});
    await driver?.stop();
    fakes.remove();
  };
  try {
    driver = await startDriver(fakes.env);
    session = await driver.newSession();
    await session.waitForPage();
  } catch (err) {
    await close();
    throw err;
  }
  return { fakes, driver, session, close };
}
