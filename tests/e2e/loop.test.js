// Recording a loop in the real program with WebDriver clicks: the count-in,
// pad presses while recording, stop, then what the timeline and the autosaved
// project hold. `--automation` gives the session storage of its own.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startDriver } from "./webdriver.js";

const TIMEOUT = { timeout: 60000 };
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const PROJECT_KEY = "vekko-project-v1";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe("recording a loop", () => {
  let driver;
  let session;

  before(async () => {
    driver = await startDriver();
    session = await driver.newSession();
    await session.waitForPage();
  });

  after(async () => {
    await session?.close().catch(() => {});
    await driver?.stop();
  });

  const find = async (css) =>
    (await session.cmd("POST", "/element", { using: "css selector", value: css }))[ELEMENT];
  const count = async (css) =>
    (await session.cmd("POST", "/elements", { using: "css selector", value: css })).length;
  const click = async (css) => session.cmd("POST", `/element/${await find(css)}/click`, {});
  const text = async (css) => session.cmd("GET", `/element/${await find(css)}/text`);

  // Polls `read` until `ok` holds of its value; answers the last value read.
  async function until(read, ok, what, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    let value = await read();
    while (!ok(value)) {
      if (Date.now() > end) {
        assert.fail(`${what}: still ${JSON.stringify(value)} after ${timeoutMs} ms`);
      }
      await sleep(100);
      value = await read();
    }
    return value;
  }

  test("pads clicked while recording become dots and autosaved hits", TIMEOUT, async () => {
    const padIds = ["pad1", "pad2", "pad6", "pad16"];
    assert.equal(await text("#lcd-state"), "READY");
    assert.equal(await count(".timeline-note-dot"), 0);

    await click("#rec-toggle");
    await until(
      () => text("#lcd-state"),
      (s) => s === "REC",
      "LCD after the count-in",
    );
    for (const id of padIds) {
      await click(`.pad-btn[data-pad-id="${id}"]`);
    }
    await click("#play-toggle");
    await until(
      () => text("#lcd-state"),
      (s) => s === "READY",
      "LCD after stop",
    );

    assert.equal(await count(".timeline-note-dot"), padIds.length);
    assert.match(await text("#event-count"), /(^|\D)4(\D|$)/);
    const stored = JSON.parse(
      await session.execute("return localStorage.getItem(arguments[0]);", [PROJECT_KEY]),
    );
    assert.deepEqual(
      stored.events.map((ev) => ev.padId),
      padIds,
    );
  });
});
