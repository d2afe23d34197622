import { afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";

import { ProjectStore } from "../../page/js/project-store.js";
import { FakeStorage } from "./fake-storage.js";
import {
  DEFAULT_KNOBS,
  DEFAULT_PADS,
  STORAGE_KEYS,
  cloneDefaultKnobs,
  cloneDefaultPads,
} from "../../page/js/constants.js";

const CORPUS = new URL("../fixtures/projects/", import.meta.url);
const SHELL_UTF8_ERROR = "Illegal byte sequence (os error 92)";

// Answers: command -> { value } or { error }; unknown commands answer null.
function installShell(answers = {}) {
  const calls = [];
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
  return calls;
}

afterEach(() => {
  delete globalThis.vekkoShell;
  delete globalThis.localStorage;
});

// What the controller holds; `applyState` mirrors how it applies a parsed state.
function liveProject() {
  return {
    projectName: "無題プロジェクト",
    audio: { masterVolume: 85, filterNorm: 1, filterQ: 0.8, decayScale: 1, clickVolume: 100 },
    sequencer: {
      bpm: 100,
      bars: 2,
      metronomeOn: true,
      quantizeGrid: "1/16",
      autoQuantize: false,
      recordedEvents: [
        {
          beatPos: 0,
          padId: "pad1",
          synth: "kick",
          label: "Bass Drum",
          color: "#d45b52",
          vel: 110,
        },
        {
          beatPos: 3.5,
          padId: "pad2",
          synth: "snare",
          label: "Snare Drum",
          color: "#4d7ea8",
          vel: 64,
        },
      ],
    },
    knobs: cloneDefaultKnobs(),
    pads: cloneDefaultPads(),
  };
}

const SEQUENCER_FIELDS = ["bpm", "bars", "metronomeOn", "quantizeGrid", "autoQuantize"];
const AUDIO_FIELDS = ["masterVolume", "filterNorm", "filterQ", "decayScale", "clickVolume"];

function applyState(project, state) {
  if (state === null) {
    return false;
  }
  if ("projectName" in state) {
    project.projectName = state.projectName;
  }
  for (const key of SEQUENCER_FIELDS) {
    if (key in state) {
      project.sequencer[key] = state[key];
    }
  }
  for (const key of AUDIO_FIELDS) {
    if (key in state) {
      project.audio[key] = state[key];
    }
  }
  if ("knobs" in state) {
    project.knobs = state.knobs;
  }
  if ("pads" in state) {
    project.pads = state.pads;
  }
  if ("events" in state) {
    project.sequencer.recordedEvents = state.events;
  }
  return true;
}

const HEX = /^#[0-9a-f]{3,8}$/i;

// What the rest of the page dereferences must hold whatever file was opened.
function assertUsable(project) {
  const { sequencer, audio } = project;
  assert.ok(Number.isInteger(sequencer.bpm) && sequencer.bpm >= 40 && sequencer.bpm <= 240);
  assert.ok([1, 2, 4].includes(sequencer.bars));
  for (const key of AUDIO_FIELDS) {
    assert.ok(Number.isFinite(audio[key]), key);
  }
  assert.equal(project.knobs.length, 6);
  for (const knob of project.knobs) {
    assert.equal(typeof knob.id, "string");
    assert.equal(typeof knob.target, "string");
    assert.ok(Number.isInteger(knob.cc) && knob.cc >= 0 && knob.cc <= 127);
    assert.ok(knob.norm >= 0 && knob.norm <= 1);
  }
  assert.equal(project.pads.length, 16);
  assert.equal(new Set(project.pads.map((p) => p.id)).size, 16);
  for (const pad of project.pads) {
    assert.equal(typeof pad.id, "string");
    assert.equal(typeof pad.label, "string");
    assert.equal(typeof pad.synth, "string");
    assert.match(pad.color, HEX);
    assert.ok(Number.isInteger(pad.note) && pad.note >= 0 && pad.note <= 127);
    assert.ok(!("key" in pad) || typeof pad.key === "string");
  }
  for (const ev of sequencer.recordedEvents) {
    assert.ok(typeof ev.beatPos === "number" && ev.beatPos >= 0 && ev.beatPos < 16);
    assert.ok(typeof ev.padId === "string" && ev.padId !== "");
    assert.equal(typeof ev.synth, "string");
    assert.equal(typeof ev.label, "string");
    assert.match(ev.color, HEX);
    assert.ok(ev.vel >= 1 && ev.vel <= 127);
  }
  // Every later autosave must still serialise.
  JSON.stringify(ProjectStore.buildPayload(project));
}

describe("document form", () => {
  test("buildPayload writes the version-1 keys in order around the live arrays", () => {
    const project = liveProject();
    const doc = ProjectStore.buildPayload(project);
    assert.deepEqual(Object.keys(doc), [
      "version",
      "projectName",
      "bpm",
      "bars",
      "metronomeOn",
      "quantizeGrid",
      "autoQuantize",
      "masterVolume",
      "filterNorm",
      "filterQ",
      "decayScale",
      "clickVolume",
      "knobs",
      "pads",
      "events",
    ]);
    assert.equal(doc.version, 1);
    assert.equal(doc.knobs, project.knobs);
    assert.equal(doc.pads, project.pads);
    assert.equal(doc.events, project.sequencer.recordedEvents);
  });

  test("storage holds compact JSON, files two-space JSON without a final line break", async () => {
    globalThis.localStorage = new FakeStorage();
    const project = liveProject();
    project.sequencer.recordedEvents = [];
    const doc = ProjectStore.buildPayload(project);
    ProjectStore.saveToLocalStorage(doc);
    const stored = globalThis.localStorage.getItem("vekko-project-v1");
    assert.ok(!/\s/.test(stored.replace(/"[^"]*"/g, "")), "no white space outside texts");
    assert.deepEqual(JSON.parse(stored), doc);

    const calls = installShell({ save_text_dialog: { value: "/Users/me/a.vekko" } });
    assert.equal(
      await ProjectStore.saveProjectDialog("vekko-100bpm-2bars.vekko", doc),
      "/Users/me/a.vekko",
    );
    const { content } = calls[0].args;
    assert.ok(
      content.startsWith('{\n  "version": 1,\n  "projectName": "無題プロジェクト",\n  "bpm": 100,'),
    );
    assert.ok(
      content.includes('\n  "knobs": [\n    {\n      "id": "knob1",\n      "target": "master",'),
    );
    assert.ok(content.endsWith('\n  "events": []\n}'));
    assert.deepEqual(JSON.parse(content), doc);
  });

  test("a document written and read back gives the same project", () => {
    const original = liveProject();
    Object.assign(original.sequencer, {
      bpm: 87,
      bars: 4,
      metronomeOn: false,
      quantizeGrid: "1/16T",
      autoQuantize: true,
    });
    Object.assign(original.audio, {
      masterVolume: 120,
      filterNorm: 0.25,
      filterQ: 3.4,
      decayScale: 0.55,
      clickVolume: 0,
    });
    original.projectName = "Loop 7";
    original.knobs[2].norm = 0.123456789;
    original.knobs[3].target = "none";
    original.pads[0] = { ...original.pads[0], label: "Gong", synth: "ind:clang", key: "g" };
    original.sequencer.recordedEvents.push({
      beatPos: 1 / 3,
      padId: "pad13",
      synth: "cymbal",
      label: "Crash",
      color: "#c79a38",
      vel: 99.5,
    });
    const text = JSON.stringify(ProjectStore.buildPayload(original), null, 2);

    const restored = liveProject();
    applyState(restored, ProjectStore.parseProjectState(JSON.parse(text)));
    assert.deepEqual(ProjectStore.buildPayload(restored), ProjectStore.buildPayload(original));
  });
});

describe("local storage", () => {
  const project = JSON.stringify({ version: 1, bpm: 90 });
  const legacy = JSON.stringify(cloneDefaultPads());
  const cases = [
    ["nothing stored", {}, null],
    ["a project", { "vekko-project-v1": project }, "project"],
    ["a project array (any object)", { "vekko-project-v1": "[1]" }, "project"],
    [
      "a project over a legacy entry",
      { "vekko-project-v1": project, "vekko-pad16-state-v3": legacy },
      "project",
    ],
    [
      '"null" falls to the legacy entry',
      { "vekko-project-v1": "null", "vekko-pad16-state-v3": legacy },
      "legacyPads",
    ],
    [
      "a number falls to the legacy entry",
      { "vekko-project-v1": "42", "vekko-pad16-state-v3": legacy },
      "legacyPads",
    ],
    [
      "a corrupt project hides the legacy entry",
      { "vekko-project-v1": "{bpm", "vekko-pad16-state-v3": legacy },
      null,
    ],
    [
      "15 legacy pads",
      { "vekko-pad16-state-v3": JSON.stringify(cloneDefaultPads().slice(1)) },
      null,
    ],
    ["a corrupt legacy entry", { "vekko-pad16-state-v3": "[{" }, null],
  ];
  for (const [name, entries, kind] of cases) {
    test(`load: ${name}`, () => {
      globalThis.localStorage = new FakeStorage(entries);
      const result = ProjectStore.loadFromLocalStorage();
      assert.equal(result?.kind ?? null, kind);
      if (kind === "project") {
        assert.deepEqual(result.data, JSON.parse(entries["vekko-project-v1"]));
      }
      if (kind === "legacyPads") {
        assert.deepEqual(result.data, cloneDefaultPads());
      }
    });
  }

  test("load: legacy pads that would break the grid are mended like opened ones", () => {
    const pads = cloneDefaultPads();
    pads[3] = null;
    globalThis.localStorage = new FakeStorage({ "vekko-pad16-state-v3": JSON.stringify(pads) });
    const { data } = ProjectStore.loadFromLocalStorage();
    assert.deepEqual(data[3], DEFAULT_PADS[3]);
  });

  test("load: storage that cannot be read counts as nothing stored", () => {
    globalThis.localStorage = {
      getItem() {
        throw new DOMException("denied", "SecurityError");
      },
    };
    assert.equal(ProjectStore.loadFromLocalStorage(), null);
  });

  test("a full storage reaches the caller; clear removes both project entries only", () => {
    const storage = new FakeStorage({
      "vekko-project-v1": "{}",
      "vekko-pad16-state-v3": "[]",
      "vekko-theme-v1": "dark",
    });
    globalThis.localStorage = storage;
    storage.failWrites = true;
    assert.throws(() => ProjectStore.saveToLocalStorage({ version: 1 }), {
      name: "QuotaExceededError",
    });
    assert.equal(storage.getItem(STORAGE_KEYS.PROJECT), "{}");
    ProjectStore.clearLocalStorage();
    assert.deepEqual([...storage.map.keys()], ["vekko-theme-v1"]);
  });
});

describe("parseProjectState", () => {
  test("values that are not objects give null; an object without usable fields gives {}", () => {
    for (const value of [null, undefined, 42, "text", true]) {
      assert.equal(ProjectStore.parseProjectState(value), null);
    }
    assert.deepEqual(ProjectStore.parseProjectState({}), {});
    assert.deepEqual(ProjectStore.parseProjectState([1, 2]), {});
  });

  // [field, stored value, expected; undefined means left out]
  const cases = [
    ["bpm", 300.4, 240],
    ["bpm", 39.5, 40],
    ["bpm", 120.5, 121],
    ["bpm", 119.49, 119],
    ["bpm", "120", undefined],
    ["bpm", NaN, undefined],
    ["bars", 3, undefined],
    ["bars", 4, 4],
    ["bars", 1, 1],
    ["bars", "2", undefined],
    ["metronomeOn", false, false],
    ["metronomeOn", 1, undefined],
    ["autoQuantize", true, true],
    ["autoQuantize", "true", undefined],
    ["quantizeGrid", "1/12", undefined],
    ["quantizeGrid", "1/8T", "1/8T"],
    ["quantizeGrid", "1/16t", undefined],
    ["masterVolume", 150.5, 150],
    ["masterVolume", -0.4, 0],
    ["masterVolume", 84.5, 85],
    ["clickVolume", 99.5, 100],
    ["clickVolume", null, undefined],
    ["filterNorm", 1.5, 1],
    ["filterNorm", 0.333, 0.333],
    ["filterQ", 0.5, 0.7],
    ["filterQ", 12.01, 12],
    ["filterQ", 3.33, 3.33],
    ["decayScale", 0.1, 0.3],
    ["decayScale", 2.5, 2],
    ["projectName", "  Song  ", "Song"],
    ["projectName", " \t\n", undefined],
    ["projectName", 7, undefined],
  ];
  for (const [field, value, expected] of cases) {
    const shown = typeof value === "string" ? JSON.stringify(value) : String(value);
    test(`${field} ${shown} -> ${JSON.stringify(expected) ?? "left out"}`, () => {
      const state = ProjectStore.parseProjectState({ [field]: value });
      assert.deepEqual(state, expected === undefined ? {} : { [field]: expected });
    });
  }

  test("four stored knobs become six: the stored ones over the defaults, then knob5 and knob6", () => {
    const stored = [
      { id: "knob1", target: "bpm", cc: 21, norm: 0.1 },
      { norm: 0.2 },
      null,
      { id: "knob4", target: "filter", cc: 24, norm: 0.4, curve: "log" },
    ];
    const { knobs } = ProjectStore.parseProjectState({ knobs: stored });
    assert.deepEqual(knobs, [
      stored[0],
      { ...DEFAULT_KNOBS[1], norm: 0.2 },
      DEFAULT_KNOBS[2],
      stored[3],
      DEFAULT_KNOBS[4],
      DEFAULT_KNOBS[5],
    ]);
  });

  test("knob lists: three are ignored, nine are cut to six", () => {
    const many = Array.from({ length: 9 }, (_, i) => ({
      id: `k${i}`,
      target: "none",
      cc: i,
      norm: 0.5,
    }));
    assert.equal("knobs" in ProjectStore.parseProjectState({ knobs: many.slice(0, 3) }), false);
    assert.deepEqual(ProjectStore.parseProjectState({ knobs: many }).knobs, many.slice(0, 6));
  });

  test("pads: 16 are taken as they stand, 15 or 17 are ignored", () => {
    const pads = cloneDefaultPads();
    pads[0] = { ...pads[0], key: "q", midiChannel: 10 };
    assert.deepEqual(ProjectStore.parseProjectState({ pads }).pads, pads);
    assert.equal("pads" in ProjectStore.parseProjectState({ pads: pads.slice(1) }), false);
    assert.equal("pads" in ProjectStore.parseProjectState({ pads: [...pads, pads[0]] }), false);
  });

  test("events: [] empties the loop and well-formed events come back in order", () => {
    assert.deepEqual(ProjectStore.parseProjectState({ events: [] }), { events: [] });
    const events = liveProject().sequencer.recordedEvents.reverse();
    assert.deepEqual(ProjectStore.parseProjectState({ events }).events, events);
  });
});

describe("dialogs", () => {
  const wav = new Uint8Array([82, 73, 70, 70, 0, 255, 128]);
  const audioOps = [
    ["saveWavDialog", "save_binary_dialog", "data"],
    ["exportAacDialog", "export_aac_dialog", "wavData"],
    ["exportMp3Dialog", "export_mp3_dialog", "wavData"],
  ];

  test("outside the shell every dialog answers null at once", async () => {
    globalThis.localStorage = new FakeStorage();
    assert.equal(await ProjectStore.saveProjectDialog("a.vekko", { version: 1 }), null);
    assert.equal(await ProjectStore.openProjectDialog(), null);
    for (const [op] of audioOps) {
      assert.equal(await ProjectStore[op]("a.wav", wav), null);
    }
  });

  for (const [op, cmd, key] of audioOps) {
    test(`${op} sends ${cmd} with { defaultName, ${key} }, typed bytes uncopied`, async () => {
      const calls = installShell({ [cmd]: { value: "/tmp/loop.out" } });
      const framed = new Uint8Array([9, ...wav, 9]).subarray(1, wav.length + 1);
      // What the store is given, and the buffer its bytes must still be in (none: a list).
      const inputs = [
        [wav, wav.buffer],
        [wav.buffer, wav.buffer],
        [framed, framed.buffer],
        [Array.from(wav), null],
      ];
      for (const [bytes] of inputs) {
        assert.equal(await ProjectStore[op]("vekko-100bpm-2bars.wav", bytes), "/tmp/loop.out");
      }
      assert.equal(calls.length, inputs.length);
      calls.forEach((call, i) => {
        const [, buffer] = inputs[i];
        const sent = call.args[key];
        assert.equal(call.cmd, cmd);
        assert.deepEqual(Object.keys(call.args), ["defaultName", key]);
        assert.equal(call.args.defaultName, "vekko-100bpm-2bars.wav");
        assert.deepEqual([...sent], [...wav]);
        if (buffer === null) {
          assert.ok(Array.isArray(sent));
        } else {
          assert.ok(sent instanceof Uint8Array);
          assert.equal(sent.buffer, buffer);
        }
      });
    });
  }

  test("a cancelled dialog gives null and a shell error text reaches the caller unchanged", async () => {
    installShell();
    assert.equal(await ProjectStore.saveProjectDialog("a.vekko", { version: 1 }), null);
    for (const [op] of audioOps) {
      assert.equal(await ProjectStore[op]("a", wav), null);
    }
    const error = "ffmpeg 起動失敗: No such file or directory (os error 2)";
    installShell({
      save_text_dialog: { error },
      open_text_dialog: { error },
      save_binary_dialog: { error },
      export_aac_dialog: { error },
      export_mp3_dialog: { error },
    });
    await assert.rejects(ProjectStore.saveProjectDialog("a", {}), (e) => e === error);
    await assert.rejects(ProjectStore.openProjectDialog(), (e) => e === error);
    for (const [op] of audioOps) {
      await assert.rejects(ProjectStore[op]("a", wav), (e) => e === error);
    }
  });

  test("open calls open_text_dialog without arguments; nothing or empty text gives null", async () => {
    for (const value of [null, ""]) {
      const calls = installShell({ open_text_dialog: { value } });
      assert.equal(await ProjectStore.openProjectDialog(), null);
      assert.deepEqual(calls, [{ cmd: "open_text_dialog", args: undefined }]);
    }
    installShell({ open_text_dialog: { value: '{"bpm": 97}' } });
    assert.deepEqual(await ProjectStore.openProjectDialog(), { bpm: 97 });
  });
});

// How each file of the corpus must end. "refused": the parser's SyntaxError;
// "shell": the shell's UTF-8 error; "unchanged": opened but nothing applies.
// A function: applied, then checked against the state it produced.
const CORPUS_CASES = {
  "truncated.vekko": "refused",
  "whitespace-only.vekko": "refused",
  "plain-text.vekko": "refused",
  "trailing-garbage.vekko": "refused",
  "nan-literal.vekko": "refused",
  "comments.vekko": "refused",
  "single-quotes.vekko": "refused",
  "raw-control-char.vekko": "refused",
  "invalid-utf8-latin1.vekko": "shell",
  "utf16le.vekko": "shell",
  "empty.vekko": "unchanged",
  "deep-nesting.vekko": "unchanged",
  "top-array.vekko": "unchanged",
  "top-null.vekko": "unchanged",
  "top-string.vekko": "unchanged",
  "top-number.vekko": "unchanged",
  "empty-object.vekko": "unchanged",
  "legacy-pad-array.vekko": "unchanged",
  "wrong-types.vekko": "unchanged",
  "deep-unknown-top.vekko": (p, state) => {
    assert.deepEqual(state, { bpm: 130 });
  },
  "deep-pad-field.vekko": (p, state) => {
    assert.equal(p.sequencer.bpm, 132);
    assert.deepEqual(state.pads, cloneDefaultPads(), "the over-deep field is dropped");
  },
  "nested-event-field.vekko": (p) => {
    let depth = 0;
    for (let v = p.sequencer.recordedEvents[0].history; Array.isArray(v); v = v[0]) {
      depth++;
    }
    assert.equal(depth, 20, "moderately nested extras ride along");
  },
  "bom.vekko": (p) => {
    assert.equal(p.projectName, "Corpus Groove");
    assert.equal(p.sequencer.recordedEvents.length, 4);
  },
  "huge-numbers.vekko": (p) => {
    assert.equal(p.sequencer.bpm, 240);
    assert.deepEqual(p.audio, {
      masterVolume: 0,
      filterNorm: 1,
      filterQ: 0.7,
      decayScale: 0.3,
      clickVolume: 150,
    });
  },
  "rounding-edges.vekko": (p) => {
    assert.deepEqual(
      { ...p.sequencer, recordedEvents: undefined },
      {
        bpm: 121,
        bars: 2,
        metronomeOn: true,
        quantizeGrid: "1/16",
        autoQuantize: false,
        recordedEvents: undefined,
      },
    );
    assert.deepEqual(p.audio, {
      masterVolume: 85,
      filterNorm: 1,
      filterQ: 0.7,
      decayScale: 2,
      clickVolume: 99,
    });
  },
  "version-99.vekko": (p) => {
    assert.equal(p.sequencer.bpm, 128);
    assert.equal(p.sequencer.quantizeGrid, "1/8");
  },
  "duplicate-keys.vekko": (p) => {
    assert.equal(p.sequencer.bpm, 150);
    assert.equal(p.sequencer.bars, 1);
  },
  "blank-name.vekko": (p) => {
    assert.equal(p.projectName, "無題プロジェクト");
    assert.equal(p.sequencer.bpm, 111);
  },
  "padded-name-crlf.vekko": (p) => {
    assert.equal(p.projectName, "Night Groove");
  },
  "markup-labels.vekko": (p) => {
    assert.equal(p.projectName, "<script>alert(1)</script>");
    assert.equal(p.pads[0].label, '<img src=x onerror="alert(1)">');
    assert.equal(p.pads[1].label, "Tom & Jerry's <b>bold</b>");
    assert.equal(p.pads[2].key, "<");
    assert.equal(p.sequencer.recordedEvents[0].label, "<iframe src=javascript:alert(1)>");
    assert.equal(p.knobs[0].target, "<b>master</b>", "an unknown target drives nothing");
  },
  "pads-15.vekko": (p) => {
    assert.deepEqual(p.pads, cloneDefaultPads());
    assert.equal(p.sequencer.bpm, 131);
  },
  "pads-17.vekko": (p, state) => {
    assert.equal("pads" in state, false);
  },
  "pads-non-records.vekko": (p) => {
    assert.deepEqual(p.pads, cloneDefaultPads(), "each broken slot takes its default pad");
  },
  "pad-ids-missing-duplicate.vekko": (p) => {
    const ids = p.pads.map((pad) => pad.id);
    assert.deepEqual(ids.slice(12), ["pad1", "pad2", "pad4", "pad3"]);
    assert.deepEqual(new Set(ids), new Set(DEFAULT_PADS.map((pad) => pad.id)));
  },
  "pad-bad-fields.vekko": (p) => {
    const [
      crash,
      ride,
      cowbell,
      shaker,
      lowTom,
      midTom,
      highTom,
      openHat,
      clap,
      rim,
      pedal,
      clave,
    ] = p.pads;
    assert.deepEqual(
      p.pads.slice(12).map((pad) => pad.note),
      [36, 37, 38, 39],
    );
    assert.deepEqual(
      [crash.color, ride.color, cowbell.color, shaker.color],
      ["#c79a38", "#c79a38", "#88669c", "#88669c"],
    );
    assert.deepEqual([lowTom.synth, lowTom.label, midTom.synth], ["tomLow", "Low Tom", "tomMid"]);
    assert.deepEqual([highTom.label, openHat.label], ["High Tom", "Open Hat"]);
    assert.equal("key" in clap, false);
    assert.equal(rim.key, "k");
    assert.equal(pedal.synth, "nonexistent:voice", "an unknown voice plays nothing but is kept");
    assert.equal(clave.color, "#ABCDEF");
  },
  "events-bad-beatpos.vekko": (p) => {
    assert.deepEqual(
      p.sequencer.recordedEvents.map((ev) => ev.beatPos),
      [15.999, 0],
    );
  },
  "events-bad-records.vekko": (p) => {
    assert.deepEqual(
      p.sequencer.recordedEvents.map((ev) => [ev.beatPos, ev.padId]),
      [
        [2, "pad2"],
        [3, "pad99"],
      ],
    );
  },
  "events-bad-fields.vekko": (p) => {
    const events = p.sequencer.recordedEvents;
    assert.deepEqual(
      events.map((ev) => ev.vel),
      [100, 1, 127, 1, 100, 64.5, 100, 100, 100, 100, 100],
    );
    assert.equal(events[6].label, "pad2");
    assert.deepEqual([events[7].color, events[8].color], ["#f59e0b", "#f59e0b"]);
    assert.deepEqual(
      [events[9].synth, events[10].synth, events[10].label],
      ["kick", "kick", "pad2"],
    );
  },
  "events-not-array.vekko": (p) => {
    assert.deepEqual(p.sequencer.recordedEvents, liveProject().sequencer.recordedEvents);
    assert.equal(p.sequencer.bpm, 133);
  },
  "events-empty.vekko": (p) => {
    assert.deepEqual(p.sequencer.recordedEvents, []);
  },
  "knobs-bad-fields.vekko": (p) => {
    assert.deepEqual(
      p.knobs.map((k) => [k.id, k.target, k.cc, k.norm]),
      [
        ["knob1", "master", 3, DEFAULT_KNOBS[0].norm],
        ["knob2", "filter", 9, DEFAULT_KNOBS[1].norm],
        ["knob3", "resonance", 12, 1],
        ["knob4", "bpm", 13, 0],
        ["knob5", "warp", 14, DEFAULT_KNOBS[4].norm],
        ["knob6", "clickvol", 15, DEFAULT_KNOBS[5].norm],
      ],
    );
  },
  "knobs-three.vekko": (p) => {
    assert.deepEqual(p.knobs, cloneDefaultKnobs());
  },
  "knobs-four.vekko": (p) => {
    assert.deepEqual(
      p.knobs.map((k) => k.cc),
      [23, 29, 32, 33, 14, 15],
    );
  },
  "knobs-nine.vekko": (p) => {
    assert.deepEqual(
      p.knobs.map((k) => k.cc),
      [23, 29, 32, 33, 34, 35],
    );
  },
  "knobs-non-records.vekko": (p) => {
    assert.deepEqual(
      p.knobs,
      DEFAULT_KNOBS.map((k, i) => (i === 4 ? { ...k, norm: 0.25 } : k)),
    );
  },
  "proto-keys.vekko": (p) => {
    const [knob] = p.knobs;
    const pad = p.pads.find((x) => x.id === "pad1");
    for (const record of [knob, pad, p.sequencer.recordedEvents[1]]) {
      assert.equal(Object.getPrototypeOf(record), Object.prototype);
      assert.equal(record.polluted, undefined);
      assert.ok(Object.hasOwn(record, "__proto__"), "rides along as a plain field");
    }
    assert.equal({}.polluted, undefined);
  },
  "unknown-fields.vekko": (p) => {
    assert.deepEqual(p.pads[0].velocityCurve, [0, 0.5, 1]);
    assert.equal(p.sequencer.recordedEvents[1].probability, 0.5);
    assert.equal(p.knobs[2].curve, "log");
  },
  "lone-surrogate.vekko": (p) => {
    assert.equal(p.projectName, "Half \ud83e");
    assert.equal(p.pads[0].label, "\udc00Crash");
  },
  "unicode-labels.vekko": (p) => {
    assert.equal(p.projectName, "Ünïcödé 🎶");
    assert.equal(p.pads[0].label, "🥁 Kick 👩🏽‍🎤");
    assert.equal(p.pads[3].label.length, 500);
  },
};

// The shell answers a file's text, or its UTF-8 error; it keeps a byte order mark.
async function openAsShell(bytes) {
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    installShell({ open_text_dialog: { error: SHELL_UTF8_ERROR } });
    return ProjectStore.openProjectDialog();
  }
  installShell({ open_text_dialog: { value: text } });
  return ProjectStore.openProjectDialog();
}

describe("opening bad or odd project files", () => {
  const files = readdirSync(CORPUS).sort();

  test("every file of the corpus has an expected outcome", () => {
    assert.ok(files.length >= 30);
    assert.deepEqual(files, Object.keys(CORPUS_CASES).sort());
  });

  for (const file of files) {
    const expected = CORPUS_CASES[file];
    const outcome = typeof expected === "function" ? "applied" : expected;
    test(`${file}: ${outcome}`, async () => {
      const project = liveProject();
      const before = structuredClone(project);
      let value;
      let error = null;
      try {
        value = await openAsShell(readFileSync(new URL(file, CORPUS)));
      } catch (e) {
        error = e;
      }
      if (outcome === "refused") {
        assert.ok(error instanceof SyntaxError, `expected the parser's error, got ${error}`);
      } else if (outcome === "shell") {
        assert.equal(error, SHELL_UTF8_ERROR);
      } else {
        assert.equal(error, null);
        const state = ProjectStore.parseProjectState(value);
        applyState(project, state);
        if (outcome === "applied") {
          expected(project, state);
        } else {
          assert.ok(state === null || Object.keys(state).length === 0, JSON.stringify(state));
        }
      }
      if (outcome !== "applied") {
        assert.deepEqual(project, before);
      }
      assertUsable(project);
    });
  }

  test("a file with 100,000 events opens whole", async () => {
    const events = Array.from({ length: 100000 }, (_, i) => ({
      beatPos: (i % 1600) / 100,
      padId: `pad${(i % 16) + 1}`,
      synth: "kick",
      label: "Bass Drum",
      color: "#d45b52",
      vel: (i % 127) + 1,
    }));
    const text = JSON.stringify({ version: 1, bpm: 140, bars: 4, events }, null, 2);
    const project = liveProject();
    applyState(project, ProjectStore.parseProjectState(await openAsShell(Buffer.from(text))));
    assert.equal(project.sequencer.recordedEvents.length, 100000);
    assert.deepEqual(project.sequencer.recordedEvents[99999], events[99999]);
    assertUsable(project);
  });
});

describe("autosave text", () => {
  // Short lists are serialised whole; the memo starts at 64 hits.
  const LONG = 70;
  const hits = (project) => project.sequencer.recordedEvents;
  const moreHits = (from, count) =>
    Array.from({ length: count }, (_, i) => ({
      ...from,
      beatPos: (i * 0.37) % 16,
      vel: (i % 127) + 1,
    }));
  const longProject = () => {
    const project = liveProject();
    hits(project).push(...moreHits(hits(project)[1], LONG - 2));
    return project;
  };
  const stored = () => globalThis.localStorage.getItem(STORAGE_KEYS.PROJECT);
  const save = (project) => ProjectStore.saveToLocalStorage(ProjectStore.buildPayload(project));
  const plainText = (project) => JSON.stringify(ProjectStore.buildPayload(project));

  // Each edit is made in place after a save (`before` runs ahead of that save);
  // the next save must write exactly what the serialiser makes of the result.
  const edits = [
    ["a hit moved by a drag", null, (p) => (hits(p)[1].beatPos = 2.75)],
    ["a velocity edited", null, (p) => (hits(p)[0].vel = 37)],
    ["a pad renamed", null, (p) => (p.pads[0].label = 'Gong "big" ✓')],
    ["a knob turned", null, (p) => (p.knobs[2].norm = 0.123456789)],
    ["the project name", null, (p) => (p.projectName = "Loop 7")],
    ["a hit recorded", null, (p) => hits(p).push({ ...hits(p)[0], beatPos: 15.999 })],
    ["the first hit deleted", null, (p) => hits(p).splice(0, 1)],
    ["the hits reordered", null, (p) => hits(p).reverse()],
    ["one hit listed twice", null, (p) => hits(p).push(hits(p)[0])],
    ["undo's copies", null, (p) => (p.sequencer.recordedEvents = hits(p).map((e) => ({ ...e })))],
    [
      "copies with one value changed",
      null,
      (p) => (p.sequencer.recordedEvents = hits(p).map((e, i) => ({ ...e, vel: e.vel + i }))),
    ],
    ["a field removed", null, (p) => delete hits(p)[0].color],
    ["a field added", null, (p) => (hits(p)[1].note = 38)],
    [
      "a field taken out and put back last, same value",
      null,
      (p) => {
        const { padId } = hits(p)[0];
        delete hits(p)[0].padId;
        hits(p)[0].padId = padId;
      },
    ],
    [
      "the last field renamed, same value",
      null,
      (p) => {
        const { vel } = hits(p)[0];
        delete hits(p)[0].vel;
        hits(p)[0].velocity = vel;
      },
    ],
    ["a field set to undefined", null, (p) => (hits(p)[0].label = undefined)],
    ["NaN and -0", null, (p) => Object.assign(hits(p)[0], { beatPos: NaN, vel: -0 })],
    [
      "a nested extra changed inside",
      (p) => (hits(p)[0].extra = { tags: ["a"] }),
      (p) => hits(p)[0].extra.tags.push("b"),
    ],
    [
      "a prototype with toJSON",
      null,
      (p) => Object.setPrototypeOf(hits(p)[1], { toJSON: () => "custom" }),
    ],
    [
      "a hit with a toJSON prototype replaced by a plain copy",
      (p) => Object.setPrototypeOf(hits(p)[1], { toJSON: () => "custom" }),
      (p) => (hits(p)[1] = { ...hits(p)[1] }),
    ],
    ["an own toJSON", null, (p) => (hits(p)[1].toJSON = () => ({ a: 1 }))],
    [
      "elements that are not hits",
      null,
      (p) => hits(p).push(null, undefined, 3, "x", [1, { a: 2 }], () => 1, Object.create(null)),
    ],
    ["a hole at the end", null, (p) => (hits(p).length += 1)],
    ["the list emptied", null, (p) => (hits(p).length = 0)],
    [
      "hits after an empty list",
      (p) => (hits(p).length = 0),
      (p) => hits(p).push(...hits(longProject())),
    ],
    [
      "a field named __proto__",
      null,
      (p) => hits(p).push(JSON.parse('{"beatPos":1,"__proto__":{"x":1}}')),
    ],
  ];
  for (const [name, before, edit] of edits) {
    test(`after ${name}, the next save writes it`, () => {
      globalThis.localStorage = new FakeStorage();
      const project = longProject();
      before?.(project);
      save(project);
      assert.equal(stored(), plainText(project));
      edit(project);
      save(project);
      assert.equal(stored(), plainText(project));
    });
  }

  test("saves of a long loop after edits, deletions and insertions match the serialiser", () => {
    globalThis.localStorage = new FakeStorage();
    const project = liveProject();
    project.sequencer.recordedEvents = moreHits(hits(project)[0], 500);
    for (let step = 0; step < 40; step++) {
      const list = hits(project);
      list[(step * 53) % list.length].beatPos = step / 3;
      if (step % 5 === 0) {
        list.splice(step, 1);
      }
      if (step % 7 === 0) {
        list.splice(step * 3, 0, { ...list[0], beatPos: step / 7 });
      }
      save(project);
      assert.equal(stored(), plainText(project), `step ${step}`);
    }
  });

  test("any payload gives the serialiser's text", () => {
    const hit = { beatPos: 1, padId: "pad1" };
    const many = new Array(LONG).fill(hit);
    const payloads = [
      { version: 1 },
      { events: many },
      { events: [] },
      { version: 1, events: [hit] },
      { version: 1, events: many, after: true },
      { version: 1, events: "not a list" },
      { version: 1, events: many },
    ];
    for (const payload of payloads) {
      assert.equal(ProjectStore.storedText(payload), JSON.stringify(payload));
    }
  });

  test("a value the serialiser refuses throws its error; the next save is whole again", () => {
    const list = moreHits({ padId: "pad1" }, LONG);
    const payload = { version: 1, events: list };
    ProjectStore.storedText(payload);
    list[1].vel = 10n;
    assert.throws(() => JSON.stringify(payload), TypeError);
    assert.throws(() => ProjectStore.storedText(payload), TypeError);
    list[1].vel = 10;
    list[0].beatPos = 3;
    assert.equal(ProjectStore.storedText(payload), JSON.stringify(payload));
  });

  test("a refused write keeps the old text; the next one writes what changed since", () => {
    const storage = new FakeStorage();
    globalThis.localStorage = storage;
    const project = longProject();
    save(project);
    const before = stored();
    hits(project)[0].vel = 12;
    storage.failWrites = true;
    assert.throws(() => save(project), { name: "QuotaExceededError" });
    assert.equal(stored(), before);
    storage.failWrites = false;
    hits(project)[1].beatPos = 0.5;
    save(project);
    assert.equal(stored(), plainText(project));
    assert.deepEqual(
      JSON.parse(stored())
        .events.slice(0, 2)
        .map((e) => [e.vel, e.beatPos]),
      [
        [12, 0],
        [64, 0.5],
      ],
    );
  });
});
