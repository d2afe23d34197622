// The project document: built from the live state, read back into a partial
// state record, autosaved in local storage and carried to the shell's dialogs.
// No state of its own but a memo of each hit's stored text; the controller
// decides when each operation runs.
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
    globalThis.localStorage.setItem(STORAGE_KEYS.PROJECT, ProjectStore.storedText(payload));
  }

  // Exactly JSON.stringify(payload). A hit whose keys and values are those of
  // a save before reuses that save's text: at 10,000 hits serialising them all
  // was most of every autosave. Below one block of hits the serialiser alone
  // is quicker.
  static storedText(payload) {
    const keys = Object.keys(payload);
    const events = payload.events;
    if (keys[keys.length - 1] !== "events" || !Array.isArray(events) || events.length < BLOCK) {
      forgetHitTexts();
      return JSON.stringify(payload);
    }
    const parts = hitBlocks(events).slice();
    // The serialiser leaves out a field that is undefined.
    const headText = JSON.stringify({ ...payload, events: undefined });
    const open = headText === "{}" ? "{" : `${headText.slice(0, -1)},`;
    parts[0] = `${open}"events":[${parts[0]}`;
    parts[parts.length - 1] += "]}";
    // One join rather than concatenation, which would leave storage a rope of
    // every block to flatten.
    return parts.join(",");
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

// The bytes go as they are, a view of the render's own buffer: the bridge
// carries typed arrays without a text form.
async function sendBytes(command, defaultName, bytesKey, bytes) {
  const shell = shellBridge();
  if (!shell) {
    return null;
  }
  return (await shell.invoke(command, { defaultName, [bytesKey]: byteView(bytes) })) ?? null;
}

// Anything but a buffer or a view of one goes as a list, for the shell to check.
function byteView(bytes) {
  if (bytes instanceof ArrayBuffer) {
    return new Uint8Array(bytes);
  }
  if (ArrayBuffer.isView(bytes)) {
    return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  return Array.from(bytes ?? []);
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

// ---- the memo of hit texts ----

// Each hit's text is kept with the keys and values it was made from and used
// again only while they all still match, so it does not matter which hit an
// entry came from. A hit is checked against the entry at its place in the last
// save's list, moved by the hits deleted or added before it: edits in place
// and undo's copies keep their places, a deletion or an addition moves the
// rest by one. Runs of BLOCK places keep their joined text while every entry
// in them is the one of the last save at the same place.
const HIT_KEYS = ["beatPos", "padId", "synth", "label", "color", "vel"];
const BLOCK = 64;
let lastEntries = [];
let lastBlocks = [];

function forgetHitTexts() {
  lastEntries = [];
  lastBlocks = [];
}

// The list's text in blocks, to be joined with commas.
function hitBlocks(hits) {
  const entries = new Array(hits.length);
  const blocks = new Array(Math.ceil(hits.length / BLOCK));
  let shift = 0;
  for (let b = 0; b < blocks.length; b++) {
    const start = b * BLOCK;
    const end = Math.min(start + BLOCK, hits.length);
    let same = Math.min(start + BLOCK, lastEntries.length) === end;
    for (let i = start; i < end; i++) {
      const hit = hits[i];
      let entry = entryAt(hit, i + shift);
      if (entry === undefined) {
        if ((entry = entryAt(hit, i + shift + 1)) !== undefined) {
          shift += 1;
        } else if ((entry = entryAt(hit, i + shift - 1)) !== undefined) {
          shift -= 1;
        } else {
          entry = newEntry(hit);
        }
      }
      entries[i] = entry;
      same = same && entry === lastEntries[i];
    }
    blocks[b] = same ? lastBlocks[b] : joinTexts(entries, start, end);
  }
  lastEntries = entries;
  lastBlocks = blocks;
  return blocks;
}

function entryAt(hit, place) {
  const entry = lastEntries[place];
  return entry !== undefined && matchesEntry(hit, entry) ? entry : undefined;
}

function joinTexts(entries, start, end) {
  const texts = new Array(end - start);
  for (let i = start; i < end; i++) {
    texts[i - start] = entries[i].text;
  }
  return texts.join(",");
}

// Only a plain record of texts, numbers, booleans and nulls can be checked:
// a nested object or a toJSON method could change the text while the hit's
// own values stay. Anything else gets no keys, so that it never matches and
// is serialised at every save; "null" is what the serialiser writes for a
// list element it would skip as a field.
function newEntry(hit) {
  const text = JSON.stringify(hit) ?? "null";
  if (hit !== null && typeof hit === "object" && Object.getPrototypeOf(hit) === Object.prototype) {
    const own = Object.keys(hit);
    const keys = sameList(own, HIT_KEYS) ? HIT_KEYS : own;
    const values = valuesOf(hit, keys);
    if (allPlain(values)) {
      return { keys, values, text };
    }
  }
  return { keys: null, values: null, text };
}

// A recorded hit's fields are read by name, which engines make much faster
// than reads by a computed key.
function valuesOf(hit, keys) {
  if (keys === HIT_KEYS) {
    return [hit.beatPos, hit.padId, hit.synth, hit.label, hit.color, hit.vel];
  }
  return keys.map((key) => hit[key]);
}

function allPlain(values) {
  for (const value of values) {
    const type = typeof value;
    if (value !== null && type !== "string" && type !== "number" && type !== "boolean") {
      return false;
    }
  }
  return true;
}

function sameList(a, b) {
  if (a.length !== b.length) {
    return false;
  }
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) {
      return false;
    }
  }
  return true;
}

// Values first, as most entries that fail differ there and reading them is
// cheap; then the prototype and the key list in order, as the serialiser
// writes it. NaN never matches.
function matchesEntry(hit, { keys, values }) {
  if (keys === null || hit === null || typeof hit !== "object") {
    return false;
  }
  if (keys === HIT_KEYS) {
    if (
      hit.beatPos !== values[0] ||
      hit.padId !== values[1] ||
      hit.synth !== values[2] ||
      hit.label !== values[3] ||
      hit.color !== values[4] ||
      hit.vel !== values[5]
    ) {
      return false;
    }
  } else {
    for (let i = 0; i < keys.length; i++) {
      if (hit[keys[i]] !== values[i]) {
        return false;
      }
    }
  }
  return Object.getPrototypeOf(hit) === Object.prototype && sameList(Object.keys(hit), keys);
}
