// The project document: built from the live state, read back into a partial
// state record, autosaved in local storage and carried to the shell's dialogs.
// No state of its own; the controller decides when each operation runs.
import {
  DEFAULT_KNOBS,
  DEFAULT_PADS,
  QUANTIZE_GRIDS,
  SOUND_DEFS,
  STORAGE_KEYS,
} from "./constants.js";
import { ShellBridge } from "./shell-bridge.js";

const DOCUMENT_VERSION = 1;
const PAD_COUNT = 16;
const MIN_STORED_KNOBS = 4;
const LOOP_BAR_COUNTS = [1, 2, 4];
// Four bars of four beats: no loop length reaches a hit at or beyond it.
const LONGEST_LOOP_BEATS = 16;
// Fields nobody here knows ride along, but a value nested this deep would make
// every later autosave overflow the serialiser's stack.
const MAX_EXTRA_DEPTH = 32;
const HEX_COLOUR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
// Fallbacks the timeline itself uses for a hit without a pad.
const EVENT_VOICE = "kick";
const EVENT_COLOUR = "#f59e0b";
const EVENT_VELOCITY = 100;
const BYTE_ORDER_MARK = "\ufeff";

export class ProjectStore {
  static loadFromLocalStorage() {
    try {
      const storage = globalThis.localStorage;
      const project = JSON.parse(storage.getItem(STORAGE_KEYS.PROJECT));
      if (project !== null && typeof project === "object") {
        return { kind: "project", data: project };
      }
      const legacy = JSON.parse(storage.getItem(STORAGE_KEYS.LEGACY_PADS));
      if (Array.isArray(legacy) && legacy.length === PAD_COUNT) {
        return { kind: "legacyPads", data: repairPads(legacy) };
      }
    } catch {
      // A corrupt entry counts as nothing stored, and hides the legacy one.
    }
    return null;
  }

  // A full storage throws here on purpose: the caller reports it.
  static saveToLocalStorage(payload) {
    globalThis.localStorage.setItem(STORAGE_KEYS.PROJECT, JSON.stringify(payload));
  }

  static clearLocalStorage() {
    const storage = globalThis.localStorage;
    storage.removeItem(STORAGE_KEYS.PROJECT);
    storage.removeItem(STORAGE_KEYS.LEGACY_PADS);
  }

  // The arrays are the live ones: the caller serialises at once.
  static buildPayload({ projectName, audio, sequencer, knobs, pads }) {
    return {
      version: DOCUMENT_VERSION,
      projectName,
      bpm: sequencer.bpm,
      bars: sequencer.bars,
      metronomeOn: sequencer.metronomeOn,
      quantizeGrid: sequencer.quantizeGrid,
      autoQuantize: sequencer.autoQuantize,
      masterVolume: audio.masterVolume,
      filterNorm: audio.filterNorm,
      filterQ: audio.filterQ,
      decayScale: audio.decayScale,
      clickVolume: audio.clickVolume,
      knobs,
      pads,
      events: sequencer.recordedEvents,
    };
  }

  // Only the fields that pass their rule are returned; the caller keeps its
  // current value for every other one.
  static parseProjectState(proj) {
    if (proj === null || typeof proj !== "object") {
      return null;
    }
    const state = {};
    const set = (key, value) => {
      if (value !== undefined) {
        state[key] = value;
      }
    };
    if (typeof proj.projectName === "string" && proj.projectName.trim() !== "") {
      state.projectName = proj.projectName.trim();
    }
    set("bpm", roundedInRange(proj.bpm, 40, 240));
    set("bars", LOOP_BAR_COUNTS.includes(proj.bars) ? proj.bars : undefined);
    set("metronomeOn", booleanOf(proj.metronomeOn));
    set(
      "quantizeGrid",
      QUANTIZE_GRIDS.some((g) => g.id === proj.quantizeGrid) ? proj.quantizeGrid : undefined,
    );
    set("autoQuantize", booleanOf(proj.autoQuantize));
    set("masterVolume", roundedInRange(proj.masterVolume, 0, 150));
    set("filterNorm", numberInRange(proj.filterNorm, 0, 1));
    set("filterQ", numberInRange(proj.filterQ, 0.7, 12));
    set("decayScale", numberInRange(proj.decayScale, 0.3, 2));
    set("clickVolume", roundedInRange(proj.clickVolume, 0, 150));
    if (Array.isArray(proj.knobs) && proj.knobs.length >= MIN_STORED_KNOBS) {
      state.knobs = mergeKnobs(proj.knobs);
    }
    if (Array.isArray(proj.pads) && proj.pads.length === PAD_COUNT) {
      state.pads = repairPads(proj.pads);
    }
    if (Array.isArray(proj.events)) {
      state.events = repairEvents(proj.events);
    }
    return state;
  }

  static async saveProjectDialog(defaultName, payload) {
    const shell = shellBridge();
    if (!shell) {
      return null;
    }
    const content = JSON.stringify(payload, null, 2);
    return (await shell.invoke("save_text_dialog", { defaultName, content })) ?? null;
  }

  // Text that is not JSON rejects with the parser's own error.
  static async openProjectDialog() {
    const shell = shellBridge();
    if (!shell) {
      return null;
    }
    const text = await shell.invoke("open_text_dialog");
    if (typeof text !== "string" || text === "") {
      return null;
    }
    // Some editors start UTF-8 files with a byte order mark; the parser refuses it.
    return JSON.parse(text.startsWith(BYTE_ORDER_MARK) ? text.slice(1) : text);
  }

  static async saveWavDialog(defaultName, wavBytes) {
    return sendBytes("save_binary_dialog", defaultName, "data", wavBytes);
  }

  static async exportAacDialog(defaultName, wavBytes) {
    return sendBytes("export_aac_dialog", defaultName, "wavData", wavBytes);
  }

  static async exportMp3Dialog(defaultName, wavBytes) {
    return sendBytes("export_mp3_dialog", defaultName, "wavData", wavBytes);
  }
}

function shellBridge() {
  const shell = ShellBridge.page();
  return shell.connected ? shell : null;
}

// The bridge carries JSON: a typed array would arrive as an object keyed by
// index, so bytes go over as a plain list of numbers.
async function sendBytes(command, defaultName, bytesKey, bytes) {
  const shell = shellBridge();
  if (!shell) {
    return null;
  }
  return (await shell.invoke(command, { defaultName, [bytesKey]: byteList(bytes) })) ?? null;
}

function byteList(bytes) {
  if (bytes instanceof ArrayBuffer) {
    return listOf(new Uint8Array(bytes));
  }
  if (ArrayBuffer.isView(bytes)) {
    return listOf(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  }
  return Array.from(bytes ?? []);
}

// A plain loop: JavaScriptCore's Array.from takes about three times as long
// for the 4 MB of a long export.
function listOf(u8) {
  const list = new Array(u8.length);
  for (let i = 0; i < u8.length; i++) {
    list[i] = u8[i];
  }
  return list;
}

function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function booleanOf(value) {
  return typeof value === "boolean" ? value : undefined;
}

// NaN cannot come from JSON, but a caller's own object could carry it.
function numberInRange(value, min, max) {
  if (typeof value !== "number" || Number.isNaN(value)) {
    return undefined;
  }
  return Math.min(max, Math.max(min, value));
}

// Math.round takes halves up, as the document's rules want.
function roundedInRange(value, min, max) {
  const n = numberInRange(value, -Infinity, Infinity);
  return n === undefined ? undefined : Math.min(max, Math.max(min, Math.round(n)));
}

function isMidiNumber(value) {
  return Number.isInteger(value) && value >= 0 && value <= 127;
}

function isHexColour(value) {
  return typeof value === "string" && HEX_COLOUR.test(value);
}

function withinDepth(value, depth) {
  if (value === null || typeof value !== "object") {
    return true;
  }
  if (depth === 0) {
    return false;
  }
  for (const child of Object.values(value)) {
    if (!withinDepth(child, depth - 1)) {
      return false;
    }
  }
  return true;
}

// A shallow copy without over-deep extras. Spread defines "__proto__" as a
// plain field instead of calling the prototype setter.
function copyRecord(record) {
  const copy = { ...record };
  for (const key of Object.keys(copy)) {
    if (!withinDepth(copy[key], MAX_EXTRA_DEPTH)) {
      delete copy[key];
    }
  }
  return copy;
}

// Knob i is default knob i overlaid with stored element i. A stored field that
// would break the mapping or the dial keeps the default's value.
function mergeKnobs(stored) {
  return DEFAULT_KNOBS.map((def, i) => {
    const knob = { ...def, ...(isRecord(stored[i]) ? copyRecord(stored[i]) : {}) };
    if (typeof knob.id !== "string" || knob.id === "") {
      knob.id = def.id;
    }
    // An unknown target text is allowed: the knob then drives nothing.
    if (typeof knob.target !== "string") {
      knob.target = def.target;
    }
    if (!isMidiNumber(knob.cc)) {
      knob.cc = def.cc;
    }
    knob.norm = numberInRange(knob.norm, 0, 1) ?? def.norm;
    return knob;
  });
}

// Sixteen pads, each findable by a unique text id. A record that is not an
// object, or lacks a usable id, takes a free pad id and that pad's defaults.
function repairPads(list) {
  const records = list.map((p) => (isRecord(p) ? p : {}));
  const used = new Set();
  const ids = records.map((p) => {
    if (typeof p.id === "string" && p.id !== "" && !used.has(p.id)) {
      used.add(p.id);
      return p.id;
    }
    return null;
  });
  // Prefer the default pad of the same grid slot, else the first free "padN".
  const freeId = (index) => {
    let id = DEFAULT_PADS[index].id;
    for (let n = 1; used.has(id); n++) {
      id = `pad${n}`;
    }
    used.add(id);
    return id;
  };
  return records.map((p, i) => repairPad(p, ids[i] ?? freeId(i), i));
}

function repairPad(record, id, index) {
  const def = DEFAULT_PADS.find((d) => d.id === id) ?? DEFAULT_PADS[index];
  const pad = { ...copyRecord(record), id };
  if (typeof pad.synth !== "string") {
    pad.synth = def.synth;
  }
  const voice = SOUND_DEFS.find((entry) => entry.synth === pad.synth) ?? def;
  if (typeof pad.label !== "string") {
    pad.label = voice.label;
  }
  // Colours end up in style properties, where url(...) would reach the network.
  if (!isHexColour(pad.color)) {
    pad.color = voice.color;
  }
  if (!isMidiNumber(pad.note)) {
    pad.note = def.note;
  }
  if ("key" in pad && typeof pad.key !== "string") {
    delete pad.key;
  }
  return pad;
}

// A hit needs a place in some loop and a pad to name its row; without either
// it is dropped. Other bad fields fall back to what the timeline would use.
function repairEvents(list) {
  const events = [];
  for (const record of list) {
    if (!isRecord(record)) {
      continue;
    }
    const pos = record.beatPos;
    if (typeof pos !== "number" || !(pos >= 0 && pos < LONGEST_LOOP_BEATS)) {
      continue;
    }
    if (typeof record.padId !== "string" || record.padId === "") {
      continue;
    }
    const ev = copyRecord(record);
    if (typeof ev.synth !== "string") {
      ev.synth = EVENT_VOICE;
    }
    if (typeof ev.label !== "string") {
      ev.label = ev.padId;
    }
    if (!isHexColour(ev.color)) {
      ev.color = EVENT_COLOUR;
    }
    ev.vel = numberInRange(ev.vel, 1, 127) ?? EVENT_VELOCITY;
    events.push(ev);
  }
  return events;
}
