// The MIDI button of the toolbar in Chromium: the controller's state of the
// moment reaches the fake shell's save dialog as a Standard MIDI File.
import { test } from "node:test";
import assert from "node:assert/strict";
import { recordedHit, startApp, useBrowser } from "./harness.js";
import { readMidiFiles } from "../js/midi-reader.js";
import { DEFAULT_PADS, STORAGE_KEYS } from "../../page/js/constants.js";

const TIMEOUT = { timeout: 30000 };
const env = useBrowser();

function start(project, answers) {
  const storage = { [STORAGE_KEYS.PROJECT]: JSON.stringify({ version: 1, ...project }) };
  return startApp(env, { storage, answers });
}

const dialogCalls = (page) =>
  page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd === "save_binary_dialog"));
const waitStatus = (page, text) =>
  page.waitForFunction((t) => document.getElementById("last-event").textContent === t, text);

test("clicking MIDI sends the loop to the save dialog as a MIDI file", TIMEOUT, async () => {
  const pads = DEFAULT_PADS.map((p) => ({ ...p }));
  pads.find((p) => p.id === "pad1").note = 60;
  const { page, context, errors } = await start(
    {
      projectName: "Groove",
      bpm: 96,
      bars: 2,
      pads,
      events: [
        recordedHit("pad1", 0),
        recordedHit("pad2", 1.5, { vel: 90 }),
        recordedHit("pad3", 9),
      ],
    },
    { save_binary_dialog: { value: "/home/u/Music/groove.mid" } },
  );
  await page.click("#export-midi");
  await waitStatus(page, "MIDI を書き出しました: groove.mid");

  const [call] = await dialogCalls(page);
  assert.equal(call.args.defaultName, "vekko-96bpm-2bars.mid");
  // A list of numbers whatever form the bridge gave the bytes.
  const bytes = Object.values(call.args.data);
  assert.equal(String.fromCharCode(...bytes.slice(0, 4)), "MThd");
  const [track] = readMidiFiles([bytes])[0].tracks;
  const picked = track
    .filter((m) => ["track_name", "set_tempo", "note_on", "end_of_track"].includes(m.type))
    .map(({ type, tick, name, tempo, note, velocity }) => [
      type,
      tick,
      name ?? tempo ?? note,
      velocity,
    ]);
  assert.deepEqual(picked, [
    ["track_name", 0, "Groove", undefined],
    ["set_tempo", 0, 625000, undefined],
    ["note_on", 0, 60, 100],
    ["note_on", 720, 37, 90],
    ["end_of_track", 3840, undefined, undefined],
  ]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("MIDI with nothing recorded, and cancelled", TIMEOUT, async () => {
  const cases = [
    // recorded hits, status, dialogs opened
    [[], "先に録音してから MIDI を書き出してください", 0],
    [[recordedHit("pad1", 0)], "MIDI 書き出しをキャンセルしました", 1],
  ];
  for (const [events, text, dialogs] of cases) {
    const { page, context } = await start({ events }, { save_binary_dialog: { value: null } });
    await page.click("#export-midi");
    await waitStatus(page, text);
    assert.equal((await dialogCalls(page)).length, dialogs, text);
    await context.close();
  }
});
