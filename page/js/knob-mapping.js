// How a knob position (0–1) sets its parameter, reads as text and is taken back
// from the parameter; and when a physical controller takes a knob over.
import { AudioEngine } from "./audio-engine.js";

// How near (in knob range) a physical knob must come before it takes over: ~4.4 steps.
const PICKUP_THRESHOLD = 0.035;

// Target id → { set(params, n), format(n), positionOf(params), effect }.
// `params` is { audio, sequencer }; `effect` names what must follow the change:
// "gain" and "filter" push the engine's fields into the audio graph, "inputs"
// refreshes the transport inputs.
const MAPPINGS = new Map([
  [
    "master",
    {
      set: ({ audio }, n) => (audio.masterVolume = Math.round(n * 150)),
      format: (n) => `${Math.round(n * 150)}%`,
      positionOf: ({ audio }) => audio.masterVolume / 150,
      effects: ["gain", "inputs"],
    },
  ],
  [
    "filter",
    {
      set: ({ audio }, n) => (audio.filterNorm = n),
      format: (n) => formatHz(AudioEngine.filterHzFromNorm(n)),
      positionOf: ({ audio }) => audio.filterNorm,
      effects: ["filter"],
    },
  ],
  [
    "resonance",
    {
      set: ({ audio }, n) => (audio.filterQ = roundTo(0.7 + n * 11.3, 2)),
      format: (n) => `Q ${fixed(0.7 + n * 11.3, 1)}`,
      positionOf: ({ audio }) => (audio.filterQ - 0.7) / 11.3,
      effects: ["filter"],
    },
  ],
  [
    "bpm",
    {
      set: ({ sequencer }, n) => (sequencer.bpm = Math.round(40 + n * 200)),
      format: (n) => `${Math.round(40 + n * 200)} BPM`,
      positionOf: ({ sequencer }) => (sequencer.bpm - 40) / 200,
      effects: ["inputs"],
    },
  ],
  [
    "decay",
    {
      set: ({ audio }, n) => (audio.decayScale = roundTo(0.3 + n * 1.7, 2)),
      format: (n) => `${fixed(0.3 + n * 1.7, 2)}x`,
      positionOf: ({ audio }) => (audio.decayScale - 0.3) / 1.7,
      effects: [],
    },
  ],
  [
    "clickvol",
    {
      set: ({ audio }, n) => (audio.clickVolume = Math.round(n * 150)),
      format: (n) => `${Math.round(n * 150)}%`,
      positionOf: ({ audio }) => audio.clickVolume / 150,
      effects: [],
    },
  ],
  ["none", { set() {}, format: () => "—", positionOf: null, effects: [] }],
]);

export class KnobMapping {
  // Moves the knob to `norm` (clamped) and sets its target's parameter.
  // Answers the effects that must follow; a target outside the table stores
  // the position only.
  static apply(knob, norm, params) {
    const n = clamp01(norm);
    if (Number.isNaN(n)) {
      return [];
    }
    knob.norm = n;
    const mapping = MAPPINGS.get(knob.target);
    if (!mapping) {
      return [];
    }
    mapping.set(params, n);
    return mapping.effects;
  }

  static format(knob) {
    const mapping = MAPPINGS.get(knob.target);
    return mapping ? mapping.format(clamp01(knob.norm)) : "—";
  }

  // The knob's position for its target's current value, or null to keep it.
  static positionFor(targetId, params) {
    const positionOf = MAPPINGS.get(targetId)?.positionOf;
    if (!positionOf) {
      return null;
    }
    const n = clamp01(positionOf(params));
    return Number.isNaN(n) ? null : n;
  }

  // A physical knob at x takes over once it is close to the knob's position,
  // or has passed over it since its last reported position `last`.
  static reaches(last, x, position) {
    if (Math.abs(x - position) <= PICKUP_THRESHOLD) {
      return true;
    }
    if (typeof last !== "number") {
      return false;
    }
    return (last <= position && x >= position) || (last >= position && x <= position);
  }
}

function clamp01(value) {
  return Math.min(1, Math.max(0, Number(value)));
}

// Halves round up; the small nudge keeps 6.35 (stored as 6.34999…) from rounding down.
function roundTo(value, decimals) {
  const scale = 10 ** decimals;
  return Math.round(value * scale + 1e-9) / scale;
}

function fixed(value, decimals) {
  return roundTo(value, decimals).toFixed(decimals);
}

function formatHz(hz) {
  return hz < 1000 ? `${hz}Hz` : `${fixed(hz / 1000, 1)}kHz`;
}
