import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import {
  APP_VERSION,
  VEKKO_SITE_HOST,
  VEKKO_SITE_URL,
  VEKKO_SUPPORT_URL,
  STORAGE_KEYS,
  SOUND_KITS,
  SOUND_DEFS,
  DEFAULT_PADS,
  KNOB_TARGETS,
  DEFAULT_KNOBS,
  QUANTIZE_GRIDS,
  cloneDefaultPads,
  cloneDefaultKnobs,
} from "../../page/js/constants.js";

const constantsSource = readFileSync(
  new URL("../../page/js/constants.js", import.meta.url),
  "utf8",
);
const packageJson = JSON.parse(
  readFileSync(new URL("../../package.json", import.meta.url), "utf8"),
);

const COLOR_FAMILIES = new Set(["#d45b52", "#4d7ea8", "#499174", "#d68438", "#c79a38", "#88669c"]);

test("version matches the package and the addresses derive from the one host constant", () => {
  assert.match(APP_VERSION, /^\d+\.\d+\.\d+$/);
  assert.equal(APP_VERSION, packageJson.version);
  assert.equal(VEKKO_SITE_URL, `https://${VEKKO_SITE_HOST}/vekko/`);
  assert.equal(VEKKO_SUPPORT_URL, `${VEKKO_SITE_URL}#support`);
  // The build swaps the host by rewriting this exact line.
  assert.match(constantsSource, /^export const VEKKO_SITE_HOST = "[^"]+";$/m);
});

test("storage keys are unique, prefixed and versioned", () => {
  const keys = Object.values(STORAGE_KEYS);
  assert.equal(keys.length, 13);
  assert.equal(new Set(keys).size, keys.length);
  for (const key of keys) {
    assert.match(key, /^vekko-[a-z0-9-]+-v\d+$/, key);
  }
  assert.equal(STORAGE_KEYS.LEGACY_PADS, "vekko-pad16-state-v3");
  assert.equal(STORAGE_KEYS.PROJECT, "vekko-project-v1");
});

test("kits come in selector order with their entry counts", () => {
  const expected = [
    ["analog", "Analog", "AN", 16],
    ["electro", "Electro", "EL", 12],
    ["chiptune", "8-Bit", "8B", 8],
    ["lofi", "Lo-Fi", "LF", 10],
    ["acoustic", "Acoustic", "AC", 10],
    ["hardrock", "Hard Rock", "HR", 10],
    ["percussion", "Percussion", "PC", 9],
    ["industrial", "Industrial", "IN", 8],
    ["synthstab", "Synth Stab", "SY", 8],
  ];
  assert.deepEqual(
    SOUND_KITS.map((kit) => [kit.id, kit.label, kit.badge, kit.items.length]),
    expected,
  );
});

test("voice ids carry their kit's prefix", () => {
  const prefixes = {
    analog: null,
    electro: "electro",
    chiptune: "chiptune",
    lofi: "lofi",
    acoustic: "acoustic",
    hardrock: "hardrock",
    percussion: "perc",
    industrial: "ind",
    synthstab: "stab",
  };
  for (const kit of SOUND_KITS) {
    const prefix = prefixes[kit.id];
    assert.notEqual(prefix, undefined, `no prefix rule for kit ${kit.id}`);
    for (const { synth } of kit.items) {
      if (prefix === null) {
        assert.match(synth, /^[A-Za-z]+$/, `${kit.id}: ${synth}`);
      } else {
        assert.match(synth, new RegExp(`^${prefix}:[A-Za-z0-9]+$`), `${kit.id}: ${synth}`);
      }
    }
  }
});

test("flat catalogue is every kit's items in order, each voice once", () => {
  assert.equal(SOUND_DEFS.length, 91);
  assert.deepEqual(
    SOUND_DEFS,
    SOUND_KITS.flatMap((kit) => kit.items),
  );
  assert.deepEqual(SOUND_DEFS[0], { synth: "kick", label: "Bass Drum", color: "#d45b52" });
  assert.deepEqual(SOUND_DEFS.at(-1), {
    synth: "stab:abmaj",
    label: "Chord AbMaj7",
    color: "#c79a38",
  });

  const seen = new Set();
  for (const def of SOUND_DEFS) {
    assert.ok(!seen.has(def.synth), `voice id ${def.synth} occurs twice`);
    seen.add(def.synth);
    assert.ok(COLOR_FAMILIES.has(def.color), `${def.synth} has colour ${def.color}`);
    assert.ok(def.label.length > 0, `${def.synth} has no label`);
  }
});

test("default pads: sixteen distinct ids and notes, Analog voices with their catalogue look", () => {
  assert.equal(DEFAULT_PADS.length, 16);
  const ids = DEFAULT_PADS.map((pad) => pad.id).sort();
  const expectedIds = Array.from({ length: 16 }, (_, i) => `pad${i + 1}`).sort();
  assert.deepEqual(ids, expectedIds);
  assert.deepEqual(
    DEFAULT_PADS.map((pad) => pad.note).sort((a, b) => a - b),
    Array.from({ length: 16 }, (_, i) => 36 + i),
  );

  const analog = SOUND_KITS.find((kit) => kit.id === "analog").items;
  assert.deepEqual(
    DEFAULT_PADS.map((pad) => pad.synth).sort(),
    analog.map((def) => def.synth).sort(),
  );
  for (const pad of DEFAULT_PADS) {
    const def = SOUND_DEFS.find((d) => d.synth === pad.synth);
    assert.ok(def, `${pad.id} plays unknown voice ${pad.synth}`);
    // Restoring a pad's default label goes through the catalogue, so they must agree.
    assert.equal(pad.label, def.label, pad.id);
    assert.equal(pad.color, def.color, pad.id);
    assert.equal(pad.key, undefined, `${pad.id} should have no keyboard key`);
  }
});

test("default pads fill a four-column grid from the top with notes rising bottom-left to top-right", () => {
  assert.deepEqual(
    [DEFAULT_PADS[0].id, DEFAULT_PADS[0].note, DEFAULT_PADS[0].label],
    ["pad13", 48, "Crash"],
  );
  assert.deepEqual(
    [DEFAULT_PADS[12].id, DEFAULT_PADS[12].note, DEFAULT_PADS[12].label],
    ["pad1", 36, "Bass Drum"],
  );
  DEFAULT_PADS.forEach((pad, index) => {
    const rowFromBottom = 3 - Math.floor(index / 4);
    const column = index % 4;
    const note = 36 + rowFromBottom * 4 + column;
    assert.equal(pad.note, note, `record ${index + 1}`);
    assert.equal(pad.id, `pad${note - 35}`, `record ${index + 1}`);
  });
});

test("knob targets and default knobs", () => {
  assert.deepEqual(
    KNOB_TARGETS.map((t) => t.id),
    ["master", "filter", "resonance", "bpm", "decay", "clickvol", "none"],
  );
  assert.deepEqual(
    DEFAULT_KNOBS.map((k) => [k.id, k.target, k.cc]),
    [
      ["knob1", "master", 3],
      ["knob2", "filter", 9],
      ["knob3", "resonance", 12],
      ["knob4", "bpm", 13],
      ["knob5", "decay", 14],
      ["knob6", "clickvol", 15],
    ],
  );
});

test("default knob norms map back to the parameter defaults", () => {
  const cases = [
    ["master", (n) => n * 150, 85],
    ["filter", (n) => n, 1.0],
    ["resonance", (n) => 0.7 + n * 11.3, 0.8],
    ["bpm", (n) => 40 + n * 200, 100],
    ["decay", (n) => 0.3 + n * 1.7, 1.0],
    ["clickvol", (n) => n * 150, 100],
  ];
  assert.equal(cases.length, DEFAULT_KNOBS.length);
  for (const [target, toParam, expected] of cases) {
    const knob = DEFAULT_KNOBS.find((k) => k.target === target);
    assert.ok(knob, `no default knob for ${target}`);
    assert.ok(knob.norm >= 0 && knob.norm <= 1, `${target} norm ${knob.norm} out of 0..1`);
    const value = toParam(knob.norm);
    assert.ok(Math.abs(value - expected) < 1e-9, `${target}: ${value} != ${expected}`);
  }
});

test("quantize grids in selector order with their steps per beat", () => {
  assert.deepEqual(
    QUANTIZE_GRIDS.map((g) => [g.id, g.div]),
    [
      ["1/4", 1],
      ["1/8", 2],
      ["1/8T", 3],
      ["1/16", 4],
      ["1/16T", 6],
      ["1/32", 8],
    ],
  );
  for (const grid of QUANTIZE_GRIDS) {
    assert.equal(grid.label, grid.id);
  }
});

test("tables are frozen all the way down", () => {
  const tables = {
    STORAGE_KEYS,
    SOUND_KITS,
    SOUND_DEFS,
    DEFAULT_PADS,
    KNOB_TARGETS,
    DEFAULT_KNOBS,
    QUANTIZE_GRIDS,
  };
  const assertDeepFrozen = (value, path) => {
    assert.ok(Object.isFrozen(value), `${path} is not frozen`);
    for (const [key, child] of Object.entries(value)) {
      if (child !== null && typeof child === "object") {
        assertDeepFrozen(child, `${path}.${key}`);
      }
    }
  };
  for (const [name, table] of Object.entries(tables)) {
    assertDeepFrozen(table, name);
  }
  // Module code is strict, so a write to a frozen record throws instead of being ignored.
  assert.throws(() => {
    DEFAULT_PADS[0].synth = "snare";
  }, TypeError);
  assert.throws(() => {
    SOUND_KITS[0].items.push({ synth: "x", label: "x", color: "#000000" });
  }, TypeError);
  assert.equal(DEFAULT_PADS[0].synth, "cymbal");
});

const cloneCases = [
  ["cloneDefaultPads", cloneDefaultPads, DEFAULT_PADS, "label"],
  ["cloneDefaultKnobs", cloneDefaultKnobs, DEFAULT_KNOBS, "norm"],
];

for (const [name, clone, defaults, field] of cloneCases) {
  test(`${name} hands out changeable copies independent of the table and of each other`, () => {
    const snapshot = JSON.parse(JSON.stringify(defaults));
    const first = clone();
    assert.deepEqual(first, defaults);
    assert.ok(!Object.isFrozen(first));

    first[0][field] = "changed";
    first[1].id = "changed";
    first.push({ id: "extra" });
    first.reverse();

    assert.deepEqual(JSON.parse(JSON.stringify(defaults)), snapshot);
    const second = clone();
    assert.deepEqual(second, defaults);
    second.forEach((record, i) => {
      assert.notEqual(record, defaults[i]);
      assert.ok(!Object.isFrozen(record));
    });
  });
}
