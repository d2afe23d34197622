import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { KnobMapping } from "../../page/js/knob-mapping.js";

const params = () => ({
  audio: { masterVolume: 85, filterNorm: 1, filterQ: 0.8, decayScale: 1, clickVolume: 100 },
  sequencer: { bpm: 100 },
});

describe("KnobMapping", () => {
  test("a position sets its target's parameter and reads as text", () => {
    const cases = [
      // target, norm, field, value, text, effects
      ["master", 0.5, "audio.masterVolume", 75, "75%", ["gain", "inputs"]],
      ["filter", 0, "audio.filterNorm", 0, "200Hz", ["filter"]],
      ["filter", 0.5, "audio.filterNorm", 0.5, "2.0kHz", ["filter"]],
      ["resonance", 1, "audio.filterQ", 12, "Q 12.0", ["filter"]],
      ["bpm", 85 / 150, "sequencer.bpm", 153, "153 BPM", ["inputs"]],
      ["decay", 0.5, "audio.decayScale", 1.15, "1.15x", []],
      ["clickvol", 2, "audio.clickVolume", 150, "150%", []],
    ];
    for (const [target, norm, field, value, text, effects] of cases) {
      const p = params();
      const knob = { target, norm: 0 };
      assert.deepEqual(KnobMapping.apply(knob, norm, p), effects, target);
      const [group, key] = field.split(".");
      assert.equal(p[group][key], value, `${target} at ${norm}`);
      assert.equal(KnobMapping.format(knob), text, `${target} at ${norm}`);
    }
  });

  test("'none' and unknown targets keep the parameters and read as a dash", () => {
    for (const target of ["none", "wobble"]) {
      const p = params();
      const knob = { target, norm: 0.2 };
      assert.deepEqual(KnobMapping.apply(knob, 0.7, p), []);
      assert.equal(knob.norm, 0.7);
      assert.deepEqual(p, params());
      assert.equal(KnobMapping.format(knob), "—");
      assert.equal(KnobMapping.positionFor(target, p), null);
    }
  });

  test("a change of target takes the position from the parameter, clamped", () => {
    const p = params();
    p.sequencer.bpm = 120;
    p.audio.masterVolume = 150;
    p.audio.filterQ = 20;
    assert.equal(KnobMapping.positionFor("bpm", p), 0.4);
    assert.equal(KnobMapping.positionFor("master", p), 1);
    assert.equal(KnobMapping.positionFor("resonance", p), 1);
  });

  test("pickup: close, crossed from either side, or still waiting", () => {
    const cases = [
      // last, x, position, reaches
      [null, 64 / 127, 0.5, true], // within 0.035
      [null, 0, 0.5, false],
      [0, 70 / 127, 0.5, true], // crossed upward
      [0.9, 0.2, 0.5, true], // crossed downward
      [0.1, 0.3, 0.5, false],
    ];
    for (const [last, x, position, reaches] of cases) {
      assert.equal(KnobMapping.reaches(last, x, position), reaches, `${last} → ${x}`);
    }
  });
});
