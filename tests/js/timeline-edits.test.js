import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { TimelineEdits } from "../../page/js/timeline-edits.js";

// The sequencer's grid snap for a loop of `total` beats: nearest step, the loop
// end wrapping to 0.
const snapTo = (div, total) => (raw) => (Math.round(raw * div) / div) % total;

const PADS = [
  { id: "pad1", label: "Kick", note: 36, color: "#d45b52", synth: "kick" },
  { id: "pad2", label: "Snare", note: 38, color: "#4d7ea8", synth: "snare" },
  { id: "pad3", label: "", note: 38, color: "", synth: "clap" },
  { id: "pad4", label: "Hat", note: 42, color: "#499174", synth: "closedHat" },
];

const hit = (padId, beatPos, extra = {}) => ({
  beatPos,
  padId,
  synth: "kick",
  label: "",
  color: "",
  vel: 100,
  ...extra,
});

describe("TimelineEdits.gridLines", () => {
  test("two bars on 1/16: 31 lines, bar line at 16, beat lines on the other beats", () => {
    const lines = TimelineEdits.gridLines(2, 4);
    assert.equal(lines.length, 31);
    const at = (kind) => lines.flatMap((line, i) => (line.kind === kind ? [i + 1] : []));
    assert.deepEqual(at("bar"), [16]);
    assert.deepEqual(at("beat"), [4, 8, 12, 20, 24, 28]);
    assert.equal(at("sub").length, 24);
    assert.equal(lines[15].leftPercent, 50);
    assert.equal(lines[0].leftPercent, (1 / 32) * 100);
  });

  test("line counts and bar lines for other grids", () => {
    const cases = [
      // bars, div, lines, bar steps
      [1, 1, 3, []],
      [4, 1, 15, [4, 8, 12]],
      [1, 3, 11, []],
      [2, 6, 47, [24]],
    ];
    for (const [bars, div, count, barSteps] of cases) {
      const lines = TimelineEdits.gridLines(bars, div);
      assert.equal(lines.length, count, `${bars} bars, div ${div}`);
      const bar = lines.flatMap((line, i) => (line.kind === "bar" ? [i + 1] : []));
      assert.deepEqual(bar, barSteps, `${bars} bars, div ${div}`);
    }
  });
});

describe("TimelineEdits.rows", () => {
  test("rows by note, highest first; equal notes by pad position; unknown ids last", () => {
    const events = [
      hit("ghost", 0.5, { label: "Old", color: "#123456", synth: "cowbell" }),
      hit("pad1", 0),
      hit("pad3", 1),
      hit("pad2", 2),
      hit("other", 3),
      hit("pad4", 1.5),
      hit("pad1", 3.5),
      hit("ghost", 1, { label: "Later", color: "#abcdef" }),
    ];
    const rows = TimelineEdits.rows(events, PADS);
    assert.deepEqual(
      rows.map((row) => row.padId),
      ["pad4", "pad2", "pad3", "pad1", "ghost", "other"],
    );
    const pad1 = rows.find((row) => row.padId === "pad1");
    assert.deepEqual(pad1.events, [events[1], events[6]]);
    assert.equal(pad1.pad, PADS[0]);
  });

  test("label and colour: the pad's, else the first event's, else the id and default", () => {
    const events = [
      hit("ghost", 0.5, { label: "Old", color: "#123456" }),
      hit("ghost", 1, { label: "Later", color: "#abcdef" }),
      hit("pad3", 0, { color: "#00ff00" }),
      hit("bare", 0),
      hit("pad2", 0, { label: "Stale", color: "#000000" }),
    ];
    const byId = new Map(TimelineEdits.rows(events, PADS).map((row) => [row.padId, row]));
    const cases = [
      // padId, pad, label, colour
      ["pad2", PADS[1], "Snare", "#4d7ea8"],
      ["pad3", PADS[2], "pad3", "#00ff00"],
      ["ghost", null, "Old", "#123456"],
      ["bare", null, "bare", "#f59e0b"],
    ];
    for (const [padId, pad, label, color] of cases) {
      const row = byId.get(padId);
      assert.equal(row.pad, pad, padId);
      assert.equal(row.label, label, padId);
      assert.equal(row.color, color, padId);
    }
    // A dot follows the pad's colour as it is now, or the stand-in's for an unknown id.
    const ghost = byId.get("ghost");
    assert.equal(TimelineEdits.dotColor(ghost, events[1]), "#123456");
    assert.equal(TimelineEdits.dotColor(byId.get("pad2"), events[4]), "#4d7ea8");
    assert.equal(TimelineEdits.dotColor(byId.get("bare"), events[3]), "#f59e0b");
  });

  test("a duplicated pad id sorts by its first pad", () => {
    const pads = [
      { id: "a", label: "A", note: 40 },
      { id: "b", label: "B", note: 50 },
      { id: "a", label: "A2", note: 60 },
    ];
    const rows = TimelineEdits.rows([hit("a", 0), hit("b", 0)], pads);
    assert.deepEqual(
      rows.map((row) => row.label),
      ["B", "A"],
    );
  });

  test("keeps every one of 10,000 events in its row", () => {
    const ids = [...PADS.map((pad) => pad.id), "ghost"];
    const events = Array.from({ length: 10_000 }, (_, i) => hit(ids[i % ids.length], i % 8));
    const rows = TimelineEdits.rows(events, PADS);
    assert.equal(rows.length, ids.length);
    assert.equal(
      rows.reduce((n, row) => n + row.events.length, 0),
      events.length,
    );
  });
});

describe("TimelineEdits.nudge", () => {
  test("onto the grid and one step on, or by 1/64 beat fine, wrapped into the loop", () => {
    const cases = [
      // beatPos, direction, fine, div, total, expected
      [7.9, 1, false, 4, 8, 0.25],
      [7.75, 1, false, 4, 8, 0],
      [0, -1, false, 4, 8, 7.75],
      [1.1, -1, false, 4, 8, 0.75],
      [1, 1, false, 3, 8, 1.333333],
      [2.5, 1, false, 1, 4, 0],
      [0, -1, true, 4, 8, 7.984375],
      [7.984375, 1, true, 4, 8, 0],
      [7.99, 1, true, 4, 8, 0.005625],
      [3, 1, true, 4, 8, 3.015625],
    ];
    for (const [pos, dir, fine, div, total, expected] of cases) {
      const got = TimelineEdits.nudge(pos, dir, fine, div, total);
      assert.equal(got, expected, `${pos} ${dir > 0 ? "right" : "left"}${fine ? " fine" : ""}`);
    }
  });

  test("a result a hair below the loop end wraps to 0", () => {
    assert.equal(Object.is(TimelineEdits.nudge(8 - 1e-7 - 1 / 64, 1, true, 4, 8), 0), true);
    assert.equal(Object.is(TimelineEdits.nudge(1 / 64, -1, true, 4, 8), 0), true);
  });
});

describe("TimelineEdits.dragPosition and addPosition", () => {
  test("drag: clamped short of the loop end, snapped, or free to 1/10000 beat", () => {
    const snap = snapTo(4, 8);
    const cases = [
      // ratio, fineKey, expected
      [0.5, false, 4],
      [0.52, false, 4.25],
      [1.3, false, 0], // far right end snaps onto the loop end, which wraps
      [-0.2, false, 0],
      [0.123456, true, 0.9876],
      [1.3, true, 7.9992],
      [-1, true, 0],
    ];
    for (const [ratio, fineKey, expected] of cases) {
      assert.equal(
        TimelineEdits.dragPosition(ratio, 8, { fineKey, snap }),
        expected,
        `ratio ${ratio}${fineKey ? " fine" : ""}`,
      );
    }
  });

  test("add: ratio clamped to 0–1 and snapped", () => {
    const snap = snapTo(2, 4);
    const cases = [
      [0.3, 1],
      [1.5, 0],
      [-3, 0],
      [0.74, 3],
    ];
    for (const [ratio, expected] of cases) {
      assert.equal(TimelineEdits.addPosition(ratio, 4, snap), expected, `ratio ${ratio}`);
    }
  });
});

describe("TimelineEdits.newEvent", () => {
  test("takes the pad's voice, label and colour, with fallbacks for unknown ids", () => {
    const events = [hit("pad2", 0), hit("ghost", 1, { synth: "cowbell", label: "Old" })];
    const cases = [
      // padId, synth, label, colour
      ["pad2", "snare", "Snare", "#4d7ea8"],
      ["pad3", "clap", "pad3", "#f59e0b"],
      ["ghost", "cowbell", "ghost", "#f59e0b"],
      ["nowhere", "kick", "nowhere", "#f59e0b"],
    ];
    for (const [padId, synth, label, color] of cases) {
      assert.deepEqual(
        TimelineEdits.newEvent(padId, 2.5, PADS, events),
        { beatPos: 2.5, padId, synth, label, color, vel: 100 },
        padId,
      );
    }
  });
});

describe("TimelineEdits layout values", () => {
  test("label width: rounded, clamped to 60–240, unreadable gives 96", () => {
    const cases = [
      [100.4, 100],
      [59, 60],
      [500, 240],
      ["130", 130],
      [Number.NaN, 96],
      [undefined, 96],
    ];
    for (const [input, expected] of cases) {
      assert.equal(TimelineEdits.labelWidth(input), expected, String(input));
    }
  });

  test("inner width is the full width at zoom 1 and stretches only the lanes otherwise", () => {
    assert.equal(TimelineEdits.innerWidth(1), "100%");
    assert.equal(TimelineEdits.innerWidth(Number.NaN), "100%");
    const label = "var(--tl-label-width, 96px)";
    assert.equal(TimelineEdits.innerWidth(2), `calc(${label} + (100% - ${label}) * 2)`);
    assert.equal(TimelineEdits.innerWidth(0.5), `calc(${label} + (100% - ${label}) * 0.5)`);
  });
});
