// Fixed tables shared by every page module. They are frozen: code that needs a
// changeable pad or knob list takes a copy through cloneDefaultPads/cloneDefaultKnobs.

function deepFreeze(value) {
  if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
    for (const child of Object.values(value)) {
      deepFreeze(child);
    }
    Object.freeze(value);
  }
  return value;
}

export const APP_VERSION = "0.1.5";

// The build rewrites this line for other hosts; keep it a single string literal.
export const VEKKO_SITE_HOST = "vekko.app";
export const VEKKO_SITE_URL = `https://${VEKKO_SITE_HOST}/vekko/`;
export const VEKKO_SUPPORT_URL = `${VEKKO_SITE_URL}#support`;

// Bump a key's suffix whenever the stored form of its value changes.
export const STORAGE_KEYS = deepFreeze({
  LEGACY_PADS: "vekko-pad16-state-v3",
  PROJECT: "vekko-project-v1",
  THEME: "vekko-theme-v1",
  TIMELINE_HEIGHT: "vekko-timeline-height-v1",
  TIMELINE_LABEL_WIDTH: "vekko-timeline-label-width-v1",
  UI_ZOOM: "vekko-ui-zoom-v1",
  WINDOW_SIZE: "vekko-window-size-v1",
  LANG: "vekko-lang-v1",
  CUSTOM_LABELS: "vekko-custom-labels-v1",
  BTN_STYLE: "vekko-btn-style-v1",
  PREF_ORDER: "vekko-pref-order-v1",
  AUTO_VERSION_CHECK: "vekko-auto-version-check-v1",
  RECORD_OFFSET: "vekko-record-offset-ms-v1",
});

// Item order is the order in which applying a kit fills pad1, pad2, ...
export const SOUND_KITS = deepFreeze([
  {
    id: "analog",
    label: "Analog",
    badge: "AN",
    items: [
      { synth: "kick", label: "Bass Drum", color: "#d45b52" },
      { synth: "subKick", label: "Sub Kick", color: "#d45b52" },
      { synth: "snare", label: "Snare Drum", color: "#4d7ea8" },
      { synth: "closedHat", label: "Closed Hat", color: "#499174" },
      { synth: "pedalHat", label: "Pedal Hat", color: "#499174" },
      { synth: "openHat", label: "Open Hat", color: "#499174" },
      { synth: "clap", label: "Clap", color: "#4d7ea8" },
      { synth: "rim", label: "Rimshot", color: "#4d7ea8" },
      { synth: "tomLow", label: "Low Tom", color: "#d68438" },
      { synth: "tomMid", label: "Mid Tom", color: "#d68438" },
      { synth: "tomHigh", label: "High Tom", color: "#d68438" },
      { synth: "cymbal", label: "Crash", color: "#c79a38" },
      { synth: "ride", label: "Ride", color: "#c79a38" },
      { synth: "cowbell", label: "Cowbell", color: "#88669c" },
      { synth: "clave", label: "Clave", color: "#88669c" },
      { synth: "shaker", label: "Shaker", color: "#88669c" },
    ],
  },
  {
    id: "electro",
    label: "Electro",
    badge: "EL",
    items: [
      { synth: "electro:kick", label: "EL Punch Kick", color: "#d45b52" },
      { synth: "electro:snare", label: "EL Tight Snare", color: "#4d7ea8" },
      { synth: "electro:closedHat", label: "EL Closed Hat", color: "#499174" },
      { synth: "electro:openHat", label: "EL Open Hat", color: "#499174" },
      { synth: "electro:clap", label: "EL Crisp Clap", color: "#4d7ea8" },
      { synth: "electro:rim", label: "EL Metal Rim", color: "#4d7ea8" },
      { synth: "electro:tomLow", label: "EL Low Tom", color: "#d68438" },
      { synth: "electro:tomHigh", label: "EL High Tom", color: "#d68438" },
      { synth: "electro:zap", label: "EL Laser Zap", color: "#88669c" },
      { synth: "electro:bass", label: "EL FM Bass", color: "#c79a38" },
      { synth: "electro:bell", label: "EL FM Bell", color: "#c79a38" },
      { synth: "electro:cymbal", label: "EL Crash", color: "#c79a38" },
    ],
  },
  {
    id: "chiptune",
    label: "8-Bit",
    badge: "8B",
    items: [
      { synth: "chiptune:kick", label: "8B Kick", color: "#d45b52" },
      { synth: "chiptune:snare", label: "8B Snare", color: "#4d7ea8" },
      { synth: "chiptune:hat", label: "8B Hat", color: "#499174" },
      { synth: "chiptune:openHat", label: "8B Open Hat", color: "#499174" },
      { synth: "chiptune:tom", label: "8B Tom", color: "#d68438" },
      { synth: "chiptune:laser", label: "8B Laser", color: "#88669c" },
      { synth: "chiptune:coin", label: "8B Coin", color: "#c79a38" },
      { synth: "chiptune:noiseHit", label: "8B Explosion", color: "#c79a38" },
    ],
  },
  {
    id: "lofi",
    label: "Lo-Fi",
    badge: "LF",
    items: [
      { synth: "lofi:kick", label: "LF Dusty Kick", color: "#d45b52" },
      { synth: "lofi:snare", label: "LF Warm Snare", color: "#4d7ea8" },
      { synth: "lofi:closedHat", label: "LF Soft Hat", color: "#499174" },
      { synth: "lofi:openHat", label: "LF Open Hat", color: "#499174" },
      { synth: "lofi:rim", label: "LF Wood Rim", color: "#4d7ea8" },
      { synth: "lofi:shaker", label: "LF Shaker", color: "#88669c" },
      { synth: "lofi:tomLow", label: "LF Muted Tom", color: "#d68438" },
      { synth: "lofi:chord", label: "LF Rhodes Stab", color: "#c79a38" },
      { synth: "lofi:bass", label: "LF Sub Bass", color: "#d45b52" },
      { synth: "lofi:vinylPop", label: "LF Vinyl Pop", color: "#88669c" },
    ],
  },
  {
    id: "acoustic",
    label: "Acoustic",
    badge: "AC",
    items: [
      { synth: "acoustic:kick", label: "AC Tight Kick", color: "#d45b52" },
      { synth: "acoustic:snare", label: "AC Snappy Snare", color: "#4d7ea8" },
      { synth: "acoustic:closedHat", label: "AC Closed Hat", color: "#499174" },
      { synth: "acoustic:openHat", label: "AC Open Hat", color: "#499174" },
      { synth: "acoustic:tomLow", label: "AC Floor Tom", color: "#d68438" },
      { synth: "acoustic:tomMid", label: "AC Mid Tom", color: "#d68438" },
      { synth: "acoustic:tomHigh", label: "AC Rack Tom", color: "#d68438" },
      { synth: "acoustic:crash", label: "AC Crash", color: "#c79a38" },
      { synth: "acoustic:ride", label: "AC Ride", color: "#c79a38" },
      { synth: "acoustic:rideBell", label: "AC Ride Bell", color: "#c79a38" },
    ],
  },
  {
    id: "hardrock",
    label: "Hard Rock",
    badge: "HR",
    items: [
      { synth: "hardrock:kick", label: "HR Double Kick", color: "#d45b52" },
      { synth: "hardrock:snare", label: "HR Power Snare", color: "#4d7ea8" },
      { synth: "hardrock:closedHat", label: "HR Heavy Hat", color: "#499174" },
      { synth: "hardrock:openHat", label: "HR Sizzle Hat", color: "#499174" },
      { synth: "hardrock:tomLow", label: "HR Heavy Floor", color: "#d68438" },
      { synth: "hardrock:tomMid", label: "HR Power Tom", color: "#d68438" },
      { synth: "hardrock:tomHigh", label: "HR High Tom", color: "#d68438" },
      { synth: "hardrock:crash", label: "HR Big Crash", color: "#c79a38" },
      { synth: "hardrock:china", label: "HR China Cymbal", color: "#c79a38" },
      { synth: "hardrock:powerChord", label: "HR Power Chord", color: "#88669c" },
    ],
  },
  {
    id: "percussion",
    label: "Percussion",
    badge: "PC",
    items: [
      { synth: "perc:congaLow", label: "Conga Low", color: "#d68438" },
      { synth: "perc:congaMid", label: "Conga Mid", color: "#d68438" },
      { synth: "perc:congaHigh", label: "Conga High", color: "#d68438" },
      { synth: "perc:bongoLow", label: "Bongo Low", color: "#d68438" },
      { synth: "perc:bongoHigh", label: "Bongo High", color: "#d68438" },
      { synth: "perc:agogoLow", label: "Agogo Low", color: "#88669c" },
      { synth: "perc:agogoHigh", label: "Agogo High", color: "#88669c" },
      { synth: "perc:woodblock", label: "Woodblock", color: "#88669c" },
      { synth: "perc:tambourine", label: "Tambourine", color: "#499174" },
    ],
  },
  {
    id: "industrial",
    label: "Industrial",
    badge: "IN",
    items: [
      { synth: "ind:kick", label: "IND Crunch Kick", color: "#d45b52" },
      { synth: "ind:snare", label: "IND Metal Snare", color: "#4d7ea8" },
      { synth: "ind:clang", label: "IND Anvil Clang", color: "#c79a38" },
      { synth: "ind:pipe", label: "IND Steel Pipe", color: "#c79a38" },
      { synth: "ind:subDrop", label: "IND Sub Drop", color: "#d45b52" },
      { synth: "ind:noiseBurst", label: "IND White Burst", color: "#499174" },
      { synth: "ind:glitch", label: "IND Glitch Click", color: "#88669c" },
      { synth: "ind:riser", label: "IND Short Sweep", color: "#88669c" },
    ],
  },
  {
    id: "synthstab",
    label: "Synth Stab",
    badge: "SY",
    items: [
      { synth: "stab:bassC", label: "Bass C2", color: "#d45b52" },
      { synth: "stab:bassF", label: "Bass F2", color: "#d45b52" },
      { synth: "stab:bassG", label: "Bass G2", color: "#d45b52" },
      { synth: "stab:bassA", label: "Bass A2", color: "#d45b52" },
      { synth: "stab:cm", label: "Chord Cm7", color: "#c79a38" },
      { synth: "stab:fm", label: "Chord Fm7", color: "#c79a38" },
      { synth: "stab:g7", label: "Chord G7", color: "#c79a38" },
      { synth: "stab:abmaj", label: "Chord AbMaj7", color: "#c79a38" },
    ],
  },
]);

export const SOUND_DEFS = Object.freeze(SOUND_KITS.flatMap((kit) => kit.items));

// Display order: a four-column grid filled from the top row, so pad1 (note 36)
// sits bottom left. Everything else finds pads by id or note, never by index.
export const DEFAULT_PADS = deepFreeze([
  { id: "pad13", label: "Crash", note: 48, color: "#c79a38", synth: "cymbal" },
  { id: "pad14", label: "Ride", note: 49, color: "#c79a38", synth: "ride" },
  { id: "pad15", label: "Cowbell", note: 50, color: "#88669c", synth: "cowbell" },
  { id: "pad16", label: "Shaker", note: 51, color: "#88669c", synth: "shaker" },
  { id: "pad9", label: "Low Tom", note: 44, color: "#d68438", synth: "tomLow" },
  { id: "pad10", label: "Mid Tom", note: 45, color: "#d68438", synth: "tomMid" },
  { id: "pad11", label: "High Tom", note: 46, color: "#d68438", synth: "tomHigh" },
  { id: "pad12", label: "Open Hat", note: 47, color: "#499174", synth: "openHat" },
  { id: "pad5", label: "Clap", note: 40, color: "#4d7ea8", synth: "clap" },
  { id: "pad6", label: "Rimshot", note: 41, color: "#4d7ea8", synth: "rim" },
  { id: "pad7", label: "Pedal Hat", note: 42, color: "#499174", synth: "pedalHat" },
  { id: "pad8", label: "Clave", note: 43, color: "#88669c", synth: "clave" },
  { id: "pad1", label: "Bass Drum", note: 36, color: "#d45b52", synth: "kick" },
  { id: "pad2", label: "Snare Drum", note: 37, color: "#4d7ea8", synth: "snare" },
  { id: "pad3", label: "Closed Hat", note: 38, color: "#499174", synth: "closedHat" },
  { id: "pad4", label: "Sub Kick", note: 39, color: "#d45b52", synth: "subKick" },
]);

export const KNOB_TARGETS = deepFreeze([
  { id: "master", label: "Master" },
  { id: "filter", label: "Filter" },
  { id: "resonance", label: "Resonance" },
  { id: "bpm", label: "BPM" },
  { id: "decay", label: "Decay" },
  { id: "clickvol", label: "Click Vol" },
  { id: "none", label: "なし" },
]);

// Each norm is its parameter's default mapped into 0..1, kept as the expression
// so it stays in step with the knob mapping's ranges.
export const DEFAULT_KNOBS = deepFreeze([
  { id: "knob1", target: "master", cc: 3, norm: 85 / 150 },
  { id: "knob2", target: "filter", cc: 9, norm: 1.0 },
  { id: "knob3", target: "resonance", cc: 12, norm: (0.8 - 0.7) / 11.3 },
  { id: "knob4", target: "bpm", cc: 13, norm: (100 - 40) / 200 },
  { id: "knob5", target: "decay", cc: 14, norm: (1.0 - 0.3) / 1.7 },
  { id: "knob6", target: "clickvol", cc: 15, norm: 100 / 150 },
]);

// Web Audio renders in blocks of this many frames.
export const RENDER_QUANTUM_FRAMES = 128;

// Levels and times every voice layer shares, live and in the export: the level
// a layer decays to (exponential ramps cannot reach 0), and a choked hat's fall.
export const VOICE_ENVELOPE = deepFreeze({
  floor: 0.001,
  chokeFloor: 0.0001,
  chokeTimeConstant: 0.004,
});

// div: grid steps per beat (quarter note).
export const QUANTIZE_GRIDS = deepFreeze([
  { id: "1/4", label: "1/4", div: 1 },
  { id: "1/8", label: "1/8", div: 2 },
  { id: "1/8T", label: "1/8T", div: 3 },
  { id: "1/16", label: "1/16", div: 4 },
  { id: "1/16T", label: "1/16T", div: 6 },
  { id: "1/32", label: "1/32", div: 8 },
]);

export function cloneDefaultPads() {
  return DEFAULT_PADS.map((pad) => ({ ...pad }));
}

export function cloneDefaultKnobs() {
  return DEFAULT_KNOBS.map((knob) => ({ ...knob }));
}
