// Recording and editing a loop in the real program the way a musician does:
// pads clicked and played on the computer keyboard after the count-in, an
// overdub, quantize, and the timeline's gestures with undo and redo. Each flow
// starts from a project opened through the toolbar (fake zenity answers the
// dialog); `--automation` gives the session storage of its own.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { openWithFakeDialogs } from "./fake-dialogs.js";
import { KEY, until } from "./webdriver.js";

const TIMEOUT = { timeout: 60000 };
const PROJECT_KEY = "vekko-project-v1";
const DOT = ".timeline-note-dot";
// Keys given to pads in the opened projects; the default pads have none.
const PAD_KEYS = { pad1: "a", pad2: "s", pad3: "d", pad5: "f" };

describe("recording and editing a loop", () => {
  let program;
  let fakes;
  let session;
  let defaultPads;

  before(async () => {
    program = await openWithFakeDialogs("vekko-loop-");
    ({ fakes, session } = program);
    defaultPads = await session.execute("return window.vekkoApp.pads;");
  });

  after(async () => {
    await program?.close();
  });

  const count = (css) => session.count(css);
  const click = (css) => session.click(css);
  const text = (css) => session.text(css);
  const events = () => session.execute("return window.vekkoApp.sequencer.recordedEvents;");
  const status = () =>
    session.execute("return document.getElementById('last-event').textContent.trim();");
  const lcd = (state) =>
    until(
      () => text("#lcd-state"),
      (s) => s === state,
      `LCD ${state}`,
    );
  const keyedPads = () => defaultPads.map((pad) => ({ ...pad, key: PAD_KEYS[pad.id] }));
  // A hit as the page records it, with the default pad's voice and looks.
  const hit = (padId, beatPos, vel = 100) => {
    const { synth, label, color } = defaultPads.find((pad) => pad.id === padId);
    return { beatPos, padId, synth, label, color, vel };
  };

  // Opens a two-bar project at 100 bpm with `fields` through the open button.
  async function openProject(fields) {
    const file = path.join(fakes.dir, "loop.vekko");
    const doc = { version: 1, projectName: "e2e", bpm: 100, bars: 2, quantizeGrid: "1/16" };
    writeFileSync(file, JSON.stringify({ ...doc, pads: defaultPads, events: [], ...fields }));
    fakes.answerWith(file);
    await session.execute("window.vekkoApp.setStatus('');");
    await click("#open-project");
    await until(status, (s) => s.startsWith("プロジェクトを読み込みました"), "opened project");
  }

  // The centre of dot `index` in the row labelled `label`, or the point at
  // `ratio` along that row's lane; in view first, so the mouse can reach it.
  const rowPoint = (label, index, ratio) =>
    session.execute(
      `const [label, index, ratio] = arguments;
       const row = [...document.querySelectorAll(".timeline-row")].find(
         (r) => r.querySelector(".timeline-row-label-text").textContent === label);
       const lane = row.querySelector(".timeline-row-lane");
       row.scrollIntoView({ block: "center" });
       const r = (index === null ? lane : lane.children[index]).getBoundingClientRect();
       const x = index === null ? r.left + ratio * r.width : r.left + r.width / 2;
       return { x: Math.round(x), y: Math.round(r.top + r.height / 2) };`,
      [label, index, ratio],
    );
  const dotPoint = (label, index) => rowPoint(label, index, null);
  const lanePoint = (label, ratio) => rowPoint(label, null, ratio);
  const press = (button = 0) => [
    { type: "pointerDown", button },
    { type: "pointerUp", button },
  ];

  test("pads clicked while recording become dots and autosaved hits", TIMEOUT, async () => {
    const padIds = ["pad1", "pad2", "pad6", "pad16"];
    assert.equal(await text("#lcd-state"), "READY");
    assert.equal(await count(DOT), 0);

    await click("#rec-toggle");
    await lcd("REC");
    for (const id of padIds) {
      await click(`.pad-btn[data-pad-id="${id}"]`);
    }
    await click("#play-toggle");
    await lcd("READY");

    assert.equal(await count(DOT), padIds.length);
    assert.match(await text("#event-count"), /(^|\D)4(\D|$)/);
    const stored = JSON.parse(
      await session.execute("return localStorage.getItem(arguments[0]);", [PROJECT_KEY]),
    );
    assert.deepEqual(
      stored.events.map((ev) => ev.padId),
      padIds,
    );
  });

  test("keys of the computer keyboard record their pads after the count-in", TIMEOUT, async () => {
    await openProject({ pads: keyedPads() });
    const face = await session.execute(
      "return document.querySelector('.pad-btn[data-pad-id=\"pad1\"] .pad-top').textContent;",
    );
    assert.match(face, /Pad 1 \/ A/);

    await session.pressKeys("r");
    await lcd("COUNT");
    await lcd("REC");
    assert.equal(await status(), "録音中... パッドを叩いてください");
    for (const key of "asdf") {
      await session.pressKeys(key);
    }
    await session.pressKeys("r");
    await lcd("PLAY");
    assert.equal(await status(), "ループ再生中");
    await session.pressKeys(KEY.SPACE);
    await lcd("READY");

    const recorded = await events();
    assert.deepEqual(
      recorded.map((ev) => [ev.padId, ev.vel]),
      [
        ["pad1", 110],
        ["pad2", 110],
        ["pad3", 110],
        ["pad5", 110],
      ],
    );
    const positions = recorded.map((ev) => ev.beatPos);
    assert.ok(
      positions.every((pos, i) => pos >= 0 && pos < 8 && (i === 0 || pos > positions[i - 1])),
      JSON.stringify(positions),
    );
    assert.equal(await count(DOT), 4);
  });

  test("an overdub adds to the playing loop and one undo takes it back", TIMEOUT, async () => {
    const loop = [hit("pad1", 0), hit("pad2", 2), hit("pad1", 4), hit("pad2", 6)];
    await openProject({ pads: keyedPads(), events: loop });

    await session.pressKeys(KEY.SPACE);
    await lcd("PLAY");
    await session.pressKeys("r");
    await lcd("REC");
    assert.equal(await status(), "オーバーダブ録音中...");
    await session.pressKeys("dd");
    await session.pressKeys("r");
    await lcd("PLAY");
    await session.pressKeys(KEY.SPACE);
    await lcd("READY");

    const dubbed = await events();
    assert.deepEqual(dubbed.slice(0, loop.length), loop);
    assert.deepEqual(
      dubbed.slice(loop.length).map((ev) => [ev.padId, ev.vel]),
      [
        ["pad3", 110],
        ["pad3", 110],
      ],
    );
    await click("#undo-btn");
    assert.deepEqual(await events(), loop);
    assert.equal(await status(), "操作を元に戻しました");
    await session.pressKeys("z", [KEY.CONTROL, KEY.SHIFT]);
    assert.deepEqual(await events(), dubbed);
  });

  test("quantize snaps every hit to the chosen grid in one undo step", TIMEOUT, async () => {
    const loose = [
      hit("pad1", 0.13),
      hit("pad2", 1.9),
      hit("pad3", 3.37),
      hit("pad3", 5.5),
      // Nearest step is the loop end: it wraps to the start.
      hit("pad1", 7.95),
    ];
    await openProject({ events: loose });

    await click('#quantize-grid-select option[value="1/4"]');
    assert.equal(await status(), "クオンタイズグリッドを 1/4 に変更しました");
    // Two bars of quarter notes: seven lines, the middle one a bar line.
    assert.deepEqual(
      [await count(".timeline-beat-line"), await count(".timeline-beat-line.bar-line")],
      [7, 1],
    );
    await click("#quantize-btn");
    assert.equal(await status(), "1/4 グリッドにクオンタイズしました");
    const snapped = await events();
    assert.deepEqual(
      snapped.map((ev) => ev.beatPos),
      [0, 2, 3, 6, 0],
    );

    await session.pressKeys("z", [KEY.CONTROL]);
    assert.deepEqual(await events(), loose);
    await session.pressKeys("y", [KEY.CONTROL]);
    assert.deepEqual(await events(), snapped);
    const stored = await session.execute("return localStorage.getItem(arguments[0]);", [
      PROJECT_KEY,
    ]);
    assert.deepEqual(JSON.parse(stored).events, snapped);
  });

  test("timeline gestures edit single hits; undo and redo walk through them", TIMEOUT, async () => {
    await openProject({ events: [hit("pad1", 0), hit("pad2", 2)] });
    const steps = [await events()];
    const step = async (what, expectedStatus) => {
      const now = await events();
      assert.notDeepEqual(now, steps.at(-1), what);
      if (expectedStatus) {
        assert.equal(await status(), expectedStatus, what);
      }
      steps.push(now);
    };
    const beats = () =>
      session.execute(
        "return window.vekkoApp.sequencer.recordedEvents.map((ev) => [ev.padId, ev.beatPos]);",
      );

    // Select and audition, then nudge a grid step and a fine step.
    const snare = await dotPoint("Snare Drum", 0);
    await session.mouse([{ type: "pointerMove", ...snare }, ...press()]);
    assert.match(await status(), /^選択中: Snare Drum \(Beat 2\.00\) ｜ /);
    await session.pressKeys(KEY.RIGHT);
    await step(
      "nudge",
      "選択中: Snare Drum (Beat 2.25) ｜ ←/→: 移動 ｜ ⌥+←/→: 微調整 ｜ Del: 削除 ｜ Esc: 解除",
    );
    await session.pressKeys(KEY.RIGHT, [KEY.ALT]);
    await step("fine nudge");
    assert.deepEqual(await beats(), [
      ["pad1", 0],
      ["pad2", 2.265625],
    ]);

    // Drag the kick to the middle of its lane: it lands on the grid, at beat 4.
    const kick = await dotPoint("Bass Drum", 0);
    const middle = await lanePoint("Bass Drum", 0.5);
    await session.mouse([
      { type: "pointerMove", ...kick },
      { type: "pointerDown", button: 0 },
      { type: "pointerMove", x: kick.x + 10, y: kick.y },
      { type: "pointerMove", ...middle },
      { type: "pointerUp", button: 0 },
    ]);
    await step("drag");
    assert.deepEqual((await beats())[0], ["pad1", 4]);

    // A double-click on the bare lane adds a kick, snapped, and selects it.
    const threeQuarters = await lanePoint("Bass Drum", 0.75);
    await session.mouse([{ type: "pointerMove", ...threeQuarters }, ...press(), ...press()]);
    await step(
      "add",
      "選択中: Bass Drum (Beat 6.00) ｜ ←/→: 移動 ｜ ⌥+←/→: 微調整 ｜ Del: 削除 ｜ Esc: 解除",
    );

    // A secondary click deletes the snare's hit; Delete removes the selection.
    await session.mouse([
      { type: "pointerMove", ...(await dotPoint("Snare Drum", 0)) },
      ...press(2),
    ]);
    await step("delete by secondary click", "Snare Drum のノートを削除しました");
    await session.pressKeys(KEY.DELETE);
    await step("delete the selection", "選択中のノートを削除しました");
    assert.deepEqual(await beats(), [["pad1", 4]]);
    assert.equal(await count(DOT), 1);

    // Back to the opened loop one step at a time, with the keys and the button in turn.
    for (let i = steps.length - 2; i >= 0; i--) {
      if (i % 2) {
        await session.pressKeys("z", [KEY.CONTROL]);
      } else {
        await click("#undo-btn");
      }
      assert.deepEqual(await events(), steps[i], `undo to step ${i}`);
    }
    assert.equal(await session.property("#undo-btn", "disabled"), true);
    for (let i = 1; i < steps.length; i++) {
      if (i % 2) {
        await click("#redo-btn");
      } else {
        await session.pressKeys("z", [KEY.CONTROL, KEY.SHIFT]);
      }
      assert.deepEqual(await events(), steps[i], `redo to step ${i}`);
    }
    assert.equal(await session.property("#redo-btn", "disabled"), true);
    assert.equal(await count(DOT), 1);
  });
});
