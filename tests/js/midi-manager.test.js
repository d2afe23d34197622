import { afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";

import { MidiManager } from "../../page/js/midi-manager.js";
import { ShellBridge } from "../../page/js/shell-bridge.js";

// A shell bridge that records the order of calls and lets a test fire events.
// `answer` is the rescan's outcome: an array, or { error } to reject with.
function fakeShell({ answer = [], listenFails = false } = {}) {
  const shell = {
    log: [],
    handlers: new Map(),
    answer,
    async listen(event, handler) {
      shell.log.push(`listen ${event}`);
      // Yield, so an un-awaited subscription would let the next call overtake it.
      await new Promise((resolve) => setTimeout(resolve, 5));
      if (listenFails) {
        throw new Error("no event channel");
      }
      shell.log.push(`subscribed ${event}`);
      shell.handlers.set(event, [...(shell.handlers.get(event) ?? []), handler]);
      return () => {};
    },
    async invoke(command, args) {
      shell.log.push(`invoke ${command}${args === undefined ? "" : " " + JSON.stringify(args)}`);
      const outcome = typeof shell.answer === "function" ? await shell.answer() : shell.answer;
      if (outcome?.error !== undefined) {
        throw outcome.error;
      }
      return outcome;
    },
    fire(event, payload) {
      for (const handler of shell.handlers.get(event) ?? []) {
        handler(payload);
      }
    },
  };
  return shell;
}

function managerWith(shell) {
  const seen = { badge: [], notes: [], ccs: [] };
  const manager = new MidiManager({
    shell: new ShellBridge(shell),
    onPortsUpdated: (text) => seen.badge.push(text),
    onNote: (payload) => seen.notes.push(payload),
    onCc: (payload) => seen.ccs.push(payload),
  });
  return { manager, seen };
}

describe("MidiManager.init", () => {
  test("subscribes to notes, then control changes, each awaited, then rescans", async () => {
    const shell = fakeShell({ answer: ["Pad Controller"] });
    const { manager, seen } = managerWith(shell);
    await manager.init();
    assert.deepEqual(shell.log, [
      "listen midi-note",
      "subscribed midi-note",
      "listen midi-cc",
      "subscribed midi-cc",
      "invoke refresh_midi_inputs",
    ]);
    assert.deepEqual(seen.badge, ["MIDI: Pad Controller"]);
  });

  test("hands each payload to its callback, an empty record when there is none", async () => {
    const shell = fakeShell();
    const { manager, seen } = managerWith(shell);
    await manager.init();
    const note = { port: "Pad Controller", channel: 10, note: 36, velocity: 100 };
    const cc = { port: "Pad Controller", channel: 1, cc: 3, value: 0 };
    shell.fire("midi-note", note);
    shell.fire("midi-cc", cc);
    shell.fire("midi-note", undefined);
    shell.fire("midi-cc", null);
    assert.deepEqual(seen.notes, [note, {}]);
    assert.deepEqual(seen.ccs, [cc, {}]);
  });

  test("subscribes once however often it runs", async () => {
    const shell = fakeShell();
    const { manager, seen } = managerWith(shell);
    await manager.init();
    await manager.init();
    shell.fire("midi-note", { note: 36 });
    assert.equal(seen.notes.length, 1);
    assert.equal(shell.log.filter((line) => line === "invoke refresh_midi_inputs").length, 2);
  });

  test("still rescans when the events cannot be subscribed", async (t) => {
    t.mock.method(console, "error", () => {});
    const shell = fakeShell({ answer: [], listenFails: true });
    const { manager, seen } = managerWith(shell);
    await manager.init();
    assert.deepEqual(seen.badge, ["MIDI: 未接続"]);
  });

  test("without an event channel only rescans", async () => {
    const shell = fakeShell({ answer: ["Keys"] });
    delete shell.listen;
    const { manager, seen } = managerWith(shell);
    await manager.init();
    assert.deepEqual(shell.log, ["invoke refresh_midi_inputs"]);
    assert.deepEqual(seen.badge, ["MIDI: Keys"]);
  });
});

describe("MidiManager.refresh", () => {
  afterEach(() => {
    delete globalThis.vekkoShell;
  });

  const cases = [
    ["one port", ["Pad Controller"], "MIDI: Pad Controller"],
    ["ports in order, duplicates kept", ["A", "B", "A"], "MIDI: A, B, A"],
    ["no port", [], "MIDI: 未接続"],
    ["the shell's error", { error: "MIDI support could not be initialized" }, "MIDI: エラー"],
    ["a lock failure", { error: "MIDI state lock failed" }, "MIDI: エラー"],
    ["an answer that is not a list", 3, "MIDI: エラー"],
  ];
  for (const [name, answer, badge] of cases) {
    test(`reports ${name}`, async () => {
      const shell = fakeShell({ answer });
      const { manager, seen } = managerWith(shell);
      assert.equal(await manager.refresh(), badge);
      assert.deepEqual(seen.badge, [badge]);
      assert.deepEqual(shell.log, ["invoke refresh_midi_inputs"]);
    });
  }

  test("outside the shell reports that MIDI needs the app and calls nothing", async () => {
    const { manager, seen } = managerWith(null);
    const text = await manager.refresh();
    assert.match(text, /^MIDI: \S/);
    assert.notEqual(text, "MIDI: エラー");
    assert.notEqual(text, "MIDI: 未接続");
    assert.deepEqual(seen.badge, [text]);
    // init outside the shell is the same single report.
    await manager.init();
    assert.deepEqual(seen.badge, [text, text]);
  });

  test("uses window.vekkoShell when no bridge is given", async () => {
    globalThis.vekkoShell = fakeShell({ answer: ["Pad Controller"] });
    const seen = [];
    const manager = new MidiManager({ onPortsUpdated: (text) => seen.push(text) });
    await manager.refresh();
    assert.deepEqual(seen, ["MIDI: Pad Controller"]);
  });

  test("an older rescan answering late does not overwrite a newer one", async () => {
    const shell = fakeShell();
    const releases = [];
    shell.answer = () => new Promise((resolve) => releases.push(resolve));
    const { manager, seen } = managerWith(shell);
    const first = manager.refresh();
    const second = manager.refresh();
    releases[1](["Keys"]);
    await second;
    releases[0](["Old"]);
    await first;
    assert.deepEqual(seen.badge, ["MIDI: Keys"]);
  });

  test("works without any callbacks", async () => {
    const manager = new MidiManager({ shell: new ShellBridge(fakeShell({ answer: ["A"] })) });
    await manager.init();
    assert.equal(await manager.refresh(), "MIDI: A");
  });
});

describe("MidiManager.noteAgeSeconds", () => {
  test("answers how long ago a stamped note arrived, 0 for no or implausible stamps", () => {
    const now = 1797480000500;
    const rows = [
      ["17 ms ago", now - 17, 0.017],
      ["a second ago, the oldest believed", now - 1000, 1],
      ["older: the clocks disagree", now - 1001, 0],
      ["ahead of the page's clock", now + 2, 0],
      ["no stamp", undefined, 0],
      ["not a number", "soon", 0],
    ];
    for (const [what, receivedAt, expected] of rows) {
      assert.equal(MidiManager.noteAgeSeconds(receivedAt, now), expected, what);
    }
  });
});
