// Synthesised drum voices (91 recipes of oscillator and filtered-noise layers),
// the live master chain with its meters and metronome click, and the offline
// render of one loop pass into 16-bit stereo WAV bytes (its layers mixed by
// LoopMixer).
import { RENDER_QUANTUM_FRAMES as QUANTUM_FRAMES, VOICE_ENVELOPE } from "./constants.js";
import { AudioClock } from "./audio-clock.js";
import { LoopMixer } from "./loop-mixer.js";
import { WavFile } from "./wav-file.js";

const EXPORT_SAMPLE_RATE = 44100; // Hz
const EXPORT_CHANNELS = 2;
const NOISE_SECONDS = 0.8;
const PITCH_RAMP_SHARE = 0.65; // of the scaled duration
const STOP_MARGIN = 0.02; // s after the level ramp ends
const MIN_OSC_HZ = 20;
const GLIDE_TIME_CONSTANT = 0.015; // s
const CHOKE_STOP_DELAY = 0.03; // s
const HAT_GROUP = "hat";
// What keeps the output from ever being silent: -140 dBFS, below any converter.
const OUTPUT_FLOOR = 1e-7;
const {
  floor: ENVELOPE_FLOOR,
  chokeFloor: CHOKE_FLOOR,
  chokeTimeConstant: CHOKE_TIME_CONSTANT,
} = VOICE_ENVELOPE;
// The export renders its engine-made layers side by side, one per channel.
const STEM_CHANNELS = 32;

// Hi-hat roles: every hat cuts the ringing open hat; open hats then ring themselves.
const CHOKES = "chokes";
const RINGS = "rings";

function osc(wave, fromHz, toHz, duration, level, offset = 0) {
  return Object.freeze({ kind: "osc", wave, fromHz, toHz, duration, level, offset });
}

function noise(filter, hz, duration, level, offset = 0) {
  return Object.freeze({ kind: "noise", filter, hz, duration, level, offset });
}

// A chord is a plain stack of identical oscillator layers at different pitches.
function stack(wave, pitches, endRatio, duration, level) {
  return pitches.map((hz) => osc(wave, hz, hz * endRatio, duration, level));
}

const CM7 = [261.6, 311.1, 392.0, 466.2];

// Voice id → { layers, hat }. Layers start in row order; ids are matched whole
// and case-sensitively (a Map, so "toString" and friends name nothing).
const RECIPE_ROWS = [
  // analog (bare ids)
  ["kick", [osc("sine", 145, 34, 0.36, 1.0)]],
  ["subKick", [osc("sine", 95, 32, 0.72, 0.95)]],
  ["snare", [noise("highpass", 950, 0.18, 0.8), osc("triangle", 185, 110, 0.1, 0.5)]],
  ["closedHat", [noise("highpass", 6800, 0.06, 0.55)], CHOKES],
  [
    "pedalHat",
    [noise("highpass", 5200, 0.11, 0.45), osc("triangle", 320, 180, 0.04, 0.25)],
    CHOKES,
  ],
  ["openHat", [noise("highpass", 6200, 0.28, 0.55)], RINGS],
  ["clap", [noise("bandpass", 1400, 0.16, 0.85)]],
  ["rim", [osc("triangle", 460, 260, 0.05, 0.65)]],
  ["tomLow", [osc("sine", 115, 58, 0.25, 0.85)]],
  ["tomMid", [osc("sine", 165, 85, 0.22, 0.85)]],
  ["tomHigh", [osc("sine", 230, 120, 0.19, 0.85)]],
  ["cymbal", [noise("highpass", 4500, 0.55, 0.55)]],
  ["ride", [noise("bandpass", 5200, 0.42, 0.5)]],
  ["cowbell", [osc("square", 540, 540, 0.14, 0.25), osc("square", 800, 800, 0.14, 0.25)]],
  ["clave", [osc("sine", 2520, 2450, 0.045, 0.55)]],
  ["shaker", [noise("bandpass", 4800, 0.085, 0.45)]],

  // electro
  ["electro:kick", [osc("sine", 210, 44, 0.28, 1.0), osc("triangle", 110, 48, 0.12, 0.45)]],
  ["electro:snare", [noise("bandpass", 1800, 0.15, 0.85), osc("triangle", 240, 130, 0.08, 0.55)]],
  ["electro:closedHat", [noise("highpass", 8200, 0.045, 0.55)], CHOKES],
  ["electro:openHat", [noise("highpass", 7600, 0.26, 0.55)], RINGS],
  ["electro:clap", [noise("bandpass", 2100, 0.14, 0.9), noise("bandpass", 2100, 0.12, 0.6, 0.015)]],
  ["electro:rim", [osc("square", 720, 380, 0.035, 0.35)]],
  ["electro:tomLow", [osc("triangle", 150, 62, 0.22, 0.85)]],
  ["electro:tomHigh", [osc("triangle", 290, 125, 0.18, 0.85)]],
  ["electro:zap", [osc("sawtooth", 1400, 120, 0.16, 0.35)]],
  ["electro:bass", [osc("sawtooth", 110, 55, 0.28, 0.4)]],
  ["electro:bell", [osc("sine", 880, 880, 0.32, 0.5), osc("triangle", 1320, 1320, 0.22, 0.3)]],
  ["electro:cymbal", [noise("highpass", 5800, 0.52, 0.55)]],

  // chiptune
  ["chiptune:kick", [osc("square", 180, 42, 0.16, 0.5)]],
  ["chiptune:snare", [noise("bandpass", 2200, 0.12, 0.7), osc("square", 330, 140, 0.07, 0.35)]],
  ["chiptune:hat", [noise("highpass", 5400, 0.04, 0.5)], CHOKES],
  ["chiptune:openHat", [noise("highpass", 4800, 0.22, 0.5)], RINGS],
  ["chiptune:tom", [osc("square", 260, 95, 0.15, 0.45)]],
  ["chiptune:laser", [osc("square", 1200, 260, 0.14, 0.32)]],
  [
    "chiptune:coin",
    [osc("square", 988, 988, 0.07, 0.28), osc("square", 1319, 1319, 0.18, 0.28, 0.065)],
  ],
  ["chiptune:noiseHit", [noise("lowpass", 900, 0.35, 0.85)]],

  // lofi
  ["lofi:kick", [osc("sine", 118, 40, 0.28, 0.95)]],
  ["lofi:snare", [noise("lowpass", 1400, 0.16, 0.55), osc("sine", 165, 105, 0.11, 0.5)]],
  ["lofi:closedHat", [noise("bandpass", 3600, 0.055, 0.42)], CHOKES],
  ["lofi:openHat", [noise("bandpass", 3400, 0.24, 0.42)], RINGS],
  ["lofi:rim", [osc("sine", 380, 220, 0.045, 0.6)]],
  ["lofi:shaker", [noise("bandpass", 2800, 0.09, 0.35)]],
  ["lofi:tomLow", [osc("sine", 98, 55, 0.22, 0.8)]],
  ["lofi:chord", stack("triangle", CM7, 1, 0.42, 0.18)],
  ["lofi:bass", [osc("sine", 65.4, 64, 0.45, 0.8)]],
  ["lofi:vinylPop", [noise("highpass", 2400, 0.02, 0.35)]],

  // acoustic
  ["acoustic:kick", [osc("sine", 130, 48, 0.22, 0.95), noise("bandpass", 2200, 0.025, 0.45)]],
  ["acoustic:snare", [noise("highpass", 2400, 0.16, 0.78), osc("triangle", 210, 135, 0.09, 0.6)]],
  ["acoustic:closedHat", [noise("highpass", 7200, 0.05, 0.5)], CHOKES],
  ["acoustic:openHat", [noise("highpass", 6400, 0.32, 0.52)], RINGS],
  ["acoustic:tomLow", [osc("sine", 105, 68, 0.26, 0.85)]],
  ["acoustic:tomMid", [osc("sine", 148, 96, 0.22, 0.85)]],
  ["acoustic:tomHigh", [osc("sine", 215, 138, 0.19, 0.85)]],
  ["acoustic:crash", [noise("highpass", 4200, 0.65, 0.55)]],
  ["acoustic:ride", [noise("bandpass", 5600, 0.48, 0.48)]],
  [
    "acoustic:rideBell",
    [osc("triangle", 1520, 1500, 0.28, 0.35), noise("highpass", 7500, 0.18, 0.35)],
  ],

  // hardrock
  [
    "hardrock:kick",
    [
      osc("sine", 165, 45, 0.24, 1.0),
      osc("triangle", 2800, 900, 0.02, 0.45),
      noise("bandpass", 3200, 0.03, 0.65),
    ],
  ],
  ["hardrock:snare", [osc("triangle", 225, 120, 0.14, 0.75), noise("highpass", 1300, 0.26, 0.9)]],
  ["hardrock:closedHat", [noise("highpass", 5800, 0.075, 0.6)], CHOKES],
  ["hardrock:openHat", [noise("highpass", 5200, 0.42, 0.62)], RINGS],
  ["hardrock:tomLow", [osc("sine", 95, 52, 0.34, 0.95), noise("bandpass", 1400, 0.06, 0.35)]],
  ["hardrock:tomMid", [osc("sine", 140, 78, 0.28, 0.9), noise("bandpass", 1800, 0.05, 0.3)]],
  ["hardrock:tomHigh", [osc("sine", 195, 112, 0.24, 0.88), noise("bandpass", 2200, 0.04, 0.28)]],
  ["hardrock:crash", [noise("highpass", 3800, 0.78, 0.68)]],
  ["hardrock:china", [noise("bandpass", 2900, 0.62, 0.78)]],
  ["hardrock:powerChord", stack("sawtooth", [82.4, 123.5, 164.8], 0.995, 0.38, 0.22)],

  // percussion
  ["perc:congaLow", [osc("sine", 195, 138, 0.22, 0.85)]],
  ["perc:congaMid", [osc("sine", 265, 192, 0.19, 0.82)]],
  ["perc:congaHigh", [osc("sine", 360, 265, 0.16, 0.8)]],
  ["perc:bongoLow", [osc("sine", 310, 225, 0.12, 0.75)]],
  ["perc:bongoHigh", [osc("sine", 465, 345, 0.1, 0.75)]],
  ["perc:agogoLow", [osc("triangle", 680, 670, 0.16, 0.55)]],
  ["perc:agogoHigh", [osc("triangle", 990, 980, 0.14, 0.55)]],
  ["perc:woodblock", [osc("sine", 1180, 1140, 0.055, 0.65)]],
  [
    "perc:tambourine",
    [noise("highpass", 7800, 0.13, 0.55), noise("highpass", 9200, 0.09, 0.4, 0.02)],
  ],

  // industrial
  ["ind:kick", [osc("sawtooth", 180, 36, 0.32, 0.55), osc("sine", 150, 34, 0.32, 0.85)]],
  ["ind:snare", [noise("bandpass", 1600, 0.2, 0.9), osc("sawtooth", 410, 170, 0.12, 0.45)]],
  ["ind:clang", [osc("square", 630, 610, 0.35, 0.25), osc("square", 917, 895, 0.35, 0.25)]],
  ["ind:pipe", [osc("triangle", 440, 435, 0.28, 0.45), osc("sine", 1120, 1105, 0.24, 0.35)]],
  ["ind:subDrop", [osc("sine", 120, 26, 0.65, 0.95)]],
  ["ind:noiseBurst", [noise("highpass", 1200, 0.22, 0.85)]],
  ["ind:glitch", [osc("square", 3200, 420, 0.03, 0.4)]],
  ["ind:riser", [osc("sawtooth", 180, 1450, 0.25, 0.28)]],

  // synthstab
  ["stab:bassC", [osc("sawtooth", 65.4, 65.0, 0.36, 0.42)]],
  ["stab:bassF", [osc("sawtooth", 87.3, 86.8, 0.36, 0.42)]],
  ["stab:bassG", [osc("sawtooth", 98.0, 97.5, 0.36, 0.42)]],
  ["stab:bassA", [osc("sawtooth", 110.0, 109.5, 0.36, 0.42)]],
  ["stab:cm", stack("sawtooth", CM7, 1, 0.32, 0.14)],
  ["stab:fm", stack("sawtooth", [174.6, 207.7, 261.6, 311.1], 1, 0.32, 0.14)],
  ["stab:g7", stack("sawtooth", [196.0, 246.9, 293.7, 349.2], 1, 0.32, 0.14)],
  ["stab:abmaj", stack("sawtooth", [207.7, 261.6, 311.1, 392.0], 1, 0.32, 0.14)],
];

const VOICE_RECIPES = new Map(
  RECIPE_ROWS.map(([id, layers, hat = null]) => [
    id,
    Object.freeze({ layers: Object.freeze(layers), hat }),
  ]),
);

const METRONOME = {
  downbeat: { hz: 1100, level: 0.32 },
  beat: { hz: 760, level: 0.2 },
};

// White noise in [-1, 1), drawn in order from Math.random.
function fillNoiseSamples(data) {
  for (let i = 0; i < data.length; i++) {
    data[i] = Math.random() * 2 - 1;
  }
  return data;
}

// The oscillator types' waves as Web Audio defines them (sine terms only), made
// once a session and shared by every export's stem context: a new context
// builds a type's tables on its first oscillator (17 ms each in WebKitGTK).
// They sound as the types do (within -130 dB); null where none can be made.
const SHARED_WAVE_TERMS = 2048;
const sharedWaves = new Map();

function sharedWave(type, rate) {
  if (!sharedWaves.has(type)) {
    let wave = null;
    try {
      const real = new Float32Array(SHARED_WAVE_TERMS);
      const imag = real.map((_, k) => (k > 0 ? builtInTerm(type, k) : 0));
      wave = new OfflineAudioContext(1, 1, rate).createPeriodicWave(real, imag);
    } catch {
      // Made per context from the type instead.
    }
    sharedWaves.set(type, wave);
  }
  return sharedWaves.get(type);
}

function builtInTerm(type, k) {
  const pk = Math.PI * k;
  switch (type) {
    case "sine":
      return k === 1 ? 1 : 0;
    case "square":
      return (2 / pk) * (1 - (-1) ** k);
    case "sawtooth":
      return ((-1) ** (k + 1) * 2) / pk;
    default:
      return (8 * Math.sin(pk / 2)) / (pk * pk);
  }
}

// The time a stem starts at in its own context: `lead` frames before its first
// frame. Within the rounding of time × rate, on the same side of whole frames as
// the layer's own time: a lead of 0 must not land a hair after the frame (the
// oscillator would sound a frame late), a lead a hair below 1 not on the frame
// before.
function stemTime({ start, lead }, rate) {
  let time = (start - Math.min(lead, 1 - 1e-9)) / rate;
  while (time * rate > start) {
    time -= time * Number.EPSILON;
  }
  return time;
}

// The page's one sound engine. Builds its audio context lazily and never closes
// it; callers keep the five sound parameters in range. Voice primitives are
// class-level and take the context, so live playing and the export share a path.
export class AudioEngine {
  // Read-only table: voice id → { layers, hat: "chokes" | "rings" | null }.
  static VOICE_RECIPES = VOICE_RECIPES;

  constructor(options = {}) {
    this.onReady = options?.onReady ?? null;
    this.ctx = null;
    this.noiseBuffer = null;
    this.masterGainNode = null;
    this.masterFilterNode = null;
    this.meterFilterNode = null;
    this.meterGainNode = null;
    this.analyserNode = null;
    this.analyserData = null;
    this.freqData = null;
    this.masterVolume = 85;
    this.filterNorm = 1.0;
    this.filterQ = 0.8;
    this.decayScale = 1.0;
    this.clickVolume = 100;
    this.realtimeChokeMap = new Map();
    this.meterChokeMap = new Map();
    this.clock = new AudioClock();
  }

  // 200 Hz at 0 to 20000 Hz at 1: one decade per half of the range.
  static filterHzFromNorm(norm) {
    const n = Math.min(1, Math.max(0, norm));
    return Math.round(200 * 100 ** n);
  }

  // A velocity that is not a number (a hand-edited project) plays as 100, like a
  // missing one, instead of handing NaN to the audio graph, which would throw.
  static gainFromVel(vel) {
    const v = Number(vel);
    const level = Number.isNaN(v) ? 100 / 127 : v / 127;
    return Math.min(1, Math.max(0.15, level));
  }

  static createNoiseBuffer(ctx) {
    const frames = Math.floor(ctx.sampleRate * NOISE_SECONDS);
    const buffer = ctx.createBuffer(1, frames, ctx.sampleRate);
    fillNoiseSamples(buffer.getChannelData(0));
    return buffer;
  }

  ensureAudio() {
    if (!this.ctx) {
      this._buildContext();
    }
    if (this.ctx.state === "suspended") {
      // A refused resume is asked again by the next call.
      this.ctx.resume().catch(() => {});
    }
    return this.ctx;
  }

  // The context's time, noted so that hitTime can read between its steps.
  now() {
    const time = this.ensureAudio().currentTime;
    this.clock.observe(time, performance.now());
    return time;
  }

  // Where on the context's clock a hit played `ageS` ago falls: the clock
  // read between its steps, so a hit lands where it was played rather than up
  // to a server period early.
  hitTime(ageS = 0) {
    this.now();
    return this.clock.at(performance.now() - ageS * 1000);
  }

  // Builds the context, then plays the given voices into a node that reaches no
  // output: a session's first voice pays for compiling the voice code (30–45 ms
  // in the web view), which must not fall on the musician's first hit.
  warmUp(synthNames = []) {
    const ctx = this.ensureAudio();
    const silent = ctx.createGain();
    for (const name of new Set(synthNames)) {
      AudioEngine.triggerSynthOn(ctx, silent, this.noiseBuffer, name, 100, null, this.decayScale);
    }
  }

  // The master chain: filter, then level, to the output and to the meters. A
  // second chain like it reaches the meters only, for the voices the shell
  // sounds itself (see meterSynth).
  _buildContext() {
    const Ctor = globalThis.AudioContext ?? globalThis.webkitAudioContext;
    const ctx = new Ctor();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 256;
    analyser.smoothingTimeConstant = 0.65;
    const [filter, gain] = this._masterChain(ctx);
    gain.connect(ctx.destination);
    gain.connect(analyser);
    const [meterFilter, meterGain] = this._masterChain(ctx);
    meterGain.connect(analyser);

    this.ctx = ctx;
    this.masterFilterNode = filter;
    this.masterGainNode = gain;
    this.meterFilterNode = meterFilter;
    this.meterGainNode = meterGain;
    this.analyserNode = analyser;
    this.analyserData = new Uint8Array(analyser.frequencyBinCount);
    this.freqData = new Uint8Array(analyser.frequencyBinCount);
    this.noiseBuffer = AudioEngine.createNoiseBuffer(ctx);
    // The web view hands a silent output to its sink as gaps, which the sink
    // drops: its queue runs dry in every pause and refills at the next sound,
    // so the clock leaps by the queue's depth and a hit's delay swings with
    // it. A constant far below hearing keeps the queue and the clock steady.
    const floor = ctx.createConstantSource();
    floor.offset.value = OUTPUT_FLOOR;
    floor.connect(ctx.destination);
    floor.start();
    this.onReady?.();
  }

  _masterChain(ctx) {
    const now = ctx.currentTime;
    const filter = ctx.createBiquadFilter();
    filter.type = "lowpass";
    filter.frequency.setValueAtTime(AudioEngine.filterHzFromNorm(this.filterNorm), now);
    filter.Q.setValueAtTime(this.filterQ, now);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(this.masterVolume / 100, now);
    filter.connect(gain);
    return [filter, gain];
  }

  applyMasterGain() {
    if (!this.ctx) {
      return;
    }
    const now = this.ctx.currentTime;
    for (const node of [this.masterGainNode, this.meterGainNode]) {
      node.gain.setTargetAtTime(this.masterVolume / 100, now, GLIDE_TIME_CONSTANT);
    }
  }

  applyMasterFilter() {
    if (!this.ctx) {
      return;
    }
    const now = this.ctx.currentTime;
    const hz = AudioEngine.filterHzFromNorm(this.filterNorm);
    for (const node of [this.masterFilterNode, this.meterFilterNode]) {
      node.frequency.setTargetAtTime(hz, now, GLIDE_TIME_CONSTANT);
      node.Q.setTargetAtTime(this.filterQ, now, GLIDE_TIME_CONSTANT);
    }
  }

  // Only the first 128 samples of the 256-sample window are read.
  getPeakLevel() {
    if (!this.analyserNode) {
      return 0;
    }
    const data = this.analyserData;
    this.analyserNode.getByteTimeDomainData(data);
    let peak = 0;
    for (let i = 0; i < data.length; i++) {
      const level = Math.abs(data[i] - 128) / 128;
      if (level > peak) {
        peak = level;
      }
    }
    return peak;
  }

  // Bands widen with frequency (exponent 1.7); bin 0 and bins above 96 are skipped.
  getSpectrumBands(bandCount = 12) {
    const bands = Array.from({ length: bandCount }, () => 0);
    if (!this.analyserNode) {
      return bands;
    }
    const data = this.freqData;
    this.analyserNode.getByteFrequencyData(data);
    const n = bands.length;
    const maxBin = Math.min(data.length - 1, 96);
    for (let i = 0; i < n; i++) {
      const startFrac = (i / n) ** 1.7;
      const endFrac = ((i + 1) / n) ** 1.7;
      const lo = Math.max(1, Math.floor(1 + startFrac * (maxBin - 1)));
      const hi = Math.max(lo, Math.floor(1 + endFrac * (maxBin - 1)));
      let top = 0;
      for (let bin = lo; bin <= hi; bin++) {
        top = Math.max(top, data[bin]);
      }
      bands[i] = top / 255;
    }
    return bands;
  }

  // Clicks bypass the master filter and ignore velocity and decay scale.
  scheduleMetronomeClick(time, isDownbeat) {
    const ctx = this.ensureAudio();
    const t = time ?? ctx.currentTime;
    const click = isDownbeat ? METRONOME.downbeat : METRONOME.beat;
    const level = Math.max(CHOKE_FLOOR, (click.level * this.clickVolume) / 100);
    const oscNode = ctx.createOscillator();
    oscNode.type = "triangle";
    oscNode.frequency.value = click.hz;
    oscNode.frequency.setValueAtTime(click.hz, t);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(level, t);
    gain.gain.exponentialRampToValueAtTime(CHOKE_FLOOR, t + 0.045);
    oscNode.connect(gain);
    gain.connect(this.masterGainNode ?? ctx.destination);
    oscNode.start(t);
    oscNode.stop(t + 0.05);
  }

  triggerSynth(synthName, vel = 100, time = null) {
    const ctx = this.ensureAudio();
    AudioEngine.triggerSynthOn(
      ctx,
      this.masterFilterNode,
      this.noiseBuffer,
      synthName,
      vel,
      time,
      this.decayScale,
      this.realtimeChokeMap,
    );
  }

  // A voice the shell already sounded: the meters show it, nothing plays it.
  // A hat still cuts the open hat this engine lets ring (the loop's, a click's).
  meterSynth(synthName, vel = 100) {
    const ctx = this.ensureAudio();
    if (VOICE_RECIPES.get(synthName)?.hat) {
      AudioEngine.chokeVoice(this.realtimeChokeMap, HAT_GROUP, ctx.currentTime);
    }
    AudioEngine.triggerSynthOn(
      ctx,
      this.meterFilterNode,
      this.noiseBuffer,
      synthName,
      vel,
      null,
      this.decayScale,
      this.meterChokeMap,
    );
  }

  static triggerSynthOn(
    ctx,
    dest,
    nBuf,
    synthName,
    vel = 100,
    time = null,
    dScale = 1.0,
    chokeMap = null,
  ) {
    const now = time ?? ctx.currentTime;
    const recipe = VOICE_RECIPES.get(synthName);
    if (!recipe) {
      return;
    }
    const velocity = vel ?? 100;
    if (recipe.hat) {
      AudioEngine.chokeVoice(chokeMap, HAT_GROUP, now);
    }
    let ringing = null;
    for (const layer of recipe.layers) {
      const start = now + layer.offset;
      if (layer.kind === "osc") {
        AudioEngine.playOscOn(
          ctx,
          dest,
          layer.fromHz,
          layer.toHz,
          layer.duration,
          layer.wave,
          velocity,
          layer.level,
          start,
          dScale,
        );
      } else {
        ringing = AudioEngine.playNoiseOn(
          ctx,
          dest,
          nBuf,
          layer.hz,
          layer.filter,
          layer.duration,
          velocity,
          layer.level,
          start,
          dScale,
        );
      }
    }
    if (recipe.hat === RINGS && chokeMap) {
      chokeMap.set(HAT_GROUP, ringing);
    }
  }

  static playOscOn(
    ctx,
    dest,
    startHz,
    endHz,
    duration,
    type = "sine",
    vel = 100,
    vol = 1.0,
    time = null,
    dScale = 1.0,
  ) {
    const now = time ?? ctx.currentTime;
    const dur = duration * dScale;
    const oscNode = AudioEngine._sweep(ctx, type, startHz, endHz, now, dur);
    const gain = AudioEngine._envelope(ctx, AudioEngine.gainFromVel(vel) * vol, now, dur);
    oscNode.connect(gain);
    gain.connect(dest);
    oscNode.start(now);
    oscNode.stop(now + dur + STOP_MARGIN);
  }

  // An oscillator layer's pitch: from startHz at `now`, exponentially to endHz
  // (20 Hz at least) at 65 % of the scaled duration.
  static _sweep(ctx, type, startHz, endHz, now, dur, periodicWave = null) {
    // A shared wave (see sharedWave) spares a new context building the type's tables.
    const oscNode = periodicWave
      ? new OscillatorNode(ctx, { periodicWave })
      : ctx.createOscillator();
    if (!periodicWave) {
      oscNode.type = type;
    }
    // Chromium plays the node's own value, not the event at its start, for the
    // first ~0.5 ms of an oscillator that starts inside a render block.
    oscNode.frequency.value = startHz;
    oscNode.frequency.setValueAtTime(startHz, now);
    oscNode.frequency.exponentialRampToValueAtTime(
      Math.max(MIN_OSC_HZ, endHz),
      now + PITCH_RAMP_SHARE * dur,
    );
    return oscNode;
  }

  static playNoiseOn(
    ctx,
    dest,
    nBuf,
    freq,
    filterType,
    duration,
    vel = 100,
    vol = 0.7,
    time = null,
    dScale = 1.0,
  ) {
    const now = time ?? ctx.currentTime;
    const dur = duration * dScale;
    const src = ctx.createBufferSource();
    src.buffer = nBuf;
    const filter = ctx.createBiquadFilter();
    filter.type = filterType;
    filter.frequency.setValueAtTime(freq, now);
    const gain = AudioEngine._envelope(ctx, AudioEngine.gainFromVel(vel) * vol, now, dur);
    src.connect(filter);
    filter.connect(gain);
    gain.connect(dest);
    const stopTime = now + dur + STOP_MARGIN;
    src.start(now);
    src.stop(stopTime);
    return { src, gain, stopTime };
  }

  static _envelope(ctx, level, now, dur) {
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(level, now);
    gain.gain.exponentialRampToValueAtTime(ENVELOPE_FLOOR, now + dur);
    return gain;
  }

  static chokeVoice(chokeMap, group, time) {
    const voice = chokeMap?.get(group);
    if (!voice) {
      return;
    }
    chokeMap.delete(group);
    if (time >= voice.stopTime) {
      return;
    }
    const param = voice.gain.gain;
    // Hold the level the decay has reached at the choke time; a plain cancel
    // would throw the hat back to its start level until then.
    if (typeof param.cancelAndHoldAtTime === "function") {
      param.cancelAndHoldAtTime(time);
    } else {
      param.cancelScheduledValues(time);
    }
    param.setTargetAtTime(CHOKE_FLOOR, time, CHOKE_TIME_CONSTANT);
    try {
      voice.src.stop(time + CHOKE_STOP_DELAY);
    } catch {
      // Already stopped or never started: the entry goes all the same.
    }
  }

  // One pass of the loop as the live voices would play it, computed layer by
  // layer: plan each hit's layers, have the engine make the oscillators only it
  // can, mix every layer with its level (LoopMixer), then the master filter and
  // level. Both channels carry the one mix.
  // `onProgress(fraction)`, optional, hears the share rendered so far, last 1.
  async renderLoopToWavBytes({ bpm, bars, pads, recordedEvents, onProgress }) {
    const secondsPerBeat = 60 / bpm;
    const loopSeconds = bars * 4 * secondsPerBeat;
    const frames = AudioEngine._loopFrameCount(bpm, bars);
    const rate = EXPORT_SAMPLE_RATE;
    const report = typeof onProgress === "function" ? onProgress : null;
    // Drawn first, as a context's noise buffer is when the live engine builds it.
    const noiseSamples = fillNoiseSamples(new Float32Array(Math.floor(rate * NOISE_SECONDS)));
    const hits = AudioEngine._loopHits(pads, recordedEvents, secondsPerBeat, loopSeconds);
    const plans = AudioEngine._planLayers(hits, this.decayScale, rate);
    // The engine renders its oscillators on its own thread while this one mixes.
    const stemsRendered = AudioEngine._renderStems(plans, rate);
    stemsRendered.catch(() => {}); // awaited by the mix
    const habits = plans.length > 0 ? await LoopMixer.habits(rate) : LoopMixer.CHROMIUM_HABITS;
    const mix = await LoopMixer.mix(plans, stemsRendered, {
      noiseSamples,
      frames,
      rate,
      habits,
      report,
    });
    const hz = AudioEngine.filterHzFromNorm(this.filterNorm);
    const filter = LoopMixer.biquadCoefficients("lowpass", hz, Math.fround(this.filterQ), rate);
    const bytes = AudioEngine._masterWav(mix, filter, Math.fround(this.masterVolume / 100), rate);
    LoopMixer.report(report, 1);
    return bytes;
  }

  // Computed from integers, so the rounding up is exact for whole tempos.
  static _loopFrameCount(bpm, bars) {
    return Math.ceil((EXPORT_SAMPLE_RATE * bars * 4 * 60) / bpm);
  }

  // Time-ordered hits inside the loop, each with the voice its pad has now.
  static _loopHits(pads, recordedEvents, secondsPerBeat, loopSeconds) {
    const voiceOfPad = new Map();
    for (const pad of pads ?? []) {
      if (!voiceOfPad.has(pad.id)) {
        voiceOfPad.set(pad.id, pad.synth);
      }
    }
    const hits = [];
    for (const ev of recordedEvents ?? []) {
      const time = ev.beatPos * secondsPerBeat;
      if (time >= 0 && time < loopSeconds) {
        const synth = voiceOfPad.has(ev.padId) ? voiceOfPad.get(ev.padId) : ev.synth;
        hits.push({ time, synth, vel: ev.vel ?? 100 });
      }
    }
    // Array sort is stable: hits on one position keep their list order.
    return hits.sort((a, b) => a.time - b.time);
  }

  // Every layer of every hit in time order, with the times, level and stop the
  // live voice would schedule, and the hi-hat choke applied as the live map does.
  static _planLayers(hits, dScale, rate) {
    const plans = [];
    const stems = new Map();
    let ringing = null;
    for (const hit of hits) {
      const recipe = VOICE_RECIPES.get(hit.synth);
      if (!recipe) {
        continue;
      }
      if (recipe.hat && ringing) {
        if (hit.time < ringing.stopTime) {
          ringing.chokeTime = hit.time;
          // The last stop asked of a source is the one it keeps.
          ringing.stopTime = hit.time + CHOKE_STOP_DELAY;
          ringing.stopFrame = LoopMixer.startFrame(ringing.stopTime, rate).frame;
        }
        ringing = null;
      }
      for (const layer of recipe.layers) {
        const plan = AudioEngine._planLayer(layer, hit, dScale, rate, stems);
        plans.push(plan);
        if (recipe.hat === RINGS && layer.kind === "noise") {
          ringing = plan;
        }
      }
    }
    return plans;
  }

  static _planLayer(layer, hit, dScale, rate, stems) {
    const time = hit.time + layer.offset;
    const dur = layer.duration * dScale;
    const stopTime = time + dur + STOP_MARGIN;
    const plan = {
      layer,
      time,
      dur,
      level: Math.fround(AudioEngine.gainFromVel(hit.vel) * layer.level),
      stopTime,
      stopFrame: LoopMixer.startFrame(stopTime, rate).frame,
      chokeTime: null,
      stem: null,
      ...LoopMixer.startFrame(time, rate),
    };
    if (layer.kind === "osc") {
      // An oscillator whose pitch is automated sounds from the first frame after
      // its time, even when its time lies a hair after the frame it starts on.
      const frame = Math.ceil(time * rate);
      Object.assign(plan, {
        frame,
        lead: frame - time * rate,
        fromHz: Math.fround(layer.fromHz),
        toHz: Math.fround(Math.max(MIN_OSC_HZ, layer.toHz)),
        rampEnd: time + PITCH_RAMP_SHARE * dur,
      });
      plan.stem = AudioEngine._stemFor(plan, stems);
    }
    return plan;
  }

  // The engine-made oscillator a layer plays, or null for a sine this file makes.
  // A steady pitch sounds alike wherever it starts. A sweep depends on where in
  // its block it starts and how late; Chromium also moves the start of a sine's
  // sweep that starts on a block's first frame after its time, so those too.
  static _stemFor(plan, stems) {
    const steady = plan.fromHz === plan.toHz;
    const offset = plan.frame % QUANTUM_FRAMES;
    if (plan.layer.wave === "sine" && (steady || offset !== 0 || plan.lead <= 0)) {
      return null;
    }
    const frames = plan.stopFrame - plan.frame + 1;
    const key = steady
      ? `${plan.layer.wave} ${plan.fromHz}`
      : [plan.layer.wave, plan.fromHz, plan.toHz, plan.dur, offset, plan.lead].join(" ");
    const known = stems.get(key);
    if (known) {
      known.frames = Math.max(known.frames, frames);
      return known;
    }
    const stem = {
      wave: plan.layer.wave,
      fromHz: plan.layer.fromHz,
      toHz: plan.layer.toHz,
      dur: plan.dur,
      offset: steady ? 0 : offset,
      lead: steady ? 0 : plan.lead,
      frames,
      data: null,
      start: 0,
    };
    stems.set(key, stem);
    return stem;
  }

  // Renders every engine-made oscillator once, side by side on the channels of
  // one offline context, each on its block position and lead.
  static async _renderStems(plans, rate) {
    // Longest first, so each wave of stems, one per channel, ends about together.
    const stems = [...new Set(plans.map((p) => p.stem).filter(Boolean))];
    stems.sort((a, b) => b.frames - a.frames);
    if (stems.length === 0) {
      return;
    }
    const waves = [];
    let base = QUANTUM_FRAMES;
    for (let i = 0; i < stems.length; i += STEM_CHANNELS) {
      const wave = stems.slice(i, i + STEM_CHANNELS);
      let end = base;
      for (const stem of wave) {
        stem.start = base + stem.offset;
        end = Math.max(end, stem.start + stem.frames);
      }
      waves.push({ wave, base });
      // A block's room between waves, so each stem's block is its first.
      base = (Math.ceil(end / QUANTUM_FRAMES) + 1) * QUANTUM_FRAMES;
    }
    for (const stem of stems) {
      sharedWave(stem.wave, rate);
    }
    const channels = Math.min(STEM_CHANNELS, stems.length);
    const ctx = new OfflineAudioContext(channels, base, rate);
    const merger = ctx.createChannelMerger(channels);
    merger.connect(ctx.destination);
    let failure = null;
    const schedule = (wave) => {
      try {
        wave.forEach((stem, channel) => {
          const time = stemTime(stem, rate);
          const { wave: type, fromHz, toHz, dur } = stem;
          const shared = sharedWave(type, rate);
          const oscNode = AudioEngine._sweep(ctx, type, fromHz, toHz, time, dur, shared);
          oscNode.connect(merger, 0, channel);
          oscNode.start(time);
          oscNode.stop(time + stem.dur + STOP_MARGIN);
        });
      } catch (err) {
        // Reported once the render is over: a paused render must always resume.
        failure ??= err;
      }
    };
    // Idle nodes cost every block, so each wave joins one block before it starts.
    schedule(waves[0].wave);
    for (const { wave, base: waveBase } of waves.slice(1)) {
      const onPause = () => {
        schedule(wave);
        ctx.resume();
      };
      ctx.suspend((waveBase - QUANTUM_FRAMES) / rate).then(onPause, () => schedule(wave));
    }
    const rendered = await ctx.startRendering();
    if (failure) {
      throw failure;
    }
    for (const { wave } of waves) {
      wave.forEach((stem, channel) => {
        stem.data = rendered.getChannelData(channel);
      });
    }
  }

  // The export's last pass: the master filter and level over the mono mix, each
  // sample rounded to 32 bits as the engine's output is, then written to both
  // channels of the WAV.
  // One pass into a buffer of the final size.
  static encodeWav16(audioBuffer) {
    return WavFile.encode16(audioBuffer);
  }

  static _masterWav(mix, coefficients, level, rate) {
    const out = LoopMixer.masterOut(mix, coefficients, level);
    return AudioEngine.encodeWav16({
      numberOfChannels: EXPORT_CHANNELS,
      sampleRate: rate,
      length: out.length,
      getChannelData: () => out,
    });
  }
}
