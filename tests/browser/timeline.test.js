// The loop timeline in Chromium: drawing, selection and editing gestures,
// history, quantize, clear, bar count, zoom and the stored sizes.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { recordedHit, startApp, useBrowser } from "./harness.js";
import { DEFAULT_PADS, STORAGE_KEYS } from "../../page/js/constants.js";

const TIMEOUT = { timeout: 30000 };
const READY = "MIDI受信待機中（パッドをクリック、または物理パッドを叩いて発音）";
const env = useBrowser();

const hit = recordedHit;

// Starts the app on a stored project holding these events (2 bars, "1/16").
function start(events = [], { project = {}, storage = {} } = {}) {
  const doc = { version: 1, bars: 2, quantizeGrid: "1/16", events, ...project };
  return startApp(env, { storage: { [STORAGE_KEYS.PROJECT]: JSON.stringify(doc), ...storage } });
}

const events = (page) =>
  page.evaluate(() => window.vekkoApp.sequencer.recordedEvents.map((e) => ({ ...e })));
const stored = (page) =>
  page.evaluate((key) => JSON.parse(localStorage.getItem(key)), STORAGE_KEYS.PROJECT);
const status = (page) => page.textContent("#last-event");
const history = (page) =>
  page.evaluate(() => ({
    undo: !document.getElementById("undo-btn").disabled,
    redo: !document.getElementById("redo-btn").disabled,
  }));

async function boxOf(locator) {
  await locator.scrollIntoViewIfNeeded();
  return locator.boundingBox();
}

async function centre(locator) {
  const box = await boxOf(locator);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

describe("drawing", () => {
  test("grid lines, rows by note with unknown ids last, dots and text", TIMEOUT, async () => {
    const pads = DEFAULT_PADS.map((p) => ({ ...p }));
    pads.find((p) => p.id === "pad2").note = 40; // ties with pad5, which comes first in the grid
    pads.find((p) => p.id === "pad1").label = "<img src=x onerror=alert(1)>";
    const { page, context, errors } = await start(
      [
        hit("pad99", 1, { label: "<b>ghost</b>", color: "#abcdef" }),
        hit("pad1", 0),
        hit("pad2", 2),
        hit("pad5", 3),
        hit("pad1", 4),
      ],
      { project: { pads } },
    );
    const lines = await page.$$eval("#timeline-grid-lines .timeline-beat-line", (els) =>
      els.map((el) => [parseFloat(el.style.left), el.className.replace("timeline-beat-line", "")]),
    );
    assert.equal(lines.length, 31);
    lines.forEach(([left, kind], i) => {
      const step = i + 1;
      assert.ok(Math.abs(left - (step / 32) * 100) < 1e-9, `line ${step} at ${left}`);
      const expected = step === 16 ? "bar-line" : step % 4 === 0 ? "" : "sub-line";
      assert.equal(kind.trim(), expected, `line ${step}`);
    });

    const rows = await page.$$eval(".timeline-row", (els) =>
      els.map((row) => ({
        label: row.querySelector(".timeline-row-label-text").textContent,
        dots: [...row.querySelectorAll(".timeline-note-dot")].map((d) => [
          parseFloat(d.style.left),
          getComputedStyle(d).backgroundColor,
        ]),
      })),
    );
    const colour = (id) => pads.find((p) => p.id === id).color;
    const rgb = (hex) =>
      `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
    const label = (id) => pads.find((p) => p.id === id).label;
    assert.deepEqual(rows, [
      { label: label("pad5"), dots: [[37.5, rgb(colour("pad5"))]] },
      { label: label("pad2"), dots: [[25, rgb(colour("pad2"))]] },
      {
        label: "<img src=x onerror=alert(1)>",
        dots: [
          [0, rgb(colour("pad1"))],
          [50, rgb(colour("pad1"))],
        ],
      },
      // A hit whose pad is gone stands in for it.
      { label: "<b>ghost</b>", dots: [[12.5, rgb("#abcdef")]] },
    ]);
    assert.equal(await page.locator("#timeline-rows img, #timeline-rows b").count(), 0);
    const count = await page.evaluate(() =>
      window.vekkoApp.i18n.t("sections.noteCount", { count: 5 }),
    );
    assert.equal(await page.textContent("#event-count"), count);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(
    "an empty loop shows the empty text; the buttons still follow history",
    TIMEOUT,
    async () => {
      const { page, context } = await start([hit("pad1", 1)]);
      await page.click("#clear-btn");
      assert.equal(await status(page), "録音ループをクリアしました");
      const empty = await page.evaluate(() => window.vekkoApp.i18n.t("timeline.empty"));
      assert.equal(await page.textContent("#timeline-rows .timeline-empty"), empty);
      assert.equal(await page.locator(".timeline-row").count(), 0);
      assert.deepEqual(await history(page), { undo: false, redo: false });
      assert.deepEqual((await stored(page)).events, []);
      await context.close();
    },
  );
});

describe("editing", () => {
  test("nudges move by grid steps or 1/64 and wrap, one undo step each", TIMEOUT, async () => {
    const cases = [
      // start, direction, fine, expected
      [7.9, 1, false, 0.25],
      [7.75, 1, false, 0],
      [0.1, -1, false, 7.75],
      [0, -1, true, 7.984375],
      [7.99, 1, true, 0.005625],
      [2, 1, true, 2.015625],
    ];
    const { page, context } = await start([hit("pad1", 0)]);
    for (const [from, direction, fine, expected] of cases) {
      const after = await page.evaluate(
        ([f, d, fn]) => {
          const app = window.vekkoApp;
          const ev = app.sequencer.recordedEvents[0];
          ev.beatPos = f;
          app.sequencer.clearHistory();
          app.selectedEvent = ev;
          app.nudgeSelectedEvent(d, fn);
          return { pos: ev.beatPos, undo: app.sequencer.canUndo() };
        },
        [from, direction, fine],
      );
      assert.deepEqual(after, { pos: expected, undo: true }, `${from} ${direction} ${fine}`);
    }
    assert.equal((await stored(page)).events[0].beatPos, 2.015625);
    assert.match(await status(page), /^選択中: Bass Drum \(Beat 2\.02\) ｜ ←\/→: 移動/);
    await page.click("#undo-btn");
    assert.equal((await events(page))[0].beatPos, 2);
    assert.equal(await status(page), "操作を元に戻しました");
    await page.click("#redo-btn");
    assert.equal((await events(page))[0].beatPos, 2.015625);
    assert.equal(await status(page), "操作をやり直しました");
    await context.close();
  });

  test("a click selects and auditions; a press on the bare lane deselects", TIMEOUT, async () => {
    const { page, context } = await start([hit("pad1", 2, { vel: 77 })]);
    const before = await stored(page);
    await page.evaluate(() => {
      window.__played = [];
      window.vekkoApp.audio.triggerSynth = (s, v) => window.__played.push([s, v]);
    });
    await page.click(".timeline-note-dot");
    assert.ok(await page.$eval(".timeline-note-dot", (el) => el.classList.contains("selected")));
    assert.deepEqual(await page.evaluate(() => window.__played), [["kick", 77]]);
    assert.equal(
      await status(page),
      "選択中: Bass Drum (Beat 2.00) ｜ ←/→: 移動 ｜ ⌥+←/→: 微調整 ｜ Del: 削除 ｜ Esc: 解除",
    );
    const lane = await boxOf(page.locator(".timeline-row-lane"));
    await page.mouse.click(lane.x + lane.width * 0.9, lane.y + lane.height / 2);
    assert.equal(await page.evaluate(() => window.vekkoApp.selectedEvent), null);
    assert.equal(await page.locator(".timeline-note-dot.selected").count(), 0);
    assert.equal(await status(page), READY);
    assert.deepEqual(await stored(page), before, "selection is not autosaved");
    await context.close();
  });

  test("dragging snaps, wraps at the loop end, and Alt keeps four decimals", TIMEOUT, async () => {
    const { page, context } = await start([hit("pad1", 2)]);
    const dot = page.locator(".timeline-note-dot");
    const lane = await boxOf(page.locator(".timeline-row-lane"));
    const from = await centre(dot);
    const before = await stored(page);

    // During the drag only the dot moves: nothing stored, no redraw, no history.
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(lane.x + lane.width - 0.5, from.y, { steps: 6 });
    assert.ok(await dot.evaluate((el) => el.classList.contains("dragging")));
    assert.deepEqual(await stored(page), before);
    assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.canUndo()), false);
    await page.mouse.up();
    assert.equal((await events(page))[0].beatPos, 0);
    assert.equal((await stored(page)).events[0].beatPos, 0);
    assert.match(await status(page), /^選択中: Bass Drum \(Beat 0\.00\)/);
    await page.click("#undo-btn");
    assert.equal((await events(page))[0].beatPos, 2);

    // A drag back to where it started leaves no history step.
    await page.evaluate(() => window.vekkoApp.sequencer.clearHistory());
    const here = await centre(page.locator(".timeline-note-dot"));
    await page.mouse.move(here.x, here.y);
    await page.mouse.down();
    await page.mouse.move(here.x + 12, here.y, { steps: 3 });
    await page.mouse.move(here.x, here.y, { steps: 3 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => window.vekkoApp.sequencer.canUndo()), false);
    const start2 = await centre(page.locator(".timeline-note-dot"));
    await page.keyboard.down("Alt");
    await page.mouse.move(start2.x, start2.y);
    await page.mouse.down();
    await page.mouse.move(lane.x + lane.width * 0.3337, start2.y, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.up("Alt");
    const pos = (await events(page))[0].beatPos;
    assert.ok(Math.abs(pos - 8 * 0.3337) < 0.05, String(pos));
    assert.equal(Math.round(pos * 1e4) / 1e4, pos);
    assert.notEqual(Math.round(pos * 4) / 4, pos, "off the grid");

    await context.close();
  });

  test("right-click deletes a hit; a double-click on the lane adds one", TIMEOUT, async () => {
    const { page, context } = await start([hit("pad1", 2), hit("pad1", 5)]);
    await page.click(".timeline-note-dot >> nth=0", { button: "right" });
    assert.deepEqual(
      (await events(page)).map((e) => e.beatPos),
      [5],
    );
    assert.equal(await status(page), "Bass Drum のノートを削除しました");

    const lane = await boxOf(page.locator(".timeline-row-lane"));
    // 0.3 of 8 beats is 2.4, which the "1/16" grid snaps to 2.5.
    await page.mouse.dblclick(lane.x + lane.width * 0.3, lane.y + lane.height / 2);
    const list = await events(page);
    assert.equal(list.length, 2);
    const pad1 = DEFAULT_PADS.find((p) => p.id === "pad1");
    assert.deepEqual(list[1], {
      beatPos: 2.5,
      padId: "pad1",
      synth: pad1.synth,
      label: pad1.label,
      color: pad1.color,
      vel: 100,
    });
    assert.ok(await page.evaluate(() => window.vekkoApp.selectedEvent?.beatPos === 2.5));
    assert.match(await status(page), /^選択中: Bass Drum \(Beat 2\.50\)/);
    assert.equal((await stored(page)).events.length, 2);
    await page.click("#undo-btn");
    await page.click("#undo-btn");
    assert.deepEqual(
      (await events(page)).map((e) => e.beatPos),
      [2, 5],
    );
    await context.close();
  });

  test("the selection is deleted, and a stale one does nothing", TIMEOUT, async () => {
    const { page, context } = await start([hit("pad1", 1), hit("pad2", 3)]);
    const result = await page.evaluate(() => {
      const app = window.vekkoApp;
      app.selectedEvent = app.sequencer.recordedEvents[1];
      app.deleteSelectedEvent();
      const first = app.sequencer.recordedEvents.map((e) => e.padId);
      app.selectedEvent = { beatPos: 1, padId: "pad1" }; // equal, but not in the list
      app.deleteSelectedEvent();
      app.nudgeSelectedEvent(1, false);
      return { first, after: app.sequencer.recordedEvents.map((e) => e.beatPos) };
    });
    assert.deepEqual(result, { first: ["pad1"], after: [1] });
    assert.equal(await status(page), "選択中のノートを削除しました");
    await context.close();
  });
});

describe("timeline controls", () => {
  test("quantize, grid, auto-quantize and zoom report and store", TIMEOUT, async () => {
    const { page, context } = await start([hit("pad1", 1)]);
    await page.click("#quantize-btn");
    assert.equal(await status(page), "1/16 グリッドにクオンタイズしました");
    assert.deepEqual(await history(page), { undo: false, redo: false }, "nothing moved");

    await page.selectOption("#quantize-grid-select", "1/4");
    assert.equal(await status(page), "クオンタイズグリッドを 1/4 に変更しました");
    assert.equal((await stored(page)).quantizeGrid, "1/4");
    assert.equal(await page.locator(".timeline-beat-line").count(), 7);
    await page.evaluate(() => (window.vekkoApp.sequencer.recordedEvents[0].beatPos = 1.4));
    await page.click("#quantize-btn");
    assert.equal((await events(page))[0].beatPos, 1);
    assert.deepEqual(await history(page), { undo: true, redo: false });

    await page.click("#auto-quantize-toggle");
    assert.equal(await status(page), "リアルタイム録音クオンタイズを ON にしました (1/4)");
    assert.match(await page.textContent("#auto-quantize-label"), /: ON$/);
    assert.equal((await stored(page)).autoQuantize, true);
    await page.click("#auto-quantize-toggle");
    assert.equal(await status(page), "リアルタイム録音クオンタイズを OFF にしました");

    await page.selectOption("#timeline-zoom-select", "0.5");
    assert.equal(await status(page), "タイムラインズームを 0.5x に変更しました");
    const inner = () =>
      page.$eval("#timeline-scroll-inner", (el) => el.getBoundingClientRect().width);
    const canvas = await page.$eval("#timeline-canvas", (el) => el.clientWidth);
    assert.ok((await inner()) < canvas);
    await page.selectOption("#timeline-zoom-select", "4");
    assert.ok((await inner()) > canvas * 2);
    assert.equal((await stored(page)).timelineZoom, undefined, "zoom is not part of the project");
    await context.close();
  });

  test("a shorter loop keeps later hits and brings them back", TIMEOUT, async () => {
    const { page, context } = await start([hit("pad1", 2), hit("pad1", 13)], {
      project: { bars: 4 },
    });
    assert.equal(await page.textContent("#bar-counter"), "Bar 1 / 4");
    const lefts = () =>
      page.$$eval(".timeline-note-dot", (els) => els.map((el) => parseFloat(el.style.left)));
    assert.deepEqual(await lefts(), [12.5, 81.25]);
    await page.selectOption("#bars-select", "2");
    assert.deepEqual(await lefts(), [25, 162.5]);
    assert.equal((await events(page)).length, 2);
    assert.equal(await page.textContent("#bar-counter"), "Bar 1 / 2");
    assert.equal((await stored(page)).bars, 2);
    await page.selectOption("#bars-select", "4");
    assert.deepEqual(await lefts(), [12.5, 81.25]);
    await context.close();
  });
});

describe("timeline sizes", () => {
  test(
    "stored height and label width are clamped, unreadable ones fall back",
    TIMEOUT,
    async () => {
      const cases = [
        // stored height, stored width, expected height, expected width
        [null, null, 115, 96],
        ["abc", "wide", 115, 96],
        ["500", "10", 360, 60],
        ["200", "150", 200, 150],
      ];
      for (const [height, width, expectH, expectW] of cases) {
        const storage = {};
        if (height !== null) {
          storage[STORAGE_KEYS.TIMELINE_HEIGHT] = height;
          storage[STORAGE_KEYS.TIMELINE_LABEL_WIDTH] = width;
        }
        const { page, context } = await start([hit("pad1", 1)], { storage });
        const got = await page.evaluate(() => {
          const canvas = document.getElementById("timeline-canvas");
          return {
            height: canvas.getBoundingClientRect().height,
            width: document.querySelector(".timeline-row-label").getBoundingClientRect().width,
            field: window.vekkoApp.timelineLabelWidth,
          };
        });
        assert.deepEqual(
          got,
          { height: expectH, width: expectW, field: expectW },
          `${height}/${width}`,
        );
        await context.close();
      }
    },
  );

  test("the handles resize, store on release and reset on double-click", TIMEOUT, async () => {
    const { page, context } = await start([hit("pad1", 1)]);
    const pref = (key) => page.evaluate((k) => localStorage.getItem(k), key);

    const handle = await centre(page.locator(".timeline-label-resizer"));
    await page.mouse.move(handle.x, handle.y);
    await page.mouse.down();
    await page.mouse.move(handle.x + 40, handle.y, { steps: 4 });
    assert.ok(
      await page.$eval("#timeline-canvas", (el) => el.classList.contains("resizing-label")),
    );
    await page.mouse.up();
    assert.equal(await pref(STORAGE_KEYS.TIMELINE_LABEL_WIDTH), "136");
    assert.ok(
      !(await page.$eval("#timeline-canvas", (el) => el.classList.contains("resizing-label"))),
    );
    await page.dblclick(".timeline-label-resizer");
    assert.equal(await pref(STORAGE_KEYS.TIMELINE_LABEL_WIDTH), "96");

    const bar = await centre(page.locator("#timeline-resizer"));
    await page.mouse.move(bar.x, bar.y);
    await page.mouse.down();
    await page.mouse.move(bar.x, bar.y + 50, { steps: 4 });
    assert.ok(await page.evaluate(() => window.vekkoApp.tlDrag !== null));
    await page.mouse.up();
    assert.equal(await pref(STORAGE_KEYS.TIMELINE_HEIGHT), "165");
    assert.equal(await page.evaluate(() => window.vekkoApp.tlDrag), null);
    await page.dblclick("#timeline-resizer");
    assert.equal(await pref(STORAGE_KEYS.TIMELINE_HEIGHT), "115");
    await context.close();
  });
});
