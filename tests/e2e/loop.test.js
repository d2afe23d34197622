// Recording a loop in the real program with WebDriver clicks: the count-in,
// pad presses while recording, stop, then what the timeline and the autosaved
// project hold. `--automation` gives the session storage of its own.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startDriver, until } from "./webdriver.js";

const TIMEOUT = { timeout: 60000 };
const PROJECT_KEY = "vekko-project-v1";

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

  const count = (css) => session.count(css);
  const click = (css) => session.click(css);
  const text = (css) => session.text(css);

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
