// One pass of the loop as a Standard MIDI File, for taking a beat into another
// program: format 0, one track, 480 ticks per quarter note, every hit a
// sixteenth note on the drum channel (10) with its pad's note of the moment,
// and the track ending exactly at the loop end. No DOM here.
import { DEFAULT_PADS } from "./constants.js";

export const TICKS_PER_BEAT = 480;
const NOTE_TICKS = TICKS_PER_BEAT / 4;
const BEATS_PER_BAR = 4;
const NOTE_ON = 0x99;
const NOTE_OFF = 0x89;
const RELEASE_VELOCITY = 64;
const DEFAULT_VELOCITY = 100;
const MICROSECONDS_PER_MINUTE = 60_000_000;
// The tempo event holds microseconds per beat in three bytes.
const LONGEST_BEAT_US = 0xffffff;

const META = Object.freeze({ trackName: 0x03, endOfTrack: 0x2f, tempo: 0x51, timeSignature: 0x58 });
// 4/4; a metronome click every 24 MIDI clocks (one beat); eight 32nds a beat.
const FOUR_FOUR = [4, 2, 24, 8];

export class MidiFile {
  // bpm may be fractional; bars counts 4/4 bars. pads: [{ id, note }], as the
  // controller holds them now. recordedEvents: [{ beatPos, padId, vel }], in
  // any order. An empty project name writes no track name, so the receiving
  // program names the track itself. Answers the file's bytes.
  static fromLoop({ bpm, bars, pads, recordedEvents, projectName }) {
    if (!(Number.isFinite(bpm) && bpm > 0)) {
      throw new RangeError(`MidiFile.fromLoop: tempo must be a positive number, got ${bpm}`);
    }
    const loopTicks = Math.round(bars * BEATS_PER_BAR * TICKS_PER_BEAT);
    if (!(loopTicks > 0)) {
      throw new RangeError(`MidiFile.fromLoop: bars must be positive, got ${bars}`);
    }
    const track = new ByteWriter();
    if (typeof projectName === "string" && projectName.trim() !== "") {
      track.meta(0, META.trackName, new TextEncoder().encode(projectName));
    }
    const beatUs = Math.round(MICROSECONDS_PER_MINUTE / bpm);
    track.meta(0, META.tempo, bigEndian(Math.min(LONGEST_BEAT_US, Math.max(1, beatUs)), 3));
    track.meta(0, META.timeSignature, FOUR_FOUR);
    const at = writeNotes(track, loopNotes(pads, recordedEvents, loopTicks), loopTicks);
    track.meta(loopTicks - at, META.endOfTrack, []);
    return fileBytes(track.bytes());
  }
}

// Hits inside the loop as { tick, off, note, vel }, in time order. Hits of one
// note on one tick would be one note twice over: they become one, the loudest.
// A note ends a sixteenth later, at the next hit of its note or at the loop
// end, whichever comes first, so no note overlaps itself or outlasts the pass.
function loopNotes(pads, recordedEvents, loopTicks) {
  const noteOf = padNotes(pads);
  const notes = [];
  for (const ev of recordedEvents ?? []) {
    const tick = Math.round(ev.beatPos * TICKS_PER_BEAT);
    const note = noteOf(ev.padId);
    if (ev.beatPos >= 0 && tick < loopTicks && note !== null) {
      notes.push({ tick, off: Math.min(tick + NOTE_TICKS, loopTicks), note, vel: velocity(ev) });
    }
  }
  // Hits on one tick keep their list order.
  const kept = [];
  const lastOfNote = new Map();
  for (const i of orderOf(
    notes.map((n) => n.tick),
    loopTicks,
  )) {
    const n = notes[i];
    const prev = lastOfNote.get(n.note);
    if (prev && prev.tick === n.tick) {
      prev.vel = Math.max(prev.vel, n.vel);
      continue;
    }
    if (prev) {
      prev.off = Math.min(prev.off, n.tick);
    }
    lastOfNote.set(n.note, n);
    kept.push(n);
  }
  return kept;
}

// The first pad with an id gives its note, as it gives its voice to playback.
// A hit whose pad is gone keeps the note its pad id has by default, as it
// keeps its own voice; with no such default it has no note and is left out.
function padNotes(pads) {
  const notes = new Map(DEFAULT_PADS.map((pad) => [pad.id, pad.note]));
  const seen = new Set();
  for (const pad of pads ?? []) {
    if (!seen.has(pad.id) && isMidiNumber(pad.note)) {
      notes.set(pad.id, pad.note);
    }
    seen.add(pad.id);
  }
  return (padId) => notes.get(padId) ?? null;
}

// Note-ons and note-offs by tick; on one tick the offs go first, so a note
// that ends where the next begins is not cut by its own end, and the ons keep
// their time order. Answers the tick of the last.
function writeNotes(track, notes, loopTicks) {
  const count = notes.length;
  const keys = new Uint32Array(2 * count);
  for (let i = 0; i < count; i++) {
    keys[i] = notes[i].tick * 2 + 1;
    keys[count + i] = notes[i].off * 2;
  }
  let at = 0;
  for (const index of orderOf(keys, 2 * loopTicks + 1)) {
    const isOn = index < count;
    const { tick, off, note, vel } = notes[isOn ? index : index - count];
    const time = isOn ? tick : off;
    track.event(time - at, isOn ? NOTE_ON : NOTE_OFF, note, isOn ? vel : RELEASE_VELOCITY);
    at = time;
  }
  return at;
}

// The indices of `keys` (whole numbers below `limit`) in key order, equal keys
// in index order. Keys are ticks within one pass, so a counting sort does it
// in linear time.
function orderOf(keys, limit) {
  const starts = new Uint32Array(limit + 1);
  for (const key of keys) {
    starts[key + 1]++;
  }
  for (let key = 1; key <= limit; key++) {
    starts[key] += starts[key - 1];
  }
  const order = new Uint32Array(keys.length);
  for (let i = 0; i < keys.length; i++) {
    order[starts[keys[i]]++] = i;
  }
  return order;
}

function velocity(ev) {
  const vel = Math.round(Number(ev.vel ?? DEFAULT_VELOCITY));
  return Number.isFinite(vel) ? Math.min(127, Math.max(1, vel)) : DEFAULT_VELOCITY;
}

function isMidiNumber(value) {
  return Number.isInteger(value) && value >= 0 && value <= 127;
}

// "MThd": format 0, one track, ticks per quarter note; then "MTrk" and its bytes.
function fileBytes(track) {
  const header = [0x4d, 0x54, 0x68, 0x64, ...bigEndian(6, 4), 0, 0, 0, 1];
  header.push(...bigEndian(TICKS_PER_BEAT, 2), 0x4d, 0x54, 0x72, 0x6b);
  header.push(...bigEndian(track.length, 4));
  const file = new Uint8Array(header.length + track.length);
  file.set(header);
  file.set(track, header.length);
  return file;
}

function bigEndian(value, size) {
  const bytes = [];
  for (let shift = (size - 1) * 8; shift >= 0; shift -= 8) {
    bytes.push(Math.floor(value / 2 ** shift) & 0xff);
  }
  return bytes;
}

// A track's bytes: events with variable-length delta times, in a buffer that
// doubles as it fills.
class ByteWriter {
  constructor() {
    this._buf = new Uint8Array(256);
    this._length = 0;
  }

  // A channel message: status and two data bytes.
  event(delta, status, data1, data2) {
    this._quantity(delta);
    this._byte(status);
    this._byte(data1);
    this._byte(data2);
  }

  meta(delta, type, data) {
    this._quantity(delta);
    this._byte(0xff);
    this._byte(type);
    this._quantity(data.length);
    for (const b of data) {
      this._byte(b);
    }
  }

  bytes() {
    return this._buf.subarray(0, this._length);
  }

  // Seven bits a byte, most significant first; all but the last have the top bit.
  _quantity(value) {
    let shift = 28;
    while (shift > 0 && value >>> shift === 0) {
      shift -= 7;
    }
    for (; shift > 0; shift -= 7) {
      this._byte(((value >>> shift) & 0x7f) | 0x80);
    }
    this._byte(value & 0x7f);
  }

  _byte(b) {
    if (this._length === this._buf.length) {
      const grown = new Uint8Array(this._buf.length * 2);
      grown.set(this._buf);
      this._buf = grown;
    }
    this._buf[this._length++] = b;
  }
}
