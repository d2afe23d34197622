// What must hold for any text opened as a project file, checked through the
// page's own reader (ProjectStore) the way the controller uses it: the open
// dialog's answer parsed, applied over the live project, saved to a file and
// to local storage, and opened again.
//
// checkProjectText(text) resolves when every property holds and rejects with
// a PropertyError naming the one that broke; anything else thrown by the page
// is a finding too. The one error the reader documents is the parser's
// SyntaxError for text that is not JSON.
import assert from "node:assert/strict";

import { ProjectStore } from "../page/js/project-store.js";
import { FakeStorage } from "../tests/js/fake-storage.js";
import {
  QUANTIZE_GRIDS,
  STORAGE_KEYS,
  cloneDefaultKnobs,
  cloneDefaultPads,
} from "../page/js/constants.js";

export class PropertyError extends Error {}

function expect(holds, what) {
  if (!holds) {
    throw new PropertyError(what);
  }
}

const GRID_IDS = QUANTIZE_GRIDS.map((g) => g.id);
const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const SEQUENCER_FIELDS = ["bpm", "bars", "metronomeOn", "quantizeGrid", "autoQuantize"];
const AUDIO_FIELDS = ["masterVolume", "filterNorm", "filterQ", "decayScale", "clickVolume"];
const STATE_KEYS = new Set([
  "projectName",
  ...SEQUENCER_FIELDS,
  ...AUDIO_FIELDS,
  "knobs",
  "pads",
  "events",
]);
const PROTOTYPE_NAMES = Object.getOwnPropertyNames(Object.prototype).join();

// The controller's state before the file is opened: not the defaults of a
// document, so a field the reader drops shows as a difference.
function liveProject() {
  return {
    projectName: "Live Set",
    audio: { masterVolume: 70, filterNorm: 0.5, filterQ: 2, decayScale: 1.5, clickVolume: 20 },
    sequencer: {
      bpm: 133,
      bars: 4,
      metronomeOn: false,
      quantizeGrid: "1/8T",
      autoQuantize: true,
      recordedEvents: [
        { beatPos: 1, padId: "pad1", synth: "kick", label: "K", color: "#fff", vel: 90 },
      ],
    },
    knobs: cloneDefaultKnobs(),
    pads: cloneDefaultPads(),
  };
}

// As VekkoApp.applyProjectData does with a parsed state.
function applyState(project, state) {
  if (Object.hasOwn(state, "projectName")) {
    project.projectName = state.projectName;
  }
  for (const key of SEQUENCER_FIELDS) {
    if (Object.hasOwn(state, key)) {
      project.sequencer[key] = state[key];
    }
  }
  for (const key of AUDIO_FIELDS) {
    if (Object.hasOwn(state, key)) {
      project.audio[key] = state[key];
    }
  }
  for (const key of ["knobs", "pads"]) {
    if (Object.hasOwn(state, key)) {
      project[key] = state[key];
    }
  }
  if (Object.hasOwn(state, "events")) {
    project.sequencer.recordedEvents = state.events;
  }
}

// ---- the document's reading rules, written out from its table ----

const clamp = (n, min, max) => Math.min(max, Math.max(min, n));
const isNumber = (v) => typeof v === "number";
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isMidi = (v) => Number.isInteger(v) && v >= 0 && v <= 127;

function expectedScalars(doc) {
  const want = {};
  if (typeof doc.projectName === "string" && doc.projectName.trim() !== "") {
    want.projectName = doc.projectName.trim();
  }
  if (isNumber(doc.bpm)) {
    want.bpm = clamp(Math.round(doc.bpm), 40, 240);
  }
  if ([1, 2, 4].includes(doc.bars)) {
    want.bars = doc.bars;
  }
  for (const key of ["metronomeOn", "autoQuantize"]) {
    if (typeof doc[key] === "boolean") {
      want[key] = doc[key];
    }
  }
  if (GRID_IDS.includes(doc.quantizeGrid)) {
    want.quantizeGrid = doc.quantizeGrid;
  }
  for (const [key, min, max, round] of [
    ["masterVolume", 0, 150, true],
    ["filterNorm", 0, 1, false],
    ["filterQ", 0.7, 12, false],
    ["decayScale", 0.3, 2, false],
    ["clickVolume", 0, 150, true],
  ]) {
    if (isNumber(doc[key])) {
      want[key] = clamp(round ? Math.round(doc[key]) : doc[key], min, max);
    }
  }
  return want;
}

function checkAgainstRules(doc, state) {
  const want = expectedScalars(doc);
  for (const key of Object.keys(state)) {
    expect(STATE_KEYS.has(key), `the state holds only document fields (${key})`);
  }
  for (const key of STATE_KEYS) {
    if (key in want) {
      expect(Object.is(state[key], want[key]) || state[key] === want[key], `${key} per its rule`);
    } else if (!["knobs", "pads", "events"].includes(key)) {
      expect(!Object.hasOwn(state, key), `${key} is left out when its rule fails`);
    }
  }
  const knobsTaken = Array.isArray(doc.knobs) && doc.knobs.length >= 4;
  expect(Object.hasOwn(state, "knobs") === knobsTaken, "knobs taken from 4 elements on");
  if (knobsTaken) {
    doc.knobs.slice(0, 6).forEach((stored, i) => {
      if (isRecord(stored) && isMidi(stored.cc)) {
        expect(state.knobs[i].cc === stored.cc, "a knob's valid cc is kept");
      }
      if (isRecord(stored) && typeof stored.target === "string") {
        expect(state.knobs[i].target === stored.target, "a knob's target text is kept");
      }
    });
  }
  const padsTaken = Array.isArray(doc.pads) && doc.pads.length === 16;
  expect(Object.hasOwn(state, "pads") === padsTaken, "pads taken when exactly 16");
  if (padsTaken) {
    doc.pads.forEach((stored, i) => {
      const pad = state.pads[i];
      if (isRecord(stored) && typeof stored.label === "string") {
        expect(pad.label === stored.label, "a pad's label is kept");
      }
      if (isRecord(stored) && isMidi(stored.note)) {
        expect(pad.note === stored.note, "a pad's valid note is kept");
      }
      if (isRecord(stored) && typeof stored.color === "string" && HEX.test(stored.color)) {
        expect(pad.color === stored.color, "a pad's hex colour is kept");
      }
    });
  }
  expect(Object.hasOwn(state, "events") === Array.isArray(doc.events), "any events array taken");
  if (Array.isArray(doc.events)) {
    const kept = doc.events.filter(
      (e) =>
        isRecord(e) &&
        isNumber(e.beatPos) &&
        e.beatPos >= 0 &&
        e.beatPos < 16 &&
        typeof e.padId === "string" &&
        e.padId !== "",
    );
    expect(state.events.length === kept.length, "events kept exactly when placed and named");
    kept.forEach((e, i) => {
      expect(state.events[i].beatPos === e.beatPos, "events keep their order and place");
      expect(state.events[i].padId === e.padId, "events keep their pad");
    });
  }
}

// What the rest of the page dereferences, whatever file was opened.
function checkUsable(project) {
  const { sequencer: seq, audio } = project;
  expect(typeof project.projectName === "string" && project.projectName.trim() !== "", "name");
  expect(Number.isInteger(seq.bpm) && seq.bpm >= 40 && seq.bpm <= 240, "bpm whole, 40-240");
  expect([1, 2, 4].includes(seq.bars), "bars 1, 2 or 4");
  expect(typeof seq.metronomeOn === "boolean" && typeof seq.autoQuantize === "boolean", "flags");
  expect(GRID_IDS.includes(seq.quantizeGrid), "a grid of the table");
  for (const [key, min, max] of [
    ["masterVolume", 0, 150],
    ["filterNorm", 0, 1],
    ["filterQ", 0.7, 12],
    ["decayScale", 0.3, 2],
    ["clickVolume", 0, 150],
  ]) {
    expect(Number.isFinite(audio[key]) && audio[key] >= min && audio[key] <= max, key);
  }
  expect(project.knobs.length === 6, "six knobs");
  for (const knob of project.knobs) {
    expect(typeof knob.id === "string" && knob.id !== "", "knob id");
    expect(typeof knob.target === "string", "knob target");
    expect(isMidi(knob.cc), "knob cc 0-127");
    expect(knob.norm >= 0 && knob.norm <= 1, "knob norm 0-1");
  }
  expect(project.pads.length === 16, "sixteen pads");
  expect(new Set(project.pads.map((p) => p.id)).size === 16, "pad ids unique");
  for (const pad of project.pads) {
    expect(typeof pad.id === "string" && pad.id !== "", "pad id");
    expect(typeof pad.label === "string" && typeof pad.synth === "string", "pad texts");
    expect(typeof pad.color === "string" && HEX.test(pad.color), "pad colour is hex");
    expect(isMidi(pad.note), "pad note 0-127");
    expect(!("key" in pad) || typeof pad.key === "string", "pad key is text");
  }
  for (const ev of seq.recordedEvents) {
    expect(isNumber(ev.beatPos) && ev.beatPos >= 0 && ev.beatPos < 16, "event place");
    expect(typeof ev.padId === "string" && ev.padId !== "", "event pad");
    expect(typeof ev.synth === "string" && typeof ev.label === "string", "event texts");
    expect(typeof ev.color === "string" && HEX.test(ev.color), "event colour is hex");
    expect(isNumber(ev.vel) && ev.vel >= 1 && ev.vel <= 127, "event velocity 1-127");
  }
}

// A shell whose open dialog answers `text` and whose save dialog keeps what it is given.
function installShell(text) {
  const shell = { opened: text, saved: null };
  globalThis.vekkoShell = {
    invoke(cmd, args) {
      if (cmd === "open_text_dialog") {
        return Promise.resolve(shell.opened);
      }
      if (cmd === "save_text_dialog") {
        shell.saved = args.content;
        return Promise.resolve("/home/me/project.vekko");
      }
      return Promise.resolve(null);
    },
  };
  return shell;
}

async function open(shell, text) {
  shell.opened = text;
  try {
    return { doc: await ProjectStore.openProjectDialog() };
  } catch (err) {
    expect(err instanceof SyntaxError, `only the parser's SyntaxError escapes (${err})`);
    return { refused: err };
  }
}

function openedProject(doc) {
  const state = ProjectStore.parseProjectState(doc);
  if (doc === null || typeof doc !== "object") {
    expect(state === null, "a value that is not an object yields null");
    return null;
  }
  expect(isRecord(state), "an object yields a state record");
  checkAgainstRules(doc, state);
  const project = liveProject();
  applyState(project, state);
  checkUsable(project);
  return project;
}

// Edits to the loop between two autosaves, picked by `seed`, as the timeline
// makes them: the memo of hit texts must never change what is written.
const HIT = { beatPos: 0, padId: "pad1", synth: "kick", label: "Bass Drum", color: "#000", vel: 9 };

function editEvents(events, seed) {
  const at = events.length === 0 ? 0 : seed % events.length;
  const hit = events[at] ?? HIT;
  switch (seed % 5) {
    case 0:
      events.splice(at, 1);
      break;
    case 1:
      events.splice(at, 0, { ...hit, vel: 64 });
      break;
    case 2:
      events[at] = { ...hit, beatPos: (hit.beatPos + 0.25) % 16 };
      break;
    case 3:
      events.reverse();
      break;
    default:
      events.push({ ...HIT });
  }
}

function checkAutosave(project, seed) {
  const storage = new FakeStorage();
  globalThis.localStorage = storage;
  for (let round = 0; round < 3; round++) {
    const payload = ProjectStore.buildPayload(project);
    ProjectStore.saveToLocalStorage(payload);
    const stored = storage.getItem(STORAGE_KEYS.PROJECT);
    expect(stored === JSON.stringify(payload), "autosaved text is exactly the serialiser's");
    const loaded = ProjectStore.loadFromLocalStorage();
    expect(loaded?.kind === "project", "an autosave reads back as a project");
    const again = liveProject();
    applyState(again, ProjectStore.parseProjectState(loaded.data));
    assert.deepStrictEqual(ProjectStore.buildPayload(again), payload, "autosave round trip");
    editEvents(project.sequencer.recordedEvents, seed + round);
  }
}

// The same text as the legacy pad entry: read or ignored, never thrown.
function checkLegacyEntry(text) {
  const storage = new FakeStorage();
  storage.setItem(STORAGE_KEYS.LEGACY_PADS, text);
  globalThis.localStorage = storage;
  const loaded = ProjectStore.loadFromLocalStorage();
  if (loaded !== null) {
    expect(loaded.kind === "legacyPads", "only a legacy entry is there to read");
    const project = liveProject();
    project.pads = loaded.data;
    checkUsable(project);
  }
}

export async function checkProjectText(text, seed = 0) {
  const shell = installShell(text);
  const { doc, refused } = await open(shell, text);
  checkLegacyEntry(text);
  if (refused) {
    return "refused";
  }
  if (doc === null) {
    // Empty text and the JSON value null both read as a cancelled dialog.
    expect(text === "" || JSON.parse(text.replace(/^\ufeff/, "")) === null, "nothing opened");
    return "nothing";
  }
  const project = openedProject(doc);
  expect(Object.getOwnPropertyNames(Object.prototype).join() === PROTOTYPE_NAMES, "no pollution");
  if (project === null) {
    return "not an object";
  }
  // Saved to a file and opened again, over another live state, it reads the same.
  const payload = ProjectStore.buildPayload(project);
  expect((await ProjectStore.saveProjectDialog("p.vekko", payload)) !== null, "saved");
  const written = shell.saved;
  const { doc: reopened, refused: unreadable } = await open(shell, written);
  expect(!unreadable, "a written project file parses");
  const second = openedProject(reopened);
  assert.deepStrictEqual(ProjectStore.buildPayload(second), payload, "file round trip");
  checkAutosave(second, seed);
  return "accepted";
}
