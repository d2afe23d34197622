// The exported MIDI file as a MIDI library of another language reads it: the
// header, the tempo and metre, the track name, and every hit as a note on the
// drum channel at its tick, with the note its pad has now.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { MidiFile } from "../../page/js/midi-file.js";
import { cloneDefaultPads } from "../../page/js/constants.js";
import { readMidiFiles } from "./midi-reader.js";

const hit = (padId, beatPos, vel = 100) => ({ padId, beatPos, vel });

function loop(overrides = {}) {
  return {
    bpm: 120,
    bars: 1,
    pads: cloneDefaultPads(),
    recordedEvents: [hit("pad1", 0)],
    projectName: "Song A",
    ...overrides,
  };
}

// [tick, "on"/"off", note, velocity] of every note message, in file order;
// every one must be on channel 10.
function notesOf(track) {
  return track
    .filter((m) => m.type === "note_on" || m.type === "note_off")
    .map((m) => {
      assert.equal(m.channel, 10, JSON.stringify(m));
      return [m.tick, m.type === "note_on" ? "on" : "off", m.note, m.velocity];
    });
}

const endOf = (track) => track.findLast((m) => m.type === "end_of_track").tick;

describe("MidiFile.fromLoop", () => {
  test("hits on and off the grid: notes, velocities, ticks and the order of the file", () => {
    const events = [
      // In no particular order: the file is in time order.
      hit("pad3", 1.37, 80), // off the grid: 657.6 ticks
      hit("pad1", 0, 100),
      hit("pad1", 0.25, 0), // velocity below range; starts as the one before ends
      hit("pad3", 0.5, 300), // above range
      hit("pad2", 1, 99.6),
      hit("pad3", 1.5), // its note again before the last one has run its sixteenth
      hit("pad16", 3.9, 64), // would outlast the loop
      hit("pad2", 3.9999), // rounds to the loop end
      hit("pad2", 4), // the loop end
      hit("pad4", 7.5), // a longer loop's
    ];
    const bytes = MidiFile.fromLoop(loop({ recordedEvents: events }));
    assert.ok(bytes instanceof Uint8Array);
    const [file] = readMidiFiles([bytes]);
    assert.deepEqual([file.type, file.ticksPerBeat, file.tracks.length], [0, 480, 1]);
    const [track] = file.tracks;
    assert.deepEqual(notesOf(track), [
      [0, "on", 36, 100],
      [120, "off", 36, 64],
      [120, "on", 36, 1],
      [240, "off", 36, 64],
      [240, "on", 38, 127],
      [360, "off", 38, 64],
      [480, "on", 37, 100],
      [600, "off", 37, 64],
      [658, "on", 38, 80],
      [720, "off", 38, 64],
      [720, "on", 38, 100],
      [840, "off", 38, 64],
      [1872, "on", 51, 64],
      [1920, "off", 51, 64],
    ]);
    assert.equal(endOf(track), 1920);
    assert.equal(track.at(-1).type, "end_of_track");
    assert.ok(Math.abs(file.seconds - 2) < 1e-9, `${file.seconds} s`);
  });

  // The one hit ends long before the loop does: the track still runs to the end.
  test("tempo from the BPM, 4/4, and a track exactly one pass long", () => {
    const cases = [
      // bpm, bars, microseconds per beat, ticks in the loop
      [120, 1, 500000, 1920],
      [240, 4, 250000, 7680],
      [97.3, 2, 616650, 3840], // 616649.54 µs
      [40, 4, 1500000, 7680],
      [133.33, 2, 450011, 3840], // 450011.25 µs
    ];
    const files = readMidiFiles(cases.map(([bpm, bars]) => MidiFile.fromLoop(loop({ bpm, bars }))));
    cases.forEach(([bpm, , tempo, loopTicks], i) => {
      const [track] = files[i].tracks;
      const meta = (type) => track.filter((m) => m.type === type);
      assert.deepEqual(
        meta("set_tempo").map((m) => [m.tick, m.tempo]),
        [[0, tempo]],
        `${bpm} BPM`,
      );
      assert.deepEqual(
        meta("time_signature").map((m) => [
          m.tick,
          m.numerator,
          m.denominator,
          m.clocks_per_click,
          m.notated_32nd_notes_per_beat,
        ]),
        [[0, 4, 4, 24, 8]],
        `${bpm} BPM`,
      );
      assert.equal(endOf(track), loopTicks, `${bpm} BPM`);
      const seconds = (loopTicks / 480) * (tempo / 1e6);
      assert.ok(Math.abs(files[i].seconds - seconds) < 1e-9, `${bpm} BPM: ${files[i].seconds} s`);
    });
  });

  test("the project name names the track; an empty one leaves the track unnamed", () => {
    const cases = [
      ["Song A", ["Song A"]],
      ["夜 ループ", ["夜 ループ"]],
      ["x".repeat(200), ["x".repeat(200)]], // longer than one length byte's 127
      ["", []],
      ["   ", []],
      [undefined, []],
    ];
    const files = readMidiFiles(
      cases.map(([projectName]) => MidiFile.fromLoop(loop({ projectName }))),
    );
    cases.forEach(([projectName, names], i) => {
      const [track] = files[i].tracks;
      const named = track.filter((m) => m.type === "track_name");
      assert.deepEqual(
        named.map((m) => [m.tick, m.name]),
        names.map((name) => [0, name]),
        JSON.stringify(projectName),
      );
      assert.deepEqual(notesOf(track), [
        [0, "on", 36, 100],
        [120, "off", 36, 64],
      ]);
    });
  });

  test("each hit takes its pad's note of the moment", () => {
    const pads = cloneDefaultPads();
    const padById = (id) => pads.find((p) => p.id === id);
    padById("pad1").note = 60; // learnt from a controller
    padById("pad2").note = 36; // now shares pad1's old note
    const cases = [
      // name, pads, hits, notes heard [tick, note, velocity]
      [
        "a changed note",
        pads,
        [hit("pad1", 0), hit("pad2", 1)],
        [
          [0, 60, 100],
          [480, 36, 100],
        ],
      ],
      [
        "a pad gone keeps its default note; one without any is left out",
        pads.filter((p) => p.id !== "pad5"),
        [hit("pad5", 0), hit("pad99", 1)],
        [[0, 40, 100]],
      ],
      [
        "the first of two pads with one id",
        [
          { id: "pad1", note: 50 },
          { id: "pad1", note: 51 },
        ],
        [hit("pad1", 0)],
        [[0, 50, 100]],
      ],
      [
        "two hits of one note on one tick sound once, the louder",
        pads,
        [hit("pad2", 0, 50), hit("pad3", 0, 90), hit("pad2", 0.0004, 70), hit("pad2", 0, 30)],
        [
          [0, 36, 70],
          [0, 38, 90],
        ],
      ],
    ];
    const files = readMidiFiles(
      cases.map(([, padList, recordedEvents]) =>
        MidiFile.fromLoop(loop({ pads: padList, recordedEvents })),
      ),
    );
    cases.forEach(([name, , , heard], i) => {
      const notes = notesOf(files[i].tracks[0]);
      const ons = notes
        .filter(([, kind]) => kind === "on")
        .map(([tick, , note, vel]) => [tick, note, vel]);
      assert.deepEqual(ons, heard, name);
      assert.equal(notes.length, 2 * heard.length, `${name}: each note ends`);
    });
  });

  test("a tempo or length that makes no loop is refused", () => {
    for (const [bpm, bars] of [
      [0, 4],
      [-120, 4],
      [Number.NaN, 4],
      [undefined, 4],
      [120, 0],
      [120, Number.NaN],
    ]) {
      assert.throws(() => MidiFile.fromLoop(loop({ bpm, bars })), RangeError, `${bpm} × ${bars}`);
    }
  });
});
