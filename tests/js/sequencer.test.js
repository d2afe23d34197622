import { test, describe, afterEach } from "node:test";
import assert from "node:assert/strict";
import { LoopSequencer } from "../../page/js/sequencer.js";

const FRAME_MS = 16;
const TIMER_NAMES = [
  "setTimeout",
  "clearTimeout",
  "setInterval",
  "clearInterval",
  "requestAnimationFrame",
  "cancelAnimationFrame",
];

// One clock for the page's timers and the audio context. advance() runs every
// timer in due order with the clock set to its due time; stall() lets time pass
// with the page's thread blocked, so overdue timers run late on the next advance.
class FakeClock {
  constructor() {
    this.nowMs = 0;
    this.nextId = 1;
    this.timers = new Map();
    this.saved = {};
  }

  install() {
    for (const name of TIMER_NAMES) {
      this.saved[name] = globalThis[name];
    }
    const remove = (id) => this.timers.delete(id);
    globalThis.setTimeout = (fn, ms = 0) => this._add(fn, ms, 0);
    globalThis.setInterval = (fn, ms) => this._add(fn, ms, ms);
    globalThis.requestAnimationFrame = (fn) => this._add(() => fn(this.nowMs), FRAME_MS, 0);
    globalThis.clearTimeout = remove;
    globalThis.clearInterval = remove;
    globalThis.cancelAnimationFrame = remove;
  }

  uninstall() {
    Object.assign(globalThis, this.saved);
  }

  _add(fn, ms, every) {
    const id = this.nextId++;
    this.timers.set(id, { due: this.nowMs + Math.max(0, ms), fn, every });
    return id;
  }

  advance(ms) {
    const end = this.nowMs + ms;
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.due <= end && (next === null || timer.due < next.due)) {
          nextId = id;
          next = timer;
        }
      }
      if (next === null) {
        break;
      }
      this.nowMs = Math.max(this.nowMs, next.due);
      if (next.every > 0) {
        next.due = this.nowMs + next.every;
      } else {
        this.timers.delete(nextId);
      }
      next.fn();
    }
    this.nowMs = end;
  }

  advanceTo(seconds) {
    this.advance(Math.round(seconds * 1000) - this.nowMs);
  }

  stall(ms) {
    this.nowMs += ms;
  }

  get seconds() {
    return this.nowMs / 1000;
  }
}

// The sequencer may use only these members of the engine. Its clock here has
// no steps, so a hit's time is simply now minus its age.
function makeEngine(clock) {
  const ctx = {
    state: "running",
    get currentTime() {
      return clock.seconds;
    },
  };
  const engine = {
    clicks: [],
    hits: [],
    ensureAudio: () => ctx,
    now: () => clock.seconds,
    hitTime: (ageS = 0) => clock.seconds - ageS,
    scheduleMetronomeClick(time, isDownbeat) {
      engine.clicks.push({ time, isDownbeat, at: clock.seconds });
    },
    triggerSynth(voice, vel, time) {
      engine.hits.push({ voice, vel, time, at: clock.seconds });
    },
  };
  return engine;
}

const PAD1 = { id: "pad1", label: "Bass Drum", note: 36, color: "#d45b52", synth: "kick" };
const PAD2 = { id: "pad2", label: "Snare", note: 38, color: "#e0a040", synth: "snare" };

function event(beatPos, pad = PAD1, extra = {}) {
  return {
    beatPos,
    padId: pad.id,
    synth: pad.synth,
    label: pad.label,
    color: pad.color,
    vel: 100,
    ...extra,
  };
}

let clock = null;

function setup(fields = {}, pads = [{ ...PAD1 }, { ...PAD2 }]) {
  clock = new FakeClock();
  clock.install();
  const engine = makeEngine(clock);
  const log = [];
  const at =
    (name) =>
    (...args) =>
      log.push({ t: clock.seconds, name, args });
  const state = { pads };
  const seq = new LoopSequencer({
    audio: engine,
    getPads: () => state.pads,
    onBeat: at("beat"),
    onClearBeat: at("clearBeat"),
    onPhaseChange: at("phase"),
    onPlayheadMove: at("playhead"),
    onTriggerPadVisual: at("padVisual"),
    onStatusMessage: at("status"),
  });
  Object.assign(seq, fields);
  const calls = (name) => log.filter((entry) => entry.name === name);
  return { seq, engine, log, calls, state };
}

afterEach(() => {
  clock?.uninstall();
  clock = null;
});

function assertNear(actual, expected, message, tolerance = 1e-6) {
  assert.ok(
    Math.abs(actual - expected) <= tolerance,
    `${message ?? "value"}: expected ${expected}, got ${actual}`,
  );
}

function assertTimes(actual, expected, message) {
  assert.equal(actual.length, expected.length, `${message}: ${actual.join(", ")}`);
  expected.forEach((time, i) => assertNear(actual[i], time, `${message} #${i}`));
}

describe("count-in", () => {
  test("at 100 BPM clicks at 0.05, 0.65, 1.25, 1.85 s and starts recording at 2.45 s", () => {
    const { seq, engine, calls } = setup();
    seq.start(true);
    clock.advanceTo(2.5);

    assertTimes(
      engine.clicks.map((c) => c.time),
      [0.05, 0.65, 1.25, 1.85, 2.45],
      "click times",
    );
    assert.deepEqual(
      engine.clicks.map((c) => c.isDownbeat),
      [true, false, false, false, true],
    );
    assert.deepEqual(
      calls("beat").map((c) => c.args),
      [
        [0, 0, true],
        [0, 1, true],
        [0, 2, true],
        [0, 3, true],
        [0, 0, false],
      ],
    );
    // Beat lamps light when the click sounds, not when it is scheduled.
    assertTimes(
      calls("beat").map((c) => c.t),
      [0.05, 0.65, 1.25, 1.85, 2.45],
      "beat callbacks",
    );

    const phases = calls("phase");
    assert.deepEqual(
      phases.map((c) => c.args[0]),
      [
        { isPlaying: true, recordPhase: "countin" },
        { isPlaying: true, recordPhase: "recording" },
      ],
    );
    assertNear(phases[1].t, 2.45, "REC shown");
    const status = calls("status");
    assert.deepEqual(
      status.map((c) => c.args[0]),
      ["録音中... パッドを叩いてください"],
    );
    assertNear(status[0].t, 2.45, "message shown");
    // Recording already holds while the fourth click is still ahead.
    assert.equal(seq.recordPhase, "recording");
  });

  const metronomeCases = [
    { name: "playing, metronome on", record: false, metronomeOn: true, loopClicks: true },
    { name: "playing, metronome off", record: false, metronomeOn: false, loopClicks: false },
    { name: "recording, metronome off", record: true, metronomeOn: false, loopClicks: true },
  ];
  for (const { name, record, metronomeOn, loopClicks } of metronomeCases) {
    test(`clicks: ${name}`, () => {
      const { seq, engine } = setup({ metronomeOn });
      seq.start(record);
      clock.advanceTo(6);
      const loopStart = record ? 2.45 : 0.05;
      const countIn = engine.clicks.filter((c) => c.time < loopStart - 1e-9);
      const loop = engine.clicks.filter((c) => c.time >= loopStart - 1e-9);
      assert.equal(countIn.length, record ? 4 : 0, "count-in clicks whatever the switch says");
      const loopBeats = Math.floor((6.1 - loopStart) / 0.6) + 1;
      assert.equal(loop.length, loopClicks ? loopBeats : 0);
    });
  }

  test("a hit struck 0.3 beat before the downbeat is stored at 7.7 and sounds there every pass", () => {
    const { seq, engine } = setup();
    seq.start(true);
    clock.advanceTo(1.0);
    assert.equal(seq.recordEvent(PAD2, 110), false, "nothing is recorded during the count-in");

    clock.advanceTo(2.27);
    assert.equal(seq.recordEvent(PAD2, 110), true);
    assert.equal(seq.recordedEvents.length, 1);
    assertNear(seq.recordedEvents[0].beatPos, 7.7, "beatPos", 1e-9);

    clock.advanceTo(12.5);
    assertTimes(
      engine.hits.map((h) => h.time),
      [2.45 + 4.8 - 0.18, 2.45 + 9.6 - 0.18],
      "hit times",
    );
    assert.deepEqual(engine.hits[0].voice, "snare");
    assert.equal(engine.hits[0].vel, 110);
  });

  test("stop during the count-in cancels the rest and reports stopped", () => {
    const { seq, engine, log, calls } = setup();
    seq.start(true);
    // The third click (1.25 s) is already scheduled, its lamp still pending.
    clock.advanceTo(1.2);
    seq.stop();
    const stoppedAt = log.length;
    assert.equal(clock.timers.size, 0, "no timer, frame or screen timer left pending");

    clock.advanceTo(6);
    assert.equal(log.length, stoppedAt, "no callback after stop");
    assert.equal(engine.clicks.length, 3, "clicks already placed are not withdrawn");
    assert.equal(seq.recordPhase, "idle");
    assert.deepEqual(
      log.slice(-3).map((c) => [c.name, ...c.args]),
      [["playhead", null], ["phase", { isPlaying: false, recordPhase: "idle" }], ["clearBeat"]],
    );
    assert.ok(
      calls("playhead").every((c) => c.args[0] === null),
      "playhead hidden throughout",
    );
  });

  test("record pressed during the count-in starts the loop at the next beat", () => {
    const { seq, engine, calls } = setup();
    seq.start(true);
    clock.advanceTo(0.7);
    seq.toggleRecord();
    assert.equal(seq.recordPhase, "idle");
    assert.deepEqual(calls("phase").at(-1).args[0], { isPlaying: true, recordPhase: "idle" });
    assert.deepEqual(calls("status").at(-1).args[0], "ループ再生中");

    // Before the loop starts the playhead runs towards the end of the loop.
    clock.advanceTo(1.0);
    assertNear(calls("playhead").at(-1).args[0], (8 - 0.25 / 0.6) / 8, "playhead", 0.005);

    clock.advanceTo(2.9);
    assertTimes(
      engine.clicks.map((c) => c.time),
      [0.05, 0.65, 1.25, 1.85, 2.45],
      "click times",
    );
    assert.deepEqual(
      calls("beat").map((c) => c.args),
      [
        [0, 0, true],
        [0, 1, true],
        [0, 0, false],
        [0, 1, false],
        [0, 2, false],
      ],
    );
    assert.equal(seq.recordEvent(PAD1, 110), false);
    assert.equal(calls("status").length, 1);
  });

  test("record pressed between the fourth click and the downbeat does not show REC", () => {
    const { seq, calls } = setup();
    seq.start(true);
    clock.advanceTo(2.0);
    assert.equal(seq.recordPhase, "recording");
    seq.toggleRecord();
    clock.advanceTo(4.0);
    assert.deepEqual(
      calls("status").map((c) => c.args[0]),
      ["ループ再生中"],
    );
    assert.deepEqual(calls("phase").at(-1).args[0], { isPlaying: true, recordPhase: "idle" });
  });
});

describe("scheduler", () => {
  test("every beat is placed within the lookahead, ahead of its time", () => {
    const { seq, engine } = setup({ recordedEvents: [event(0.5), event(3.75, PAD2)] });
    seq.start(false);
    clock.advanceTo(10);
    assert.ok(engine.clicks.length > 15 && engine.hits.length > 3);
    // A hit is placed with its beat, up to its offset in the beat earlier.
    const placed = [
      ...engine.clicks.map((c) => ({ ...c, latest: 0.1 })),
      ...engine.hits.map((h) => ({ ...h, latest: 0.1 + 0.75 * 0.6 })),
    ];
    for (const { time, at, latest } of placed) {
      assert.ok(time - at >= 0.05 - 1e-9, `placed ${time - at} s ahead`);
      assert.ok(time - at <= latest + 1e-9, `placed ${time - at} s ahead`);
    }
  });

  test("a stalled timer schedules every missed beat in one tick, none skipped", () => {
    const { seq, engine, calls } = setup();
    seq.start(false);
    clock.advanceTo(1.0);
    assert.equal(engine.clicks.length, 2);
    clock.stall(2000);
    clock.advance(1);

    assertTimes(
      engine.clicks.map((c) => c.time),
      [0.05, 0.65, 1.25, 1.85, 2.45, 3.05],
      "click times",
    );
    assert.deepEqual(
      engine.clicks.slice(2).map((c) => c.at),
      [3, 3, 3, 3],
      "caught up in one tick",
    );
    assert.deepEqual(
      calls("beat").map((c) => c.args.slice(0, 2)),
      [
        [0, 0],
        [0, 1],
        [0, 2],
        [0, 3],
        [1, 0],
      ],
    );
  });

  test("a tempo change applies from the next beat scheduled", () => {
    const { seq, engine } = setup({ recordedEvents: [event(3.5)] });
    seq.start(false);
    clock.advanceTo(1.2);
    seq.bpm = 120;
    clock.advanceTo(3.0);
    // The 1.25 s beat was placed before the change and fixed the next beat's time.
    assertTimes(
      engine.clicks.map((c) => c.time),
      [0.05, 0.65, 1.25, 1.85, 2.35, 2.85],
      "click times",
    );
    assertTimes(
      engine.hits.map((h) => h.time),
      [1.85 + 0.25],
      "hit at the new tempo",
    );
  });

  test("a loop shortened from 4 bars to 1 plays on inside its new length", () => {
    const { seq, engine, calls } = setup({
      bars: 4,
      recordedEvents: [event(2.5), event(5.0, PAD2), event(13.0, PAD2)],
    });
    seq.start(false);
    clock.advanceTo(3.7);
    const beatsBefore = calls("beat").length;
    const hitsBefore = engine.hits.length;
    seq.bars = 1;
    clock.advanceTo(9.0);

    const after = calls("beat")
      .slice(beatsBefore)
      .map((c) => c.args);
    assert.deepEqual(after.slice(0, 6), [
      [0, 3, false],
      [0, 0, false],
      [0, 1, false],
      [0, 2, false],
      [0, 3, false],
      [0, 0, false],
    ]);
    assert.ok(after.every(([bar]) => bar === 0));
    assert.ok(seq.getCurrentBeatPos() < 4);
    const later = engine.hits.slice(hitsBefore);
    assert.ok(later.length >= 2);
    assert.ok(
      later.every((h) => h.voice === "kick"),
      "events at 4 and above stay silent",
    );
    assert.equal(seq.recordedEvents.length, 3, "and stay stored");
  });

  test("hits sound with the pad's current voice, or their own when the pad is gone", () => {
    const gone = { ...PAD1, id: "pad9", synth: "perc:congaLow" };
    const { seq, engine, state, calls } = setup({
      recordedEvents: [event(0.5), event(1.5, gone, { vel: 64 })],
    });
    seq.start(false);
    clock.advanceTo(1.0);
    state.pads = [{ ...PAD1, synth: "electro:kick" }, { ...PAD2 }];
    clock.advanceTo(5.5);

    assert.deepEqual(
      engine.hits.map((h) => [h.voice, h.vel]),
      [
        ["kick", 100],
        ["perc:congaLow", 64],
        ["electro:kick", 100],
        ["perc:congaLow", 64],
      ],
    );
    assertTimes(
      engine.hits.map((h) => h.time),
      [0.35, 0.95, 5.15, 5.75],
      "hit times",
    );
    // Pad flashes fire when the hit sounds.
    assertTimes(
      calls("padVisual").map((c) => c.t),
      [0.35, 0.95, 5.15],
      "flash times",
    );
    assert.deepEqual(
      calls("padVisual").map((c) => c.args[0]),
      ["pad1", "pad9", "pad1"],
    );
  });

  test("the playhead follows the loop on animation frames and stops with the transport", () => {
    const { seq, calls } = setup();
    seq.start(false);
    clock.advanceTo(3.0);
    const frames = calls("playhead");
    assert.ok(frames.length > 150);
    for (const { t, args } of frames) {
      const expected = ((((t - 0.05) / 0.6) % 8) + 8) % 8;
      assertNear(args[0] * 8, expected, `playhead at ${t}`, 1e-9);
      assert.ok(args[0] >= 0 && args[0] < 1);
    }
    seq.stop();
    assert.equal(clock.timers.size, 0);
    assert.equal(calls("playhead").at(-1).args[0], null);
  });
});

describe("toggleRecord", () => {
  test("from playing starts an overdub at once; one pass is one undo step", () => {
    const { seq, calls } = setup();
    seq.start(false);
    clock.advanceTo(0.5);
    assert.equal(seq.recordEvent(PAD1, 110), false, "not recording while merely playing");
    seq.toggleRecord();
    assert.equal(seq.recordPhase, "recording");
    assert.deepEqual(calls("status").at(-1).args[0], "オーバーダブ録音中...");
    assert.deepEqual(calls("phase").at(-1).args[0], { isPlaying: true, recordPhase: "recording" });

    for (let i = 0; i < 12; i++) {
      clock.advance(150);
      assert.equal(seq.recordEvent(i % 2 ? PAD2 : PAD1, 110), true);
    }
    assert.equal(seq.recordedEvents.length, 12);
    assert.equal(seq.undoStack.length, 1);

    seq.toggleRecord();
    assert.equal(seq.recordPhase, "idle");
    seq.toggleRecord();
    clock.advance(100);
    seq.recordEvent(PAD1, 90);
    assert.equal(seq.undoStack.length, 2, "the next pass is its own step");

    assert.equal(seq.undo(), true);
    assert.equal(seq.recordedEvents.length, 12);
    assert.equal(seq.undo(), true);
    assert.deepEqual(seq.recordedEvents, []);
    assert.equal(seq.redo(), true);
    assert.equal(seq.recordedEvents.length, 12);
  });

  test("auto-quantize snaps recorded hits, wrapping the loop end to 0", () => {
    const { seq } = setup({ autoQuantize: true, quantizeGrid: "1/4" });
    seq.start(false);
    seq.toggleRecord();
    // Beat 7.9 of 8 lies at 0.05 + 7.9 * 0.6 s.
    clock.advanceTo(4.79);
    seq.recordEvent(PAD1, 110);
    clock.advanceTo(5.4);
    seq.recordEvent(PAD1, 110);
    assert.deepEqual(
      seq.recordedEvents.map((e) => e.beatPos),
      [0, 1],
    );
  });
});

describe("quantize", () => {
  const snapCases = [
    [7.6, "1/4", 0],
    [1.2, "1/8T", 1.333333],
    [0.7, "1/8T", 0.666667],
    [0.125, "1/16", 0.25],
    [0.1, "1/16T", 0.166667],
    [7.9, "1/8", 0],
    [-0.2, "1/4", 0],
    [-0.6, "1/4", 7],
    [3.3, "1/32", 3.25],
    [0.3, "no such grid", 0.25],
  ];
  for (const [pos, grid, expected] of snapCases) {
    test(`snapBeatPos(${pos}, "${grid}") with T = 8 is ${expected}`, () => {
      const { seq } = setup();
      assert.equal(seq.snapBeatPos(pos, grid), expected);
    });
  }

  test("getGridDiv knows every grid, defaults to the selected one, and 4 for unknown ids", () => {
    const { seq } = setup();
    const divs = ["1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32", "1/64"].map((g) =>
      seq.getGridDiv(g),
    );
    assert.deepEqual(divs, [1, 2, 3, 4, 6, 8, 4]);
    seq.quantizeGrid = "1/8T";
    assert.equal(seq.getGridDiv(), 3);
    assert.equal(seq.snapBeatPos(1.2), 1.333333);
  });

  test("quantize moves events in place as one undo step, and a second pass adds none", () => {
    const { seq } = setup({ quantizeGrid: "1/8" });
    const events = [event(0.3), event(1.74, PAD2)];
    seq.recordedEvents = events;
    seq.quantize();
    assert.deepEqual(
      seq.recordedEvents.map((e) => e.beatPos),
      [0.5, 1.5],
    );
    assert.equal(seq.recordedEvents[0], events[0], "same event objects");
    assert.equal(seq.undoStack.length, 1);
    seq.quantize();
    assert.equal(seq.undoStack.length, 1);
    seq.undo();
    assert.deepEqual(
      seq.recordedEvents.map((e) => e.beatPos),
      [0.3, 1.74],
    );
  });

  test("quantize16 uses the 1/16 grid whatever is selected", () => {
    const { seq } = setup({ quantizeGrid: "1/4" });
    seq.recordedEvents = [event(0.3)];
    seq.quantize16();
    assert.equal(seq.recordedEvents[0].beatPos, 0.25);
    assert.equal(seq.quantizeGrid, "1/4");
  });
});

describe("edit history", () => {
  function edit(seq, pos) {
    seq.pushHistory();
    seq.recordedEvents.push(event(pos));
  }

  test("51 edits leave 50 undo steps; the first can no longer be undone", () => {
    const { seq } = setup();
    for (let i = 0; i < 51; i++) {
      edit(seq, i / 10);
    }
    assert.equal(seq.undoStack.length, 50);
    let steps = 0;
    while (seq.undo()) {
      steps++;
    }
    assert.equal(steps, 50);
    assert.equal(seq.recordedEvents.length, 1);
    assert.equal(seq.canUndo(), false);
    assert.equal(seq.canRedo(), true);
    // Redo is not trimmed.
    while (seq.redo()) {
      steps--;
    }
    assert.equal(steps, 0);
    assert.equal(seq.recordedEvents.length, 51);
    assert.equal(seq.undoStack.length, 50);
  });

  test("pushHistory refuses a copy of the newest entry and keeps the redo stack then", () => {
    const { seq } = setup();
    edit(seq, 1);
    edit(seq, 2);
    seq.undo();
    assert.equal(seq.canRedo(), true);
    // The newest undo entry is the empty list.
    assert.equal(seq.pushHistory([]), false);
    assert.equal(seq.canRedo(), true);
    assert.equal(seq.pushHistory(), true, "a new edit after an undo");
    assert.equal(seq.canRedo(), false);
  });

  test("undo skips entries that differ only in label or colour", () => {
    const { seq } = setup();
    seq.recordedEvents = [event(1)];
    seq.undoStack = [
      [event(2)],
      [event(1, PAD1, { label: "Kick!" })],
      [event(1, PAD1, { color: "#000000" })],
    ];
    assert.equal(seq.undo(), true);
    assert.equal(seq.recordedEvents[0].beatPos, 2);
    assert.equal(seq.undoStack.length, 0);
    assert.equal(seq.redoStack.length, 1);

    seq.undoStack = [[event(2, PAD1, { label: "x" })], [event(2, PAD1, { color: "#fff" })]];
    assert.equal(seq.undo(), false, "every entry equal");
    assert.equal(seq.undoStack.length, 0);
  });

  test("equality compares position, pad, velocity and voice, in order", () => {
    const { seq } = setup();
    const base = [event(1), event(2, PAD2)];
    const cases = [
      [[event(1), event(2, PAD2)], true],
      [[event(1, PAD1, { label: "a", color: "#111" }), event(2, PAD2)], true],
      [[event(2, PAD2), event(1)], false],
      [[event(1, PAD1, { vel: 99 }), event(2, PAD2)], false],
      [[event(1, PAD1, { synth: "electro:kick" }), event(2, PAD2)], false],
      [[event(1.000001), event(2, PAD2)], false],
      [[event(1)], false],
    ];
    for (const [other, same] of cases) {
      assert.equal(seq._isSameEvents(base, other), same, JSON.stringify(other));
    }
  });

  test("snapshots are independent of the live list", () => {
    const { seq } = setup();
    seq.recordedEvents = [event(1)];
    const snapshot = seq._cloneEvents();
    seq.recordedEvents[0].beatPos = 3;
    assert.equal(snapshot[0].beatPos, 1);
    assert.deepEqual(Object.keys(snapshot[0]).sort(), [
      "beatPos",
      "color",
      "label",
      "padId",
      "synth",
      "vel",
    ]);
  });

  test("clearEvents is one undo step unless history is off; clearing history forgets it", () => {
    const { seq } = setup();
    seq.clearEvents();
    assert.equal(seq.canUndo(), false, "clearing an empty list is no step");
    seq.recordedEvents = [event(1)];
    seq.clearEvents();
    assert.deepEqual(seq.recordedEvents, []);
    assert.equal(seq.undo(), true);
    assert.equal(seq.recordedEvents.length, 1);

    seq.clearEvents(false);
    seq.clearHistory();
    assert.equal(seq.undo(), false);
    assert.equal(seq.redo(), false);
    assert.deepEqual(seq.recordedEvents, []);
  });
});

describe("capture and recording offset", () => {
  // At 100 BPM over 2 bars a pass lasts 4.8 s; the loop starts again at
  // 4.85 s and 9.65 s. Capturing at 10.7 s keeps hits after 5.9 s.
  const CAPTURE_AT = 10.7;
  // [time (s), pad, velocity]; two hits either side of the loop start.
  const LAST_PASS = [
    [6.2, PAD1, 90],
    [7.013, PAD2, 64],
    [8.44, PAD1, 127],
    [9.6, PAD2, 80],
    [9.662, PAD1, 101],
    [10.3, PAD2, 70],
  ];
  const OLDER = [
    [2.0, PAD1, 90],
    [5.85, PAD2, 90],
  ];

  // Plays `hits` on a loop running since 0, recording throughout or not, and
  // stops the clock at CAPTURE_AT. Each hit reaches the sequencer `lateS`
  // after it was played, as a MIDI note held up on its way does.
  function play(hits, { record, fields = {}, lateS = 0 }) {
    clock?.uninstall();
    const { seq } = setup(fields);
    seq.start(false);
    if (record) {
      seq.toggleRecord();
    }
    for (const [time, pad, vel] of hits) {
      clock.advanceTo(time + lateS);
      if (record) {
        seq.recordEvent(pad, vel, lateS);
      } else {
        seq.rememberHit(pad, vel, lateS);
      }
    }
    clock.advanceTo(CAPTURE_AT);
    return seq;
  }

  const cases = [
    ["as played", {}],
    ["auto-quantized to 1/8", { autoQuantize: true, quantizeGrid: "1/8" }],
    ["with a 30 ms offset", { recordOffsetMs: 30 }],
    ["with a −45 ms offset, auto-quantized", { recordOffsetMs: -45, autoQuantize: true }],
  ];
  for (const [name, fields] of cases) {
    test(`the last pass captured is what recording it makes: ${name}`, () => {
      const recorded = play(LAST_PASS, { record: true, fields }).recordedEvents;
      const seq = play([...OLDER, ...LAST_PASS], { record: false, fields });
      assert.equal(seq.recordedEvents.length, 0, "remembering records nothing");
      assert.equal(seq.captureHits(), LAST_PASS.length);
      assert.deepEqual(seq.recordedEvents, recorded);
      assert.equal(seq.captureHits(), 0, "a capture takes the hits with it");
    });
  }

  test("the offset stores hits earlier, wrapping past the loop start to its end", () => {
    // [time (s), offset (ms), beat stored]: 9.662 s is beat 0.02 of the loop.
    const rows = [
      [9.662, 0, 0.02],
      [9.662, 30, 7.97],
      [7.013, 0, 3.605],
      [7.013, -30, 3.655],
    ];
    for (const record of [true, false]) {
      for (const [time, recordOffsetMs, expected] of rows) {
        const seq = play([[time, PAD1, 100]], { record, fields: { recordOffsetMs } });
        if (!record) {
          seq.captureHits();
        }
        assertNear(seq.recordedEvents[0].beatPos, expected, `${time} s, ${recordOffsetMs} ms`);
      }
    }
  });

  test("a hit that arrives late is recorded and captured where it was played", () => {
    // [played at (s), late by (s), beat stored]: played 30 ms before the loop
    // start, it arrives after it and still belongs at the end of the loop.
    const rows = [
      [7.013, 0.017, 3.605],
      [9.632, 0.03, 7.97],
      [9.662, 0.05, 0.02],
    ];
    for (const record of [true, false]) {
      for (const [time, lateS, expected] of rows) {
        const seq = play([[time, PAD1, 100]], { record, lateS });
        if (!record) {
          seq.captureHits();
        }
        assertNear(seq.recordedEvents[0].beatPos, expected, `${time} s, ${lateS} s late`);
      }
    }
  });

  test("one undo takes a capture back; nothing remembered changes nothing", () => {
    const { seq } = setup({ recordedEvents: [event(1)] });
    seq.start(false);
    assert.equal(seq.captureHits(), 0);
    assert.equal(seq.canUndo(), false, "no undo step for an empty capture");
    for (const ms of [300, 700, 1100]) {
      clock.advance(ms);
      assert.equal(seq.rememberHit(PAD2, 100), true);
    }
    assert.equal(seq.captureHits(), 3);
    assert.equal(seq.recordedEvents.length, 4);
    assert.equal(seq.undoStack.length, 1);
    assert.equal(seq.captureHits(), 0);
    assert.equal(seq.undoStack.length, 1);
    assert.equal(seq.undo(), true);
    assert.deepEqual(seq.recordedEvents, [event(1)]);
  });

  const forgetting = [
    ["stop, then play again", (seq) => (seq.stop(), seq.start(false))],
    ["an overdub pass", (seq) => (seq.toggleRecord(), seq.toggleRecord())],
    ["a project opened or reset", (seq) => seq.forgetHits()],
  ];
  for (const [name, action] of forgetting) {
    test(`hits are forgotten by ${name}`, () => {
      const { seq } = setup();
      seq.start(false);
      clock.advanceTo(1.0);
      seq.rememberHit(PAD1, 100);
      action(seq);
      clock.advanceTo(1.5);
      assert.equal(seq.captureHits(), 0);
      assert.deepEqual(seq.recordedEvents, []);
    });
  }

  test("nothing is remembered while stopped, counting in or recording", () => {
    const { seq } = setup();
    assert.equal(seq.rememberHit(PAD1, 100), false, "stopped");
    seq.start(true);
    clock.advanceTo(1.0);
    assert.equal(seq.rememberHit(PAD1, 100), false, "counting in");
    clock.advanceTo(3.0);
    assert.equal(seq.recordPhase, "recording");
    assert.equal(seq.rememberHit(PAD1, 100), false, "recording");
    assert.equal(seq.captureBuffer.size, 0);
  });

  test("a loop played for minutes keeps one pass of hits", () => {
    const { seq } = setup();
    seq.start(false);
    // A hit every 50 ms for 3 minutes: 96 of them fit in a 4.8 s pass.
    for (let i = 0; i < 3600; i++) {
      clock.advance(50);
      seq.rememberHit(i % 2 ? PAD2 : PAD1, 100);
    }
    assert.ok(seq.captureBuffer.size <= 96, `${seq.captureBuffer.size} kept`);
    assert.equal(seq.captureHits(), 96);
  });

  test("the last recorded hit's distance from the grid, after the offset", () => {
    // [fields, time of the hit (s), ms from the grid or null]; the 1/16 grid
    // is 150 ms at 100 BPM, and beat 2 sounds at 1.25 s, beat 8 (= 0) at 4.85 s.
    const rows = [
      [{}, 1.262, 12],
      [{}, 1.242, -8],
      [{ recordOffsetMs: 30 }, 1.292, 12],
      [{ recordOffsetMs: -20 }, 1.25, 20],
      [{}, 4.844, -6],
      [{ quantizeGrid: "1/4" }, 1.32, 70],
      [{ autoQuantize: true }, 1.262, null],
    ];
    for (const [fields, time, expected] of rows) {
      clock?.uninstall();
      const { seq } = setup(fields);
      seq.start(false);
      seq.toggleRecord();
      clock.advanceTo(time);
      seq.recordEvent(PAD1, 100);
      const label = `${JSON.stringify(fields)} at ${time} s`;
      if (expected === null) {
        assert.equal(seq.lastHitGridMs, null, label);
      } else {
        assertNear(seq.lastHitGridMs, expected, label);
      }
    }
  });
});
