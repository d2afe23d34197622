// Save, open and export through the real project store over a fake shell
// bridge: the names proposed, the commands reached and every status text.
import { afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";

import { FileActions } from "../../page/js/file-actions.js";
import { MidiFile } from "../../page/js/midi-file.js";
import { ProjectStore } from "../../page/js/project-store.js";
import { cloneDefaultKnobs, cloneDefaultPads } from "../../page/js/constants.js";

const EXPORTS = [
  // format, label, shell command, bytes key, extension, rendered
  ["wav", "WAV", "save_binary_dialog", "data", "wav", true],
  ["aac", "AAC (M4A)", "export_aac_dialog", "wavData", "m4a", true],
  ["mp3", "MP3", "export_mp3_dialog", "wavData", "mp3", true],
  ["midi", "MIDI", "save_binary_dialog", "data", "mid", false],
];

// Answers: command -> { value } or { error }; unknown commands answer null.
// `answers === null` leaves the page outside the shell.
function installShell(answers) {
  const calls = [];
  delete globalThis.vekkoShell;
  if (answers !== null) {
    globalThis.vekkoShell = {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        const answer = answers[cmd];
        if (answer && "error" in answer) {
          return Promise.reject(answer.error);
        }
        return Promise.resolve(answer ? answer.value : null);
      },
    };
  }
  return calls;
}

afterEach(() => {
  delete globalThis.vekkoShell;
});

// The controller's live state at 120 BPM over 4 bars, and a FileActions wired
// to it the way the controller wires it, with a fake render and clock.
function setup({ events = 3, renderImpl = null } = {}) {
  const sequencer = {
    bpm: 120,
    bars: 4,
    metronomeOn: true,
    quantizeGrid: "1/16",
    autoQuantize: false,
    recordedEvents: Array.from({ length: events }, (_, i) => ({
      padId: "pad1",
      synth: "kick",
      beatPos: i,
      vel: 100,
    })),
  };
  const audio = { masterVolume: 85, filterNorm: 1, filterQ: 0.8, decayScale: 1, clickVolume: 100 };
  const app = {
    projectName: "Song A",
    audio,
    sequencer,
    knobs: cloneDefaultKnobs(),
    pads: cloneDefaultPads(),
  };
  const log = { statuses: [], saved: [], applied: [], renders: [], clock: 0 };
  const bytes = new Uint8Array([82, 73, 70, 70, 0, 255]);
  const actions = new FileActions({
    store: ProjectStore,
    render: async (params) => {
      log.renders.push(params);
      return renderImpl ? renderImpl(params, log) : bytes;
    },
    getState: () => ({ ...app }),
    setStatus: (text) => log.statuses.push(text),
    onSaved: (name, path) => {
      log.saved.push([name, path]);
      app.projectName = name;
    },
    // As the controller does: refuse what the store cannot read, else apply.
    applyProject: (doc) => {
      log.applied.push(doc);
      const state = ProjectStore.parseProjectState(doc);
      if (!state) {
        return false;
      }
      for (const key of ["bpm", "bars"]) {
        if (Object.hasOwn(state, key)) {
          sequencer[key] = state[key];
        }
      }
      if (state.events) {
        sequencer.recordedEvents = state.events;
      }
      return true;
    },
    now: () => log.clock,
  });
  return { actions, app, log, bytes };
}

function parserError(text) {
  try {
    JSON.parse(text);
  } catch (err) {
    return err.message;
  }
  throw new Error("parsed");
}

describe("save", () => {
  test("each shell answer: result, project name, status", async () => {
    const saved = (name) => [`プロジェクトを保存しました: ${name}`];
    const cases = [
      // answer (null: outside the shell), new project name (null: none), statuses
      [{ value: "/home/u/beats/groove.vekko" }, "groove.vekko", saved("groove.vekko")],
      [{ value: "C:\\Users\\u\\My Beat.vekko" }, "My Beat.vekko", saved("My Beat.vekko")],
      [{ value: "/home/u/beats/" }, "Song A", saved("Song A")], // empty last segment
      [{ value: null }, null, []],
      [
        { error: "Permission denied (os error 13)" },
        null,
        ["保存エラー: Permission denied (os error 13)"],
      ],
      [{ error: new Error("disk full") }, null, ["保存エラー: disk full"]],
      [null, null, []],
    ];
    for (const [answer, projectName, statuses] of cases) {
      const { actions, app, log } = setup();
      const calls = installShell(answer === null ? null : { save_text_dialog: answer });
      const result = await actions.save();
      const label = JSON.stringify(answer);
      assert.deepEqual(log.statuses, statuses, label);
      if (projectName === null) {
        assert.equal(result, null, label);
        assert.deepEqual(log.saved, [], label);
        assert.equal(app.projectName, "Song A", label);
      } else {
        assert.deepEqual(result, { path: answer.value, projectName }, label);
        assert.deepEqual(log.saved, [[projectName, answer.value]], label);
      }
      const names = calls.map((c) => c.args.defaultName);
      assert.deepEqual(names, answer === null ? [] : ["vekko-120bpm-4bars.vekko"], label);
    }
  });

  test("the file holds the document of the moment, indented", async () => {
    const { actions, app } = setup({ events: 2 });
    app.sequencer.bpm = 97;
    app.sequencer.bars = 1;
    const calls = installShell({ save_text_dialog: { value: "/x/a.vekko" } });
    await actions.save();
    const { defaultName, content } = calls[0].args;
    assert.equal(defaultName, "vekko-97bpm-1bars.vekko");
    const doc = JSON.parse(content);
    assert.deepEqual(
      [doc.projectName, doc.bpm, doc.bars, doc.events.length, doc.pads.length],
      ["Song A", 97, 1, 2, 16],
    );
    assert.match(content, /^\{\n {2}"version": 1,\n/);
  });
});

describe("open", () => {
  test("each shell answer: applied or not, result, status", async () => {
    const doc = { projectName: "B", bpm: 300.4, bars: 1, events: [{ padId: "pad2", beatPos: 1 }] };
    const cases = [
      // name, answer, applied, status
      [
        "a project, with the tempo now in force",
        { value: JSON.stringify(doc) },
        true,
        "プロジェクトを読み込みました（BPM 240 / 1小節 / 1音）",
      ],
      [
        "a project without events keeps the loop's",
        { value: '{"bpm": 90}' },
        true,
        "プロジェクトを読み込みました（BPM 90 / 4小節 / 3音）",
      ],
      ["not JSON", { value: "not json" }, false, `読み込みエラー: ${parserError("not json")}`],
      ["JSON but not an object", { value: "42" }, "refused", null],
      ["cancelled", { value: null }, false, null],
      [
        "a shell error",
        { error: "Is a directory (os error 21)" },
        false,
        "読み込みエラー: Is a directory (os error 21)",
      ],
    ];
    for (const [name, answer, applied, status] of cases) {
      const { actions, app, log } = setup();
      const before = JSON.stringify(app.sequencer);
      installShell({ open_text_dialog: answer });
      const result = await actions.open();
      assert.deepEqual(log.statuses, status === null ? [] : [status], name);
      if (applied === true) {
        assert.deepEqual(result, JSON.parse(answer.value), name);
        assert.equal(log.applied.length, 1, name);
      } else {
        assert.equal(result, null, name);
        assert.equal(log.applied.length, applied === "refused" ? 1 : 0, name);
        assert.equal(JSON.stringify(app.sequencer), before, `${name}: project untouched`);
      }
    }
  });

  test("outside the shell nothing happens", async () => {
    const { actions, log } = setup();
    assert.equal(await actions.open(), null);
    assert.deepEqual([log.statuses, log.applied], [[], []]);
  });
});

describe("export", () => {
  test("each format: proposed name, command, bytes and the three outcomes", async () => {
    for (const [format, label, cmd, bytesKey, ext, rendered] of EXPORTS) {
      const outcomes = [
        [{ value: `/home/u/out/loop.${ext}` }, `${label} を書き出しました: loop.${ext}`],
        [{ value: `D:\\mix\\take.${ext}` }, `${label} を書き出しました: take.${ext}`],
        [{ value: null }, `${label} 書き出しをキャンセルしました`],
        [{ error: "ffmpeg が見つかりません" }, `${label} 書き出しエラー: ffmpeg が見つかりません`],
      ];
      for (const [answer, outcome] of outcomes) {
        const { actions, app, log, bytes } = setup();
        const calls = installShell({ [cmd]: answer });
        const result = await actions.export(format);
        const name = `${format} ${JSON.stringify(answer)}`;
        assert.equal(result, answer.value ?? null, name);
        const busy = rendered ? [`${label} をレンダリング中...`] : [];
        assert.deepEqual(log.statuses, [...busy, outcome], name);
        // A MIDI file is built from the state of the moment, project name and all.
        const written = rendered
          ? bytes
          : MidiFile.fromLoop({
              bpm: 120,
              bars: 4,
              pads: app.pads,
              recordedEvents: app.sequencer.recordedEvents,
              projectName: "Song A",
            });
        assert.deepEqual(
          calls.map((c) => [c.cmd, c.args.defaultName, c.args[bytesKey]]),
          [[cmd, `vekko-120bpm-4bars.${ext}`, written]],
          name,
        );
        const renders = log.renders.map((p) => [p.bpm, p.bars, p.pads, p.recordedEvents]);
        const expected = [[120, 4, app.pads, app.sequencer.recordedEvents]];
        assert.deepEqual(renders, rendered ? expected : [], name);
      }
    }
  });

  test("without recorded events: the hint, no render, no dialog", async () => {
    for (const [format, label, cmd] of EXPORTS) {
      const { actions, log } = setup({ events: 0 });
      const calls = installShell({ [cmd]: { value: "/x/y" } });
      assert.equal(await actions.export(format), null);
      assert.deepEqual(log.statuses, [`先に録音してから ${label} を書き出してください`]);
      assert.deepEqual([log.renders, calls], [[], []], format);
    }
  });

  test("a failed render or file build is an export error and opens no dialog", async () => {
    const renderImpl = () => {
      throw new DOMException("Failed to create OfflineAudioContext", "NotSupportedError");
    };
    const cases = [
      // format, the fault, statuses
      [
        "mp3",
        () => {},
        ["MP3 をレンダリング中...", "MP3 書き出しエラー: Failed to create OfflineAudioContext"],
      ],
      [
        "midi",
        (app) => (app.sequencer.bpm = Number.NaN),
        ["MIDI 書き出しエラー: MidiFile.fromLoop: tempo must be a positive number, got NaN"],
      ],
    ];
    for (const [format, breakState, statuses] of cases) {
      const { actions, app, log } = setup({ renderImpl });
      breakState(app);
      const calls = installShell({
        export_mp3_dialog: { value: "/x/y.mp3" },
        save_binary_dialog: { value: "/x/y.mid" },
      });
      assert.equal(await actions.export(format), null, format);
      assert.deepEqual(log.statuses, statuses, format);
      assert.deepEqual(calls, [], format);
    }
  });

  test("outside the shell the export reads as cancelled", async () => {
    const { actions, log } = setup();
    installShell(null);
    assert.equal(await actions.exportAudio("aac"), null);
    assert.deepEqual(log.statuses, [
      "AAC (M4A) をレンダリング中...",
      "AAC (M4A) 書き出しをキャンセルしました",
    ]);
  });

  test("progress shows only once the render has run half a second", async () => {
    // Steps of the fake render: [clock in ms, fraction reported].
    const cases = [
      [
        "short render",
        [
          [100, 0.2],
          [300, 0.7],
          [400, 1],
        ],
        [],
      ],
      [
        "long render, each new whole percent once",
        [
          [100, 0.1],
          [499, 0.3],
          [600, 0.42],
          [650, 0.424],
          [800, 0.9],
          [950, 1],
        ],
        [42, 90, 100],
      ],
    ];
    for (const [name, steps, shown] of cases) {
      const renderImpl = async ({ onProgress }, log) => {
        for (const [at, fraction] of steps) {
          log.clock = at;
          onProgress(fraction);
        }
        return new Uint8Array(4);
      };
      const { actions, log } = setup({ renderImpl });
      installShell({ save_binary_dialog: { value: "/x/loop.wav" } });
      await actions.exportAudio("wav");
      assert.deepEqual(
        log.statuses,
        [
          "WAV をレンダリング中...",
          ...shown.map((p) => `WAV をレンダリング中... ${p}%`),
          "WAV を書き出しました: loop.wav",
        ],
        name,
      );
    }
  });
});
