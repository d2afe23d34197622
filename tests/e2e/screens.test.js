// Screenshots of the real program's main states in both themes and both
// languages, for a person to look at: build/screenshots/<theme>-<lang>-<state>.png
// (VEKKO_SCREENSHOTS names another folder). Each state is reached through the
// program's own controls and checked before its picture is taken.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openWithFakeDialogs } from "./fake-dialogs.js";
import { demoProject, openProject, savePicture, setLook, showPreferences } from "./screens.js";
import { until } from "./webdriver.js";

const TIMEOUT = { timeout: 120000 };
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const FOLDER = process.env.VEKKO_SCREENSHOTS ?? path.join(ROOT, "build/screenshots");
// The language changes from each look to the next, so each starts on the ready text.
const LOOKS = [
  { theme: "light", lang: "ja" },
  { theme: "light", lang: "en" },
  { theme: "dark", lang: "ja" },
  { theme: "dark", lang: "en" },
];

describe("screenshots of the main states", () => {
  let program;
  let fakes;
  let session;
  const saved = [];

  before(async () => {
    program = await openWithFakeDialogs("vekko-screens-");
    ({ fakes, session } = program);
  });

  after(async () => {
    await program?.close();
    console.log(`${saved.length} screenshots in ${FOLDER}`);
  });

  const execute = (script) => session.execute(script);
  const lcd = (state) =>
    until(
      () => session.text("#lcd-state"),
      (s) => s === state,
      `LCD ${state}`,
    );
  const picture = async (look, state) => {
    const file = path.join(FOLDER, `${look.theme}-${look.lang}-${state}.png`);
    await savePicture(session, file);
    saved.push(file);
  };

  for (const look of LOOKS) {
    test(`${look.theme} theme in ${look.lang}`, TIMEOUT, async () => {
      await session.click("#clear-btn");
      await setLook(session, look);
      assert.deepEqual(
        await execute(
          "return [document.documentElement.dataset.theme, window.vekkoApp.i18n.lang];",
        ),
        [look.theme, look.lang],
      );
      assert.equal(await session.count(".timeline-empty"), 1);
      // Built after the first paint; a change of language keeps it ready.
      await until(
        () => execute("return document.getElementById('audio-state').textContent;"),
        (s) => s === "Audio: Ready",
        "audio indicator",
      );
      await picture(look, "empty");

      await session.click("#rec-toggle");
      await lcd("REC");
      for (const id of ["pad1", "pad3", "pad2", "pad3"]) {
        await session.click(`.pad-btn[data-pad-id="${id}"]`);
      }
      await picture(look, "recording");
      await session.click("#play-toggle");
      await lcd("READY");

      await openProject(session, fakes, await demoProject(session, { full: true }));
      assert.ok((await session.count(".timeline-row")) > 10);
      await picture(look, "timeline");

      await showPreferences(session, true);
      await picture(look, "preferences");
      await showPreferences(session, false);

      await session.click("#about-btn");
      assert.equal(await execute("return window.vekkoApp.aboutDialog.isOpen();"), true);
      await picture(look, "about");
      await session.click("#about-close-btn");
    });
  }
});
