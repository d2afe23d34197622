import { CaptureBuffer } from "./capture-buffer.js";
import { QUANTIZE_GRIDS } from "./constants.js";

// Loop transport and recorded loop. A coarse timer wakes the scheduler, which
// places beats, clicks and hits at exact times on the engine's audio clock;
// screen timers only make the display coincide with what is already scheduled.
// The engine is reached through ensureAudio, scheduleMetronomeClick and
// triggerSynth only. While the loop plays without recording, hits are
// remembered for one pass so that they can still be captured as a take.

// The scheduler wakes every TICK_MS and places what sounds within LOOKAHEAD_S;
// other clocked sounds (calibration clicks) use the same margins.
export const TICK_MS = 25;
export const LOOKAHEAD_S = 0.1;
// The first beat (count-in or loop) starts this far after start().
const START_DELAY_S = 0.05;
const COUNT_IN_BEATS = 4;
const BEATS_PER_BAR = 4;

const MSG_RECORDING = "録音中... パッドを叩いてください";
const MSG_OVERDUB = "オーバーダブ録音中...";
const MSG_LOOP_PLAYING = "ループ再生中";

export class LoopSequencer {
  constructor({
    audio,
    getPads,
    onBeat,
    onClearBeat,
    onPhaseChange,
    onPlayheadMove,
    onTriggerPadVisual,
    onStatusMessage,
  } = {}) {
    this.audio = audio;
    this.getPads = getPads;
    this.onBeat = onBeat;
    this.onClearBeat = onClearBeat;
    this.onPhaseChange = onPhaseChange;
    this.onPlayheadMove = onPlayheadMove;
    this.onTriggerPadVisual = onTriggerPadVisual;
    this.onStatusMessage = onStatusMessage;

    this.isPlaying = false;
    this.recordPhase = "idle";
    this.metronomeOn = true;
    this.bpm = 100;
    this.bars = 2;
    this.quantizeGrid = "1/16";
    this.autoQuantize = false;
    // How late the musician's hits arrive (ms); hits are stored that much earlier.
    this.recordOffsetMs = 0;
    // The last recorded hit's distance from its nearest grid step (ms, positive
    // late), or null when auto-quantize put it on the grid.
    this.lastHitGridMs = null;

    this.recordedEvents = [];
    this.captureBuffer = new CaptureBuffer();
    this.undoStack = [];
    this.redoStack = [];
    this.maxHistory = 50;
    this._recordedInSession = false;

    this.nextBeatTime = 0;
    this.currentBeatIndex = 0;
    this.countInBeat = 0;
    this.anchorBeatIdx = 0;
    this.anchorBeatTime = 0;
    this.schedulerTimer = null;
    // Pending one-shot screen timers; a timer removes itself when it fires so
    // the set stays small during long playback.
    this.uiBeatTimers = new Set();
    this.playheadRaf = null;

    // Bound once so the timer and every animation frame reuse one function.
    this._tickHandler = () => this._schedulerTick();
    this._playheadHandler = () => this._updatePlayhead();
  }

  // ---- transport ----

  getCurrentBeatPos() {
    return this._beatPosAt(this.audio.now());
  }

  _beatPosAt(now) {
    const totalBeats = this.bars * BEATS_PER_BAR;
    const pos = this.anchorBeatIdx + (now - this.anchorBeatTime) / (60.0 / this.bpm);
    // The anchor may lie ahead of now; negative positions wrap to the loop end.
    return ((pos % totalBeats) + totalBeats) % totalBeats;
  }

  start(startWithRecord = false) {
    if (this.isPlaying) {
      return;
    }
    const ctx = this.audio.ensureAudio();
    this.isPlaying = true;
    this.captureBuffer.clear();
    this.currentBeatIndex = 0;
    this.countInBeat = 0;
    this.recordPhase = startWithRecord ? "countin" : "idle";
    this.nextBeatTime = ctx.currentTime + START_DELAY_S;
    this.anchorBeatIdx = 0;
    this.anchorBeatTime = this.nextBeatTime;
    this._emitPhase();

    this._schedulerTick();
    this.schedulerTimer = setInterval(this._tickHandler, TICK_MS);

    if (this.playheadRaf !== null) {
      cancelAnimationFrame(this.playheadRaf);
    }
    this.playheadRaf = requestAnimationFrame(this._playheadHandler);
  }

  stop() {
    this.isPlaying = false;
    this.recordPhase = "idle";
    this.captureBuffer.clear();
    if (this.schedulerTimer !== null) {
      clearInterval(this.schedulerTimer);
      this.schedulerTimer = null;
    }
    if (this.playheadRaf !== null) {
      cancelAnimationFrame(this.playheadRaf);
      this.playheadRaf = null;
    }
    for (const handle of this.uiBeatTimers) {
      clearTimeout(handle);
    }
    this.uiBeatTimers.clear();

    this.onPlayheadMove?.(null);
    this._emitPhase();
    this.onClearBeat?.();
  }

  toggleRecord() {
    if (!this.isPlaying) {
      this.start(true);
      return;
    }
    if (this.recordPhase === "idle") {
      this._recordedInSession = false;
      this.recordPhase = "recording";
      this.captureBuffer.clear();
      this._emitPhase();
      this.onStatusMessage?.(MSG_OVERDUB);
      return;
    }
    if (this.recordPhase === "countin") {
      // The loop starts on the next count-in beat not yet scheduled; anchor the
      // playhead there instead of on the first click.
      this.anchorBeatIdx = 0;
      this.anchorBeatTime = this.nextBeatTime;
    }
    this.recordPhase = "idle";
    this._emitPhase();
    this.onStatusMessage?.(MSG_LOOP_PLAYING);
  }

  _emitPhase() {
    this.onPhaseChange?.({ isPlaying: this.isPlaying, recordPhase: this.recordPhase });
  }

  // Hot path: runs every 25 ms while playing.
  _schedulerTick() {
    if (!this.isPlaying) {
      return;
    }
    const secPerBeat = 60.0 / this.bpm;
    // A bad tempo would make the loop below spin forever or never advance.
    if (!(secPerBeat > 0 && secPerBeat < Infinity)) {
      return;
    }
    const audio = this.audio;
    const now = audio.now();
    const horizon = now + LOOKAHEAD_S;
    const totalBeats = this.bars * BEATS_PER_BAR;

    while (this.nextBeatTime < horizon) {
      const t = this.nextBeatTime;
      if (this.recordPhase === "countin") {
        this._scheduleCountInBeat(t, secPerBeat, now);
        continue;
      }
      const beatIdx = this.currentBeatIndex % totalBeats;
      const barIdx = Math.floor(beatIdx / BEATS_PER_BAR);
      const beatInBar = beatIdx % BEATS_PER_BAR;
      this.anchorBeatIdx = beatIdx;
      this.anchorBeatTime = t;
      if (this.metronomeOn || this.recordPhase === "recording") {
        audio.scheduleMetronomeClick(t, beatInBar === 0);
      }
      if (this.recordedEvents.length > 0) {
        this._scheduleLoopEventsForBeat(beatIdx, t, secPerBeat);
      }
      if (this.onBeat) {
        this._atAudioTime(t, now, () => {
          if (this.isPlaying) {
            this.onBeat?.(barIdx, beatInBar, false);
          }
        });
      }
      this.nextBeatTime = t + secPerBeat;
      this.currentBeatIndex = (this.currentBeatIndex + 1) % totalBeats;
    }
  }

  _scheduleCountInBeat(t, secPerBeat, now) {
    const k = this.countInBeat;
    // The count-in clicks whatever the metronome switch says.
    this.audio.scheduleMetronomeClick(t, k === 0);
    if (this.onBeat) {
      this._atAudioTime(t, now, () => {
        if (this.isPlaying) {
          this.onBeat?.(0, k, true);
        }
      });
    }
    this.countInBeat = k + 1;
    this.nextBeatTime = t + secPerBeat;
    if (this.countInBeat < COUNT_IN_BEATS) {
      return;
    }
    // Recording starts now, so a hit struck just before the downbeat is kept
    // (it wraps to the end of the loop); the screen learns of it at the downbeat.
    this._recordedInSession = false;
    this.recordPhase = "recording";
    this.currentBeatIndex = 0;
    this.anchorBeatIdx = 0;
    this.anchorBeatTime = this.nextBeatTime;
    this._atAudioTime(this.nextBeatTime, now, () => {
      // Record may have been pressed again before the downbeat sounded.
      if (this.isPlaying && this.recordPhase === "recording") {
        this._emitPhase();
        this.onStatusMessage?.(MSG_RECORDING);
      }
    });
  }

  _scheduleLoopEventsForBeat(beatIdx, beatStartTime, secPerBeat) {
    const events = this.recordedEvents;
    const beatEnd = beatIdx + 1;
    let pads = null;
    let now = 0;
    for (let i = 0; i < events.length; i++) {
      const ev = events[i];
      const pos = ev.beatPos;
      if (!(pos >= beatIdx && pos < beatEnd)) {
        continue;
      }
      if (pads === null) {
        pads = this.getPads?.() ?? [];
        now = this.audio.ensureAudio().currentTime;
      }
      const time = beatStartTime + (pos - beatIdx) * secPerBeat;
      const padId = ev.padId;
      this.audio.triggerSynth(voiceOf(ev, pads), ev.vel, time);
      if (this.onTriggerPadVisual) {
        this._atAudioTime(time, now, () => {
          if (this.isPlaying) {
            this.onTriggerPadVisual?.(padId);
          }
        });
      }
    }
  }

  // Runs fn when the audio clock reaches `time`, unless stop() comes first.
  _atAudioTime(time, now, fn) {
    const delayMs = Math.max(0, (time - now) * 1000);
    const handle = setTimeout(() => {
      this.uiBeatTimers.delete(handle);
      fn();
    }, delayMs);
    this.uiBeatTimers.add(handle);
  }

  _updatePlayhead() {
    this.playheadRaf = null;
    if (!this.isPlaying) {
      return;
    }
    if (this.recordPhase === "countin") {
      this.onPlayheadMove?.(null);
    } else {
      this.onPlayheadMove?.(this.getCurrentBeatPos() / (this.bars * BEATS_PER_BAR));
    }
    this.playheadRaf = requestAnimationFrame(this._playheadHandler);
  }

  // ---- recorded events ----

  // `ageS`: how long before now the hit was played.
  recordEvent(pad, velocity, ageS = 0) {
    if (!this.isPlaying || this.recordPhase !== "recording") {
      return false;
    }
    if (!this._recordedInSession) {
      // One undo step per recording pass, taken before its first hit.
      this.pushHistory();
      this._recordedInSession = true;
    }
    const beatPos = this._hitBeatPos(this.audio.hitTime(ageS));
    this.lastHitGridMs = this.autoQuantize ? null : this.gridErrorMs(beatPos);
    this.recordedEvents.push(this._newEvent(beatPos, pad.id, pad, velocity));
    return true;
  }

  // While the loop plays without recording: keeps the hit for capture.
  rememberHit(pad, velocity, ageS = 0) {
    if (!this.isPlaying || this.recordPhase !== "idle") {
      return false;
    }
    const time = this.audio.hitTime(ageS);
    this.captureBuffer.add(
      {
        time,
        beatPos: this._hitBeatPos(time),
        padId: pad.id,
        synth: pad.synth,
        label: pad.label,
        color: pad.color,
        vel: velocity,
      },
      this.loopSeconds(),
    );
    return true;
  }

  // The hits of the last pass become recorded events, as recording would have
  // made them, in one undo step. Answers how many.
  captureHits() {
    if (this.captureBuffer.size === 0) {
      return 0;
    }
    const now = this.audio.ensureAudio().currentTime;
    const hits = this.captureBuffer.take(now, this.loopSeconds());
    if (hits.length === 0) {
      return 0;
    }
    this.pushHistory();
    for (const hit of hits) {
      this.recordedEvents.push(this._newEvent(hit.beatPos, hit.padId, hit, hit.vel));
    }
    return hits.length;
  }

  forgetHits() {
    this.captureBuffer.clear();
  }

  // One pass of the loop in seconds at the current tempo.
  loopSeconds() {
    return (this.bars * BEATS_PER_BAR * 60) / this.bpm;
  }

  // Where a hit struck at `time` belongs: the offset moves it earlier, wrapping
  // past the loop start to the loop end.
  _hitBeatPos(time) {
    const pos = this._beatPosAt(time);
    if (this.recordOffsetMs === 0) {
      return pos;
    }
    const totalBeats = this.bars * BEATS_PER_BAR;
    const shifted = pos - (this.recordOffsetMs / 60000) * this.bpm;
    return ((shifted % totalBeats) + totalBeats) % totalBeats;
  }

  // `voice` supplies synth, label and colour: the pad as it was when struck.
  _newEvent(beatPos, padId, voice, vel) {
    return {
      beatPos: this.autoQuantize ? this.snapBeatPos(beatPos) : beatPos,
      padId,
      synth: voice.synth,
      label: voice.label,
      color: voice.color,
      vel,
    };
  }

  // How far a loop position lies from its nearest grid step, in ms at the
  // current tempo; positive is late.
  gridErrorMs(beatPos) {
    const div = this.getGridDiv();
    const step = Math.round(beatPos * div) / div;
    return ((beatPos - step) * 60000) / this.bpm;
  }

  getGridDiv(gridId = this.quantizeGrid) {
    const grid = QUANTIZE_GRIDS.find((g) => g.id === gridId);
    return grid ? grid.div : 4;
  }

  snapBeatPos(beatPos, gridId = this.quantizeGrid) {
    const totalBeats = this.bars * BEATS_PER_BAR;
    const div = this.getGridDiv(gridId);
    // Math.round rounds halves up (towards +infinity), as the grid wants.
    const snapped = Math.round(beatPos * div) / div;
    const wrapped = ((snapped % totalBeats) + totalBeats) % totalBeats;
    return Math.round(wrapped * 1e6) / 1e6;
  }

  quantize(gridId = this.quantizeGrid) {
    const before = this._cloneEvents();
    for (const ev of this.recordedEvents) {
      ev.beatPos = this.snapBeatPos(ev.beatPos, gridId);
    }
    if (!this._isSameEvents(before, this.recordedEvents)) {
      this.pushHistory(before);
    }
  }

  quantize16() {
    this.quantize("1/16");
  }

  clearEvents(recordHistory = true) {
    if (recordHistory && this.recordedEvents.length > 0) {
      this.pushHistory();
    }
    this.recordedEvents = [];
  }

  _cloneEvents(events = this.recordedEvents) {
    return events.map((ev) => ({
      beatPos: ev.beatPos,
      padId: ev.padId,
      synth: ev.synth,
      label: ev.label,
      color: ev.color,
      vel: ev.vel,
    }));
  }

  // Label and colour are display fallbacks only; they do not make an edit.
  _isSameEvents(a, b) {
    if (a === b) {
      return true;
    }
    if (!a || !b || a.length !== b.length) {
      return false;
    }
    for (let i = 0; i < a.length; i++) {
      const x = a[i];
      const y = b[i];
      if (
        x.beatPos !== y.beatPos ||
        x.padId !== y.padId ||
        x.vel !== y.vel ||
        x.synth !== y.synth
      ) {
        return false;
      }
    }
    return true;
  }

  // ---- edit history ----

  pushHistory(snapshot = this._cloneEvents()) {
    const newest = this.undoStack[this.undoStack.length - 1];
    if (newest && this._isSameEvents(newest, snapshot)) {
      return false;
    }
    this.undoStack.push(snapshot);
    if (this.undoStack.length > this.maxHistory) {
      this.undoStack.shift();
    }
    this.redoStack = [];
    return true;
  }

  canUndo() {
    return this.undoStack.length > 0;
  }

  canRedo() {
    return this.redoStack.length > 0;
  }

  undo() {
    return this._swapFrom(this.undoStack, this.redoStack);
  }

  redo() {
    return this._swapFrom(this.redoStack, this.undoStack);
  }

  // Entries equal to the current list would make a step that changes nothing.
  _swapFrom(source, target) {
    while (source.length > 0) {
      const entry = source.pop();
      if (!this._isSameEvents(entry, this.recordedEvents)) {
        target.push(this._cloneEvents());
        this.recordedEvents = entry;
        return true;
      }
    }
    return false;
  }

  clearHistory() {
    this.undoStack = [];
    this.redoStack = [];
  }
}

// A hit sounds with its pad's voice as it is now; its own voice only when the
// pad is gone.
function voiceOf(ev, pads) {
  for (let i = 0; i < pads.length; i++) {
    if (pads[i].id === ev.padId) {
      return pads[i].synth;
    }
  }
  return ev.synth;
}
