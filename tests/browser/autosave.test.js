// The autosaved project in Chromium: after each operation on a loaded loop,
// local storage holds exactly the serialiser's text of the live state, so
// that nothing edited in place since the save before is stored stale.
import { test } from "node:test";
import assert from "node:assert/strict";
import { recordedHit, startApp, useBrowser } from "./harness.js";
import { STORAGE_KEYS } from "../../page/js/constants.js";

const TIMEOUT = { timeout: 60000 };
const HITS = 300;
const env = useBrowser();

// Operations in turn on the same project; each is the source of a function
// of the controller, run in the page.
const operations = [
  ["a hit added", (app) => app.addEvent("pad3", 2.5)],
  ["a dot dragged", (app) => app.moveEvent(app.sequencer.recordedEvents[10], 1.75)],
  [
    "a hit nudged",
    (app) => {
      app.selectEvent(app.sequencer.recordedEvents[20]);
      app.nudgeSelectedEvent(1, false);
    },
  ],
  ["a hit deleted mid-list", (app) => app.deleteEvent(app.sequencer.recordedEvents[100], "x")],
  ["undo", (app) => app.performUndo()],
  ["redo", (app) => app.performRedo()],
  [
    "two undos",
    (app) => {
      app.performUndo();
      app.performUndo();
    },
  ],
  ["a drag after undo", (app) => app.moveEvent(app.sequencer.recordedEvents[200], 7.5)],
  ["a deletion after undo", (app) => app.deleteEvent(app.sequencer.recordedEvents[3], "x")],
  ["quantize", (app) => app.quantizeLoop()],
  ["pads swapped", (app) => app._swapPads("pad1", "pad2")],
  ["the master volume and its knob", (app) => app.setMasterVolume(120)],
  ["the tempo", (app) => app.setTempoFromText("141")],
  ["the loop cleared", (app) => app.clearLoop()],
  ["a hit added to the empty loop", (app) => app.addEvent("pad1", 0.25)],
];

async function storedAndExpected(page) {
  return page.evaluate(async (key) => {
    const { ProjectStore } = await import("./js/project-store.js");
    const app = window.vekkoApp;
    const { projectName, audio, sequencer, knobs, pads } = app;
    const payload = ProjectStore.buildPayload({ projectName, audio, sequencer, knobs, pads });
    return { stored: localStorage.getItem(key), expected: JSON.stringify(payload) };
  }, STORAGE_KEYS.PROJECT);
}

test(
  "every operation stores the whole live project, edits in place included",
  TIMEOUT,
  async () => {
    const events = Array.from({ length: HITS }, (_, i) =>
      recordedHit(`pad${(i % 16) + 1}`, (i * 0.61803) % 16, { vel: (i % 127) + 1 }),
    );
    const doc = { version: 1, projectName: "無題プロジェクト", bars: 4, events };
    const { page, context, errors } = await startApp(env, {
      storage: { [STORAGE_KEYS.PROJECT]: JSON.stringify(doc) },
    });
    let before = (await storedAndExpected(page)).stored;
    for (const [name, operation] of operations) {
      await page.evaluate(`(${operation})(window.vekkoApp)`);
      const { stored, expected } = await storedAndExpected(page);
      assert.notEqual(stored, before, `${name}: saved`);
      assert.equal(stored, expected, name);
      before = stored;
    }

    // A pad renamed through its dialog: the pad record changes in place.
    await page.click('[data-pad-id="pad1"]', { button: "right" });
    await page.waitForFunction(() => document.activeElement?.id === "rename-input");
    await page.fill("#rename-input", 'Gong "big"');
    await page.press("#rename-input", "Enter");
    const renamed = await storedAndExpected(page);
    assert.equal(renamed.stored, renamed.expected);
    assert.equal(
      JSON.parse(renamed.stored).pads.find((pad) => pad.id === "pad1").label,
      'Gong "big"',
    );
    assert.deepEqual(errors, []);
    await context.close();
  },
);

test(
  "a project beyond the storage quota is reported as the storage words it",
  TIMEOUT,
  async () => {
    const { page, context } = await startApp(env);
    const outcome = await page.evaluate(async (key) => {
      const { ProjectStore } = await import("./js/project-store.js");
      const app = window.vekkoApp;
      const before = localStorage.getItem(key);
      const pad = app.pads[0];
      // About 11 M characters, two bytes each with the Japanese name: past any quota.
      app.sequencer.recordedEvents = Array.from({ length: 100000 }, (_, i) => ({
        beatPos: (i * 0.61803) % 16,
        padId: pad.id,
        synth: pad.synth,
        label: pad.label,
        color: pad.color,
        vel: (i % 127) + 1,
      }));
      const { projectName, audio, sequencer, knobs, pads } = app;
      const payload = ProjectStore.buildPayload({ projectName, audio, sequencer, knobs, pads });
      let refusal = null;
      try {
        localStorage.setItem(key, JSON.stringify(payload));
      } catch (err) {
        refusal = `${err.name}: ${err.message}`;
      }
      app.addEvent("pad2", 1.5);
      await new Promise((resolve) => setTimeout(resolve, 0));
      return {
        refusal,
        status: document.getElementById("last-event").textContent,
        kept: localStorage.getItem(key) === before,
      };
    }, STORAGE_KEYS.PROJECT);
    assert.match(outcome.refusal, /^QuotaExceededError: /);
    assert.equal(
      outcome.status,
      `保存エラー: ${outcome.refusal.replace(/^QuotaExceededError: /, "")}`,
    );
    assert.ok(outcome.kept);
    await context.close();
  },
);
