// Closing the program right after a change loses nothing: the real program
// is ended the ways a desktop ends it, then started again on the same stored
// data, where the project it autosaved must be back.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  descendants,
  programPid,
  storedDataHome,
  waitGone,
  windowCloser,
  withProgram,
} from "./program-ending.js";

const TIMEOUT = { timeout: 120000 };
const PROJECT_KEY = "vekko-project-v1";
// A long edit: still under way when the end comes, and done well within the
// time a closing window waits for the page.
const BUSY_MS = 600;
const END_AFTER_MS = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One hit added on pad2; with `busy`, then a task of BUSY_MS that ends by
// adding a hit on pad3, started once the answer is on its way.
const CHANGE_SCRIPT = `
  const [busyMs, key] = arguments;
  window.vekkoApp.addEvent("pad2", 0.25);
  if (busyMs > 0) {
    setTimeout(() => {
      const end = performance.now() + busyMs;
      while (performance.now() < end) {}
      window.vekkoApp.addEvent("pad3", 3.75);
    }, 0);
  }
  return localStorage.getItem(key);`;

describe("the autosaved project outlives the program", () => {
  const folders = [];
  after(() => folders.forEach((f) => f.remove()));

  // Makes the change, ends the program with `end(pid)` END_AFTER_MS later and
  // answers what was stored before the end, whether the program and its
  // network process went, and the project restored at the next start.
  async function changeThenEnd(end, { busy = false } = {}) {
    const data = storedDataHome("vekko-safety-");
    folders.push(data);
    const before = await withProgram(data.env, async (session, driver) => {
      const pid = programPid(driver);
      const network = descendants(pid).filter((p) => p.name.startsWith("WebKitNetwork"));
      const closer = await windowCloser(pid);
      const stored = await session.execute(CHANGE_SCRIPT, [busy ? BUSY_MS : 0, PROJECT_KEY]);
      await sleep(END_AFTER_MS);
      try {
        await end(pid, closer);
      } finally {
        closer.stop();
      }
      const gone = await waitGone([pid, ...network.map((p) => p.pid)], Date.now());
      return { stored, gone };
    });
    const restored = await withProgram(data.env, async (session) =>
      JSON.parse(
        await session.execute("return localStorage.getItem(arguments[0]);", [PROJECT_KEY]),
      ),
    );
    return { ...before, restored };
  }

  const padsOf = (project) => project.events.map((ev) => ev.padId);

  test("a change survives a SIGKILL of the program 100 ms later", TIMEOUT, async () => {
    const { stored, restored } = await changeThenEnd((pid) => process.kill(pid, "SIGKILL"));
    assert.deepEqual(restored, JSON.parse(stored));
    assert.deepEqual(padsOf(restored), ["pad2"]);
  });

  test("the close button waits for the change the page is still making", TIMEOUT, async () => {
    const { restored, gone } = await changeThenEnd((_pid, closer) => closer.close(), {
      busy: true,
    });
    assert.deepEqual(padsOf(restored), ["pad2", "pad3"]);
    assert.ok(!gone.includes(null), "the program and its network process went");
  });

  for (const signal of ["SIGTERM", "SIGINT"]) {
    test(`${signal} closes the program as its close button does`, TIMEOUT, async () => {
      const { restored, gone } = await changeThenEnd((pid) => process.kill(pid, signal), {
        busy: true,
      });
      // Ended by the signal itself, it would lose the hit still being made.
      assert.deepEqual(padsOf(restored), ["pad2", "pad3"]);
      assert.ok(!gone.includes(null), "the program and its network process went");
    });
  }
});
