// The page's controller. It holds the musician's working state (pads, knobs,
// project name, learn mode), builds the engine, sequencer, MIDI manager, about
// dialog and catalogue, and turns every gesture and event into a state change,
// a redraw from state, an autosave and one status line.
import { AboutDialog } from "./about-dialog.js";
import { AudioEngine } from "./audio-engine.js";
import {
  APP_VERSION,
  DEFAULT_KNOBS,
  KNOB_TARGETS,
  SOUND_DEFS,
  SOUND_KITS,
  STORAGE_KEYS,
  cloneDefaultKnobs,
  cloneDefaultPads,
} from "./constants.js";
import { I18nManager } from "./i18n.js";
import { MidiManager } from "./midi-manager.js";
import { ProjectStore } from "./project-store.js";
import { LoopSequencer } from "./sequencer.js";

// Start-up benchmarks measure from here.
performance.mark("vekko:app-start");

const DEFAULT_PROJECT_NAME = "無題プロジェクト";
const READY_TEXT = "MIDI受信待機中（パッドをクリック、または物理パッドを叩いて発音）";
const AUDIO_READY_TEXT = "Audio: Ready";
const LEARN_ON_TEXT = "割当モード: パッドを選んで物理パッドを叩く / ノブを選んで物理ノブを回す";
const MIDI_MAX = 127;
// How near (in knob range) a physical knob must come before it takes over: ~4.4 steps.
const PICKUP_THRESHOLD = 0.035;
const SAVE_ERROR_PREFIX = "保存エラー: ";

const PRESS_VELOCITY = 110;
const CHIP_VELOCITY = 105;
const PAD_FLASH_MS = 110;
const LOOP_FLASH_MS = 100;
const SWAP_FLASH_MS = 420;
const DRAG_START_PX = 6;
const KNOB_DRAG_RANGE_PX = 120; // vertical travel for the whole 0..1 range
const RENAME_MAX_CHARS = 24;
const RENAME_FOCUS_DELAY_MS = 10;
const GHOST_FALLBACK_COLOUR = "#f59e0b";
const SPECTRUM_BANDS = 12;

const THEME_MODES = ["system", "light", "dark"];
const BTN_STYLES = ["text", "icon", "both"];
const UI_ZOOM_MIN = 0.75;
const UI_ZOOM_MAX = 2.0;

// The knob dial, in its 46 × 46 view box. Angles run clockwise from straight up.
const SVG_NS = "http://www.w3.org/2000/svg";
const DIAL_CENTRE = 23;
const DIAL_RING_RADIUS = 17;
const DIAL_POINTER_RADIUS = 11;
const DIAL_GHOST_RADIUS = 2.6;
const DIAL_START_DEG = -135;
const DIAL_SWEEP_DEG = 270;

// Every element the controller touches, looked up once. A missing element is
// null and every use of it is skipped.
const ELEMENT_IDS = Object.freeze({
  prefsDrawer: "top-settings-drawer",
  prefsHandle: "top-drawer-handle",
  btnStyleSelect: "btn-style-select",
  langSelect: "lang-select",
  themeSelect: "theme-select",
  resetBtn: "reset-map",
  midiStatus: "midi-status",
  refreshMidiBtn: "refresh-midi",
  learnBtn: "toggle-learn",
  saveBtn: "save-project",
  openBtn: "open-project",
  exportWavBtn: "export-wav",
  exportAacBtn: "export-aac",
  exportMp3Btn: "export-mp3",
  playBtn: "play-toggle",
  playIcon: "play-icon",
  playLabel: "play-label",
  recBtn: "rec-toggle",
  recLabel: "rec-label",
  metronomeBtn: "metronome-toggle",
  metronomeLabel: "metronome-label",
  bpmInput: "bpm-input",
  barsSelect: "bars-select",
  lcdState: "lcd-state",
  barCounter: "bar-counter",
  masterVolCtrl: "master-vol-ctrl",
  masterVolumeVal: "master-volume-val",
  beatDots: "beat-dots",
  spectrum: "lcd-spectrum",
  vuMeter: "vu-meter",
  soundDrawer: "sound-drawer",
  paletteHandle: "palette-drawer-handle",
  kitSelect: "kit-select",
  applyKitBtn: "apply-kit-btn",
  paletteList: "palette-list",
  knobsGrid: "knobs-grid",
  padsGrid: "pads-grid",
  eventCount: "event-count",
  undoBtn: "undo-btn",
  redoBtn: "redo-btn",
  timelineZoomSelect: "timeline-zoom-select",
  quantizeGridSelect: "quantize-grid-select",
  autoQuantizeBtn: "auto-quantize-toggle",
  autoQuantizeLabel: "auto-quantize-label",
  quantizeBtn: "quantize-btn",
  clearBtn: "clear-btn",
  timelineCanvas: "timeline-canvas",
  timelineInner: "timeline-scroll-inner",
  timelineGridLines: "timeline-grid-lines",
  timelinePlayhead: "timeline-playhead",
  timelineRows: "timeline-rows",
  timelineResizer: "timeline-resizer",
  status: "last-event",
  audioState: "audio-state",
  renameBackdrop: "rename-modal-backdrop",
  renameInput: "rename-input",
  renameSaveBtn: "rename-save-btn",
  renameResetBtn: "rename-reset-btn",
  renameCancelBtn: "rename-cancel-btn",
});

// Target id → how a knob position sets its parameter, reads as text, and is
// taken back from the parameter when the knob changes target.
const KNOB_MAPPINGS = new Map([
  [
    "master",
    {
      apply(app, n) {
        app.audio.masterVolume = Math.round(n * 150);
        app.audio.applyMasterGain();
        app.syncTransportInputs();
      },
      format: (n) => `${Math.round(n * 150)}%`,
      positionOf: (app) => app.audio.masterVolume / 150,
    },
  ],
  [
    "filter",
    {
      apply(app, n) {
        app.audio.filterNorm = n;
        app.audio.applyMasterFilter();
      },
      format: (n) => formatHz(AudioEngine.filterHzFromNorm(n)),
      positionOf: (app) => app.audio.filterNorm,
    },
  ],
  [
    "resonance",
    {
      apply(app, n) {
        app.audio.filterQ = roundTo(0.7 + n * 11.3, 2);
        app.audio.applyMasterFilter();
      },
      format: (n) => `Q ${fixed(0.7 + n * 11.3, 1)}`,
      positionOf: (app) => (app.audio.filterQ - 0.7) / 11.3,
    },
  ],
  [
    "bpm",
    {
      apply(app, n) {
        app.sequencer.bpm = Math.round(40 + n * 200);
        app.syncTransportInputs();
      },
      format: (n) => `${Math.round(40 + n * 200)} BPM`,
      positionOf: (app) => (app.sequencer.bpm - 40) / 200,
    },
  ],
  [
    "decay",
    {
      apply(app, n) {
        app.audio.decayScale = roundTo(0.3 + n * 1.7, 2);
      },
      format: (n) => `${fixed(0.3 + n * 1.7, 2)}x`,
      positionOf: (app) => (app.audio.decayScale - 0.3) / 1.7,
    },
  ],
  [
    "clickvol",
    {
      apply(app, n) {
        app.audio.clickVolume = Math.round(n * 150);
      },
      format: (n) => `${Math.round(n * 150)}%`,
      positionOf: (app) => app.audio.clickVolume / 150,
    },
  ],
  ["none", { apply() {}, format: () => "—", positionOf: null }],
]);

export class VekkoApp {
  constructor() {
    this.projectName = DEFAULT_PROJECT_NAME;
    this.pads = cloneDefaultPads();
    this.knobs = cloneDefaultKnobs();
    this.learnMode = false;
    this.learningPadId = null;
    this.learningKnobId = null;
    this.dragState = null;
    this.knobDrag = null;
    this.knobPickupState = new Map();
    this.tlDrag = null;
    this.vuPeakSmooth = 0;
    this.spectrumSmooth = new Array(SPECTRUM_BANDS).fill(0);
    this.timelineZoom = 1;
    this.selectedEvent = null;
    this.systemDarkQuery = globalThis.matchMedia?.("(prefers-color-scheme: dark)") ?? null;
    this.currentThemeMode = readChoice(STORAGE_KEYS.THEME, THEME_MODES, "system");
    this.btnStyle = readChoice(STORAGE_KEYS.BTN_STYLE, BTN_STYLES, "text");
    this.i18n = new I18nManager();
    this.renameTarget = null;
    this.selectedKitId = "analog";
    this.uiZoom = readZoom();

    this.audio = new AudioEngine({
      onReady: () => setText(this.el.audioState, AUDIO_READY_TEXT),
    });
    this.sequencer = new LoopSequencer({
      audio: this.audio,
      getPads: () => this.pads,
      onBeat: (bar, beat, isCountIn) => this.updateBeatIndicator(bar, beat, isCountIn),
      onClearBeat: () => this.clearBeatIndicator(),
      onPhaseChange: ({ isPlaying, recordPhase }) => this.updateTransportUI(isPlaying, recordPhase),
      onPlayheadMove: (ratio) => this.updatePlayheadUI(ratio),
      onTriggerPadVisual: (padId) => this.flashPadActive(padId, LOOP_FLASH_MS),
      onStatusMessage: (text) => this.setStatus(text),
    });
    this.midi = new MidiManager({
      onPortsUpdated: (text) => setText(this.el.midiStatus, text),
      onNote: (payload) => this.handleMidiNote(payload),
      onCc: (payload) => this.handleMidiCc(payload),
    });
    this.aboutDialog = new AboutDialog({ onStatusNotice: (text) => this.setStatus(text) });

    this.el = findElements(document);
    // Every listener the controller adds is bound to this signal.
    this._listeners = new AbortController();
    this._flashTimers = new Map();
    this._paletteEntries = [];
    this._knobFrame = 0;
  }

  // ---- start-up and state ----

  async init() {
    await this.i18n.init();
    this.loadSavedState();
    this.initTheme();
    this.applyBtnStyle(this.btnStyle);
    this.initTopDrawer();
    this.initPaletteDrawer();
    this.initTimelineResizer();
    this.initRenameModal();
    this.bindControls();
    this.bindDragAndDrop();
    this.bindKnobDrag();
    this.bindKeyboard();
    this.applyUiLanguage();
    this.updateWindowTitle();
    this.initVuMeter();
    this.renderKnobs();
    this.renderPalette();
    this.renderGrid();
    this.renderTimeline();
    this._initAboutDialog();
    this._initMidi();
    this.initWindowSizePersistence();
    if (this.uiZoom !== 1) {
      this.applyUiZoom(this.uiZoom, false);
    }
  }

  loadSavedState() {
    const stored = ProjectStore.loadFromLocalStorage();
    if (stored?.kind === "project") {
      this.applyProjectData(stored.data);
    } else if (stored?.kind === "legacyPads") {
      this.pads = stored.data;
    }
  }

  applyProjectData(data) {
    const state = ProjectStore.parseProjectState(data);
    if (!state) {
      return false;
    }
    const has = (key) => Object.hasOwn(state, key);
    if (has("projectName")) {
      this.projectName = state.projectName;
    }
    for (const key of ["bpm", "bars", "metronomeOn", "quantizeGrid", "autoQuantize"]) {
      if (has(key)) {
        this.sequencer[key] = state[key];
      }
    }
    for (const key of ["masterVolume", "filterNorm", "filterQ", "decayScale", "clickVolume"]) {
      if (has(key)) {
        this.audio[key] = state[key];
      }
    }
    if (has("knobs")) {
      this.knobs = state.knobs;
      this.resetKnobPickup();
    }
    if (has("pads")) {
      this.pads = state.pads;
    }
    if (has("events")) {
      this.sequencer.recordedEvents = state.events;
    }
    this.syncTransportInputs();
    this.audio.applyMasterGain();
    this.audio.applyMasterFilter();
    this.updateWindowTitle();
    return true;
  }

  saveState() {
    try {
      const payload = ProjectStore.buildPayload({
        projectName: this.projectName,
        audio: this.audio,
        sequencer: this.sequencer,
        knobs: this.knobs,
        pads: this.pads,
      });
      ProjectStore.saveToLocalStorage(payload);
      return true;
    } catch (err) {
      // The change stays on screen but would be lost at the next start. The
      // operation that saved writes its own message right after; show this
      // one once it has.
      queueMicrotask(() => this.setStatus(SAVE_ERROR_PREFIX + errorText(err)));
      return false;
    }
  }

  setStatus(text) {
    setText(this.el.status, text);
  }

  updateWindowTitle() {
    const title = `Vekko v${APP_VERSION} — ${this.projectName}`;
    document.title = title;
    const shell = shellBridge();
    if (typeof shell?.setTitle !== "function") {
      return;
    }
    try {
      Promise.resolve(shell.setTitle(title)).catch(() => {});
    } catch {
      // The document title is already set; the window keeps its old one.
    }
  }

  showSelectedNoteStatus(ev) {
    if (!ev) {
      this.setStatus(READY_TEXT);
      return;
    }
    const name = this._padById(ev.padId)?.label || ev.label || ev.padId;
    const beat = Number(ev.beatPos).toFixed(2);
    this.setStatus(
      `選択中: ${name} (Beat ${beat}) ｜ ←/→: 移動 ｜ ⌥+←/→: 微調整 ｜ Del: 削除 ｜ Esc: 解除`,
    );
  }

  // The collaborators below may still be placeholders: a missing method is skipped
  // and a failure stays in the console instead of stopping the start-up.
  _initAboutDialog() {
    if (typeof this.aboutDialog?.init !== "function") {
      return;
    }
    try {
      this.aboutDialog.init();
    } catch (err) {
      console.error("VekkoApp: about dialog failed to start:", err);
    }
  }

  _initMidi() {
    if (typeof this.midi?.init !== "function") {
      return;
    }
    const report = (err) => console.error("VekkoApp: MIDI failed to start:", err);
    try {
      // Started here, in its turn, and not waited for.
      Promise.resolve(this.midi.init()).catch(report);
    } catch (err) {
      report(err);
    }
  }

  // ---- controls ----

  bindControls() {
    const { kitSelect, applyKitBtn } = this.el;
    this._on(kitSelect, "change", () => {
      this.selectedKitId = kitSelect.value;
      this.renderKitSelect();
      this.renderPalette();
    });
    this._on(applyKitBtn, "click", () => this.applyKitToPads());
    this._on(this.el.learnBtn, "click", () => this.toggleLearnMode());
    this._on(this.el.refreshMidiBtn, "click", () => this.midi.refresh?.());
  }

  applyUiLanguage() {
    this.i18n.applyDom(document);
    if (this.el.langSelect) {
      this.el.langSelect.value = this.i18n.lang;
    }
    for (const option of this.el.barsSelect?.options ?? []) {
      option.textContent = `${option.value}${this.i18n.t("transport.barUnit")}`;
    }
    this.syncTransportInputs();
    this.updateTransportUI(this.sequencer.isPlaying, this.sequencer.recordPhase);
    this.renderKitSelect();
    this.renderPalette();
    this.renderTimeline();
  }

  syncTransportInputs() {
    const seq = this.sequencer;
    const el = this.el;
    if (el.bpmInput) {
      el.bpmInput.value = String(seq.bpm);
    }
    if (el.barsSelect) {
      el.barsSelect.value = String(seq.bars);
    }
    setText(el.metronomeLabel, seq.metronomeOn ? "ON" : "OFF");
    el.metronomeBtn?.classList.toggle("active-mode", seq.metronomeOn);
    setText(el.masterVolumeVal, `${this.audio.masterVolume}%`);
    if (el.quantizeGridSelect) {
      el.quantizeGridSelect.value = seq.quantizeGrid;
    }
    setText(
      el.autoQuantizeLabel ?? el.autoQuantizeBtn,
      this.i18n.t("timeline.autoQuantize", { state: seq.autoQuantize ? "ON" : "OFF" }),
    );
    el.autoQuantizeBtn?.classList.toggle("active-mode", seq.autoQuantize);
  }

  // ---- pads ----

  renderGrid() {
    this.el.padsGrid?.replaceChildren(...this.pads.map((pad) => this._buildPad(pad)));
  }

  _buildPad(pad) {
    const el = makeElement("div", "pad-btn");
    el.classList.toggle("learning-target", pad.id === this.learningPadId);
    el.setAttribute("role", "button");
    el.tabIndex = 0;
    el.dataset.padId = pad.id;
    el.style.setProperty("--pad-color", pad.color);
    const hasKey = typeof pad.key === "string" && pad.key !== "";
    const padText = `Pad ${padNumber(pad.id)}${hasKey ? ` / ${pad.key.toUpperCase()}` : ""}`;
    const top = makeElement("div", "pad-top");
    top.append(makeElement("span", "pad-num", padText));
    top.append(makeElement("span", "pad-note", `Note ${pad.note}`));
    el.append(makeElement("div", "pad-led"), top, makeElement("div", "pad-name", pad.label));
    return el;
  }

  triggerPad(padId, velocity = 100) {
    const pad = this._padById(padId);
    if (!pad) {
      return;
    }
    this.audio.triggerSynth(pad.synth, velocity);
    this.flashPadActive(padId, PAD_FLASH_MS);
    if (this.sequencer.recordEvent(pad, velocity)) {
      this.saveState();
      this.renderTimeline();
    }
  }

  flashPadActive(padId, durationMs = PAD_FLASH_MS) {
    const el = this._padElement(padId);
    if (!el) {
      return;
    }
    el.classList.add("active");
    // A new hit restarts the light instead of being cut short by the last one.
    clearTimeout(this._flashTimers.get(padId));
    const timer = setTimeout(() => {
      this._flashTimers.delete(padId);
      this._padElement(padId)?.classList.remove("active");
    }, durationMs);
    this._flashTimers.set(padId, timer);
  }

  flashSwapped(padIds) {
    for (const id of padIds) {
      const el = this._padElement(id);
      if (el) {
        el.classList.add("swapped");
        setTimeout(() => el.classList.remove("swapped"), SWAP_FLASH_MS);
      }
    }
  }

  _onPadPress(e, padId) {
    if (this.learnMode) {
      this.selectPadForLearning(padId);
      return;
    }
    const pad = this._padById(padId);
    if (!pad) {
      return;
    }
    this.triggerPad(padId, PRESS_VELOCITY);
    this.startPointerDrag(e, { kind: "pad", padId }, pad.label, pad.color);
  }

  _renamePad(padId) {
    const pad = this._padById(padId);
    if (!pad) {
      return;
    }
    // Looked up again on save: the pad list may have been replaced meanwhile.
    const relabel = (label) => {
      const target = this._padById(padId);
      if (target && typeof label === "string") {
        target.label = label;
      }
      this.saveState();
      this.renderGrid();
      this.renderTimeline();
    };
    this.openRenameModal({
      currentValue: pad.label,
      onSave: (text) => {
        if (text !== "") {
          relabel(text);
        }
      },
      onReset: () => {
        const synth = this._padById(padId)?.synth;
        relabel(SOUND_DEFS.find((entry) => entry.synth === synth)?.label);
      },
    });
  }

  // Learn-mode selection; the binding itself happens when the MIDI message comes.
  selectPadForLearning(padId) {
    const pad = this._padById(padId);
    if (!pad) {
      return;
    }
    this.learningKnobId = null;
    this.learningPadId = padId;
    this.renderKnobs();
    this.renderGrid();
    this.setStatus(
      `Pad ${padNumber(padId)} (${pad.label}) に割り当てる物理パッドを叩いてください...`,
    );
  }

  selectKnobForLearning(knobId) {
    this.learningPadId = null;
    this.learningKnobId = knobId;
    this.renderGrid();
    this.renderKnobs();
    this.setStatus(`${knobId} に割り当てる物理ノブを少し回してください...`);
  }

  // ---- MIDI notes, control changes and learn mode ----

  toggleLearnMode() {
    this.learnMode = !this.learnMode;
    this.learningPadId = null;
    this.learningKnobId = null;
    this.el.learnBtn?.classList.toggle("active-mode", this.learnMode);
    document.body.classList.toggle("learn-mode", this.learnMode);
    this.updateTransportUI(this.sequencer.isPlaying, this.sequencer.recordPhase);
    this.renderGrid();
    this.renderKnobs();
    this.setStatus(this.learnMode ? LEARN_ON_TEXT : READY_TEXT);
  }

  handleMidiNote({ port, note, velocity } = {}) {
    this.setStatus(`受信: ${portName(port)} / Note ${note} / Vel ${velocity}`);
    // An empty payload matches nothing, not even a pad waiting to learn.
    if (!isMidiNumber(note)) {
      return;
    }
    if (this.learnMode && this.learningPadId !== null) {
      const padId = this.learningPadId;
      const pad = this._padById(padId);
      if (pad) {
        pad.note = note;
        this.saveState();
      }
      this.learningPadId = null;
      this.renderGrid();
      this.triggerPad(padId, velocity);
      return;
    }
    // Several pads may share a note; all of them play, in grid order.
    for (const pad of this.pads.filter((p) => p.note === note)) {
      this.triggerPad(pad.id, velocity);
    }
  }

  handleMidiCc({ port, cc, value } = {}) {
    this.setStatus(`CC受信: ${portName(port)} / CC ${cc} / Val ${value}`);
    if (!isMidiNumber(cc) || !isMidiNumber(value)) {
      return;
    }
    const x = value / MIDI_MAX;
    if (this.learnMode && this.learningKnobId !== null) {
      this._bindKnobToCc(this.learningKnobId, cc, x);
      return;
    }
    let updated = false;
    let waiting = null;
    for (const knob of this.knobs.filter((k) => k.cc === cc)) {
      const pickup = this.getKnobPickup(knob.id);
      if (!pickup.picked && !reachesKnob(pickup.lastPhysNorm, x, knob.norm)) {
        pickup.lastPhysNorm = x;
        waiting = knob;
        continue;
      }
      pickup.picked = true;
      pickup.lastPhysNorm = x;
      this.applyKnobValue(knob, x);
      updated = true;
    }
    if (updated) {
      this.saveState();
      this._renderKnobsNextFrame();
    } else if (waiting) {
      this._renderKnobsNextFrame();
      this.setStatus(
        `CC ${cc}: 物理ノブを現在値（${this.formatKnobValue(waiting)}）付近まで回すと追従します`,
      );
    }
  }

  _bindKnobToCc(knobId, cc, x) {
    const knob = this.knobs.find((k) => k.id === knobId);
    if (knob) {
      knob.cc = cc;
      this.applyKnobValue(knob, x);
      Object.assign(this.getKnobPickup(knob.id), { picked: true, lastPhysNorm: x });
      this.saveState();
    }
    this.learningKnobId = null;
    this.renderKnobs();
  }

  // ---- kits and palette ----

  renderKitSelect() {
    const { kitSelect, applyKitBtn } = this.el;
    if (kitSelect) {
      const options = SOUND_KITS.map((kit) =>
        makeOption(kit.id, `${kit.label} (${kit.items.length})`),
      );
      const all = this.i18n.t("sections.allKits");
      options.push(makeOption("all", `${all} (${SOUND_DEFS.length})`));
      kitSelect.replaceChildren(...options);
      kitSelect.value = this.selectedKitId;
    }
    if (applyKitBtn) {
      applyKitBtn.disabled = this.selectedKitId === "all";
    }
  }

  applyKitToPads() {
    const kit = SOUND_KITS.find((k) => k.id === this.selectedKitId);
    if (!kit) {
      return;
    }
    const changed = [];
    const count = Math.min(this.pads.length, kit.items.length);
    for (let i = 0; i < count; i++) {
      const pad = this._padById(`pad${i + 1}`);
      if (pad) {
        assignVoice(pad, kit.items[i]);
        changed.push(pad.id);
      }
    }
    this.saveState();
    this.renderGrid();
    this.renderTimeline();
    this.flashSwapped(changed);
    const n = changed.length;
    this.setStatus(`${kit.label} キットの ${n} 音色を Pad 1〜${n} へ割り当てました`);
  }

  renderPalette() {
    const list = this.el.paletteList;
    if (!list) {
      return;
    }
    const kit = SOUND_KITS.find((k) => k.id === this.selectedKitId);
    this._paletteEntries = this.selectedKitId !== "all" && kit ? kit.items : SOUND_DEFS;
    list.replaceChildren(
      ...this._paletteEntries.map((entry, index) => {
        const chip = makeElement("div", "sound-chip", entry.label);
        chip.dataset.index = String(index);
        chip.style.setProperty("--chip-color", entry.color);
        return chip;
      }),
    );
  }

  initPaletteDrawer() {
    const { soundDrawer, paletteHandle } = this.el;
    if (!soundDrawer) {
      return;
    }
    this._on(paletteHandle, "click", () => {
      const open = soundDrawer.classList.toggle("open");
      soundDrawer.setAttribute("aria-hidden", String(!open));
      paletteHandle.setAttribute("aria-expanded", String(open));
    });
  }

  _onChipPress(e, entry) {
    this.audio.triggerSynth(entry.synth, CHIP_VELOCITY);
    this.startPointerDrag(e, { kind: "sound", sound: entry }, entry.label, entry.color);
  }

  // ---- drag and drop of voices and pads ----

  startPointerDrag(e, payload, ghostLabel, ghostColor) {
    if (e.button !== 0) {
      return;
    }
    this.dragState = {
      startX: e.pageX,
      startY: e.pageY,
      started: false,
      payload,
      ghostLabel,
      ghostColor,
      ghostEl: null,
      hoverPadId: null,
    };
  }

  bindDragAndDrop() {
    const { padsGrid, paletteList } = this.el;
    this._on(padsGrid, "pointerdown", (e) => {
      const padEl = closestIn(e.target, ".pad-btn", padsGrid);
      if (padEl) {
        this._onPadPress(e, padEl.dataset.padId);
      }
    });
    this._on(padsGrid, "contextmenu", (e) => {
      const padEl = closestIn(e.target, ".pad-btn", padsGrid);
      if (padEl) {
        e.preventDefault();
        this._renamePad(padEl.dataset.padId);
      }
    });
    this._on(paletteList, "pointerdown", (e) => {
      const chip = closestIn(e.target, ".sound-chip", paletteList);
      const entry = chip ? this._paletteEntries[Number(chip.dataset.index)] : undefined;
      if (entry) {
        this._onChipPress(e, entry);
      }
    });
    this._on(window, "pointermove", (e) => this._onDragMove(e));
    this._on(window, "pointerup", (e) => this._onDragRelease(e));
    this._on(window, "pointercancel", () => this.cleanupDrag());
  }

  _onDragMove(e) {
    const drag = this.dragState;
    if (!drag) {
      return;
    }
    if (!drag.started) {
      if (Math.hypot(e.pageX - drag.startX, e.pageY - drag.startY) < DRAG_START_PX) {
        return;
      }
      drag.started = true;
      drag.ghostEl = makeElement("div", "drag-ghost", drag.ghostLabel);
      drag.ghostEl.style.setProperty("--ghost-color", drag.ghostColor || GHOST_FALLBACK_COLOUR);
      document.body.append(drag.ghostEl);
      if (drag.payload.kind === "pad") {
        this._padElement(drag.payload.padId)?.classList.add("drag-source");
      }
    }
    drag.ghostEl.style.left = `${e.clientX}px`;
    drag.ghostEl.style.top = `${e.clientY}px`;
    const padEl = this._padElementAt(e.clientX, e.clientY);
    const hoverId = padEl?.dataset.padId ?? null;
    if (hoverId === drag.hoverPadId) {
      return;
    }
    for (const el of this._padElements()) {
      el.classList.remove("drag-over");
    }
    const isSource = drag.payload.kind === "pad" && hoverId === drag.payload.padId;
    if (padEl && !isSource) {
      padEl.classList.add("drag-over");
    }
    drag.hoverPadId = hoverId;
  }

  _onDragRelease(e) {
    const drag = this.dragState;
    if (!drag) {
      return;
    }
    const targetId = drag.started
      ? (this._padElementAt(e.clientX, e.clientY)?.dataset.padId ?? null)
      : null;
    this.cleanupDrag();
    if (targetId === null) {
      return;
    }
    if (drag.payload.kind === "sound") {
      this._dropVoice(drag.payload.sound, targetId);
    } else {
      this._swapPads(drag.payload.padId, targetId);
    }
  }

  cleanupDrag() {
    this.dragState?.ghostEl?.remove();
    for (const el of this._padElements()) {
      el.classList.remove("drag-over", "drag-source");
    }
    this.dragState = null;
  }

  _dropVoice(entry, padId) {
    const pad = this._padById(padId);
    if (!pad) {
      return;
    }
    assignVoice(pad, entry);
    this.saveState();
    this.renderGrid();
    this.flashSwapped([padId]);
    this.triggerPad(padId, PRESS_VELOCITY);
    this.setStatus(`Pad ${padNumber(padId)} の音色を ${pad.label} に変更しました`);
  }

  _swapPads(sourceId, targetId) {
    const source = this._padById(sourceId);
    const target = this._padById(targetId);
    if (!source || !target || source === target) {
      return;
    }
    const sourceVoice = { synth: source.synth, label: source.label, color: source.color };
    assignVoice(source, target);
    assignVoice(target, sourceVoice);
    this.saveState();
    this.renderGrid();
    this.flashSwapped([sourceId, targetId]);
    this.triggerPad(targetId, PRESS_VELOCITY);
    this.setStatus(
      `Pad ${padNumber(sourceId)} と Pad ${padNumber(targetId)} の音色を入れ替えました（Note は各位置に維持）`,
    );
  }

  // ---- knobs ----

  // A controller can send a thousand changes a second; the knobs' state follows
  // every one, the drawing once per frame.
  _renderKnobsNextFrame() {
    if (this._knobFrame) {
      return;
    }
    this._knobFrame = requestAnimationFrame(() => {
      this._knobFrame = 0;
      this.renderKnobs();
    });
  }

  renderKnobs() {
    this.el.knobsGrid?.replaceChildren(
      ...this.knobs.map((knob, index) => this._buildKnobCard(knob, index)),
    );
  }

  _buildKnobCard(knob, index) {
    const card = makeElement("div", "knob-card");
    card.classList.toggle("learning-target", knob.id === this.learningKnobId);
    // Cards are found by position: a loaded project may repeat a knob id.
    card.dataset.index = String(index);
    const select = makeElement("select", "knob-target");
    select.append(...KNOB_TARGETS.map((target) => makeOption(target.id, target.label)));
    select.value = knob.target;
    card.append(
      this._buildDial(knob),
      makeElement("div", "knob-val", this.formatKnobValue(knob)),
      select,
      makeElement("div", "knob-cc", `CC ${knob.cc}`),
    );
    return card;
  }

  _buildDial(knob) {
    const svg = makeSvg("svg", { viewBox: "0 0 46 46", class: "knob-dial" });
    svg.append(
      makeSvg("circle", {
        cx: DIAL_CENTRE,
        cy: DIAL_CENTRE,
        r: DIAL_RING_RADIUS,
        "stroke-width": 4.5,
        style: "fill: var(--knob-face); stroke: var(--knob-ring)",
      }),
    );
    const pickup = this.knobPickupState.get(knob.id);
    if (pickup && !pickup.picked && typeof pickup.lastPhysNorm === "number") {
      const [x, y] = dialPoint(pickup.lastPhysNorm, DIAL_RING_RADIUS);
      svg.append(
        makeSvg("circle", {
          class: "knob-ghost",
          cx: x,
          cy: y,
          r: DIAL_GHOST_RADIUS,
          "fill-opacity": 0.85,
          style: "fill: var(--accent)",
        }),
      );
    }
    const [x2, y2] = dialPoint(knob.norm, DIAL_POINTER_RADIUS);
    svg.append(
      makeSvg("line", {
        class: "knob-pointer",
        x1: DIAL_CENTRE,
        y1: DIAL_CENTRE,
        x2,
        y2,
        "stroke-width": 3.2,
        "stroke-linecap": "round",
        style: "stroke: var(--accent)",
      }),
    );
    return svg;
  }

  applyKnobValue(knob, norm) {
    const n = clamp01(norm);
    if (Number.isNaN(n)) {
      return;
    }
    knob.norm = n;
    KNOB_MAPPINGS.get(knob.target)?.apply(this, n);
  }

  formatKnobValue(knob) {
    const mapping = KNOB_MAPPINGS.get(knob.target);
    return mapping ? mapping.format(clamp01(knob.norm)) : "—";
  }

  getKnobPickup(knobId) {
    let pickup = this.knobPickupState.get(knobId);
    if (!pickup) {
      pickup = { picked: false, lastPhysNorm: null };
      this.knobPickupState.set(knobId, pickup);
    }
    return pickup;
  }

  resetKnobPickup(knobId) {
    if (knobId === undefined) {
      this.knobPickupState.clear();
    } else {
      this.knobPickupState.delete(knobId);
    }
  }

  bindKnobDrag() {
    const grid = this.el.knobsGrid;
    this._on(grid, "pointerdown", (e) => {
      const knob = this._knobOfDial(e.target);
      if (!knob) {
        return;
      }
      e.stopPropagation();
      if (this.learnMode) {
        this.selectKnobForLearning(knob.id);
      } else {
        this.knobDrag = { knob, startY: e.clientY, startNorm: knob.norm };
      }
    });
    this._on(grid, "dblclick", (e) => {
      // A jittery click may have redrawn the dial under the pointer, which sends
      // the double-click to the grid: find the dial by position then.
      const knob =
        this._knobOfDial(e.target) ??
        this._knobOfDial(document.elementFromPoint(e.clientX, e.clientY));
      if (knob) {
        this._resetKnob(knob);
      }
    });
    this._on(grid, "change", (e) => {
      const select = closestIn(e.target, ".knob-target", grid);
      const knob = select ? this._knobOfCard(select) : null;
      if (knob) {
        this._changeKnobTarget(knob, select.value);
      }
    });
    this._on(window, "pointermove", (e) => {
      const drag = this.knobDrag;
      if (!drag) {
        return;
      }
      const norm = drag.startNorm + (drag.startY - e.clientY) / KNOB_DRAG_RANGE_PX;
      this.applyKnobValue(drag.knob, norm);
      this.resetKnobPickup(drag.knob.id);
      this.renderKnobs();
    });
    const endDrag = () => {
      if (this.knobDrag) {
        this.knobDrag = null;
        this.saveState();
      }
    };
    this._on(window, "pointerup", endDrag);
    this._on(window, "pointercancel", endDrag);
  }

  _resetKnob(knob) {
    const def = DEFAULT_KNOBS.find((d) => d.id === knob.id);
    if (!def) {
      return;
    }
    this.applyKnobValue(knob, def.norm);
    this.resetKnobPickup(knob.id);
    this.saveState();
    this.renderKnobs();
  }

  _changeKnobTarget(knob, targetId) {
    knob.target = targetId;
    const positionOf = KNOB_MAPPINGS.get(targetId)?.positionOf;
    if (positionOf) {
      const n = clamp01(positionOf(this));
      knob.norm = Number.isNaN(n) ? knob.norm : n;
    }
    this.resetKnobPickup(knob.id);
    this.saveState();
    this.renderKnobs();
  }

  _knobOfDial(node) {
    const dial = closestIn(node, ".knob-dial", this.el.knobsGrid);
    return dial ? this._knobOfCard(dial) : null;
  }

  _knobOfCard(node) {
    const card = node.closest(".knob-card");
    return card ? (this.knobs[Number(card.dataset.index)] ?? null) : null;
  }

  // ---- rename dialog ----

  initRenameModal() {
    const { renameBackdrop, renameInput, renameSaveBtn, renameResetBtn, renameCancelBtn } = this.el;
    this._on(renameSaveBtn, "click", () => this._saveRename());
    this._on(renameResetBtn, "click", () => {
      const target = this.renameTarget;
      target?.onReset?.();
      this._closeRenameModal();
    });
    this._on(renameCancelBtn, "click", () => this._closeRenameModal());
    this._on(renameInput, "keydown", (e) => {
      if (e.key === "Enter" && !e.isComposing) {
        e.preventDefault();
        this._saveRename();
      } else if (e.key === "Escape") {
        e.preventDefault();
        this._closeRenameModal();
      }
    });
    this._on(renameBackdrop, "click", (e) => {
      if (e.target === renameBackdrop) {
        this._closeRenameModal();
      }
    });
  }

  openRenameModal({ currentValue, onSave, onReset }) {
    const { renameBackdrop, renameInput } = this.el;
    if (!renameBackdrop || !renameInput) {
      return;
    }
    this.renameTarget = { onSave, onReset };
    renameInput.value = currentValue ?? "";
    renameBackdrop.classList.add("open");
    renameBackdrop.setAttribute("aria-hidden", "false");
    setTimeout(() => {
      renameInput.focus();
      renameInput.select();
    }, RENAME_FOCUS_DELAY_MS);
  }

  _saveRename() {
    const target = this.renameTarget;
    if (target) {
      target.onSave?.(cutText(this.el.renameInput?.value.trim() ?? "", RENAME_MAX_CHARS));
    }
    this._closeRenameModal();
  }

  _closeRenameModal() {
    const backdrop = this.el.renameBackdrop;
    backdrop?.classList.remove("open");
    backdrop?.setAttribute("aria-hidden", "true");
    this.renameTarget = null;
  }

  // ---- filled in by the transport, timeline, MIDI, file and preference work ----
  // Start-up and the views above already call these; until then they do nothing.

  // "system" follows the desktop's colour scheme, live; the selector shows the mode itself.
  applyTheme(mode) {
    const resolved = mode === "system" ? (this.systemDarkQuery?.matches ? "dark" : "light") : mode;
    document.documentElement.setAttribute("data-theme", resolved);
    if (this.el.themeSelect) {
      this.el.themeSelect.value = mode;
    }
  }

  initTheme() {
    this.applyTheme(this.currentThemeMode);
    this._on(this.systemDarkQuery, "change", () => {
      if (this.currentThemeMode === "system") {
        this.applyTheme("system");
      }
    });
    this._on(this.el.themeSelect, "change", () => {
      const mode = this.el.themeSelect.value;
      this.currentThemeMode = THEME_MODES.includes(mode) ? mode : "system";
      writeStored(STORAGE_KEYS.THEME, this.currentThemeMode);
      this.applyTheme(this.currentThemeMode);
    });
  }

  applyBtnStyle(_style) {}

  initTopDrawer() {}

  initTimelineResizer() {}

  bindKeyboard() {}

  initVuMeter() {}

  initWindowSizePersistence() {}

  applyUiZoom(_zoom, _showStatus = true) {}

  renderTimeline() {}

  updateTransportUI(_isPlaying, _recordPhase) {}

  updateBeatIndicator(_bar, _beat, _isCountIn) {}

  clearBeatIndicator() {}

  updatePlayheadUI(_ratio) {}

  // ---- helpers ----

  _on(target, type, handler) {
    target?.addEventListener(type, handler, { signal: this._listeners.signal });
  }

  _padById(padId) {
    return this.pads.find((pad) => pad.id === padId) ?? null;
  }

  _padElements() {
    return this.el.padsGrid ? [...this.el.padsGrid.children] : [];
  }

  _padElement(padId) {
    return this._padElements().find((el) => el.dataset.padId === padId) ?? null;
  }

  _padElementAt(x, y) {
    return closestIn(document.elementFromPoint(x, y), ".pad-btn", this.el.padsGrid);
  }
}

function findElements(doc) {
  const els = {};
  for (const [name, id] of Object.entries(ELEMENT_IDS)) {
    els[name] = doc.getElementById(id);
  }
  return els;
}

function shellBridge() {
  return globalThis.vekkoShell ?? null;
}

function isMidiNumber(n) {
  return Number.isInteger(n) && n >= 0 && n <= MIDI_MAX;
}

function portName(port) {
  return typeof port === "string" && port !== "" ? port : "MIDI";
}

// A physical knob takes over once it is close to the knob's position or has
// passed over it since the last message.
function reachesKnob(last, x, position) {
  if (Math.abs(x - position) <= PICKUP_THRESHOLD) {
    return true;
  }
  if (typeof last !== "number") {
    return false;
  }
  return (last <= position && x >= position) || (last >= position && x <= position);
}

function readStored(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Preferences are best effort: a full or blocked storage must not break the page.
function writeStored(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // the preference then lasts for this run only
  }
}

function readChoice(key, choices, fallback) {
  const stored = readStored(key);
  return choices.includes(stored) ? stored : fallback;
}

function readZoom() {
  const zoom = Number(readStored(STORAGE_KEYS.UI_ZOOM));
  if (!Number.isFinite(zoom) || zoom === 0) {
    return 1;
  }
  return Math.min(UI_ZOOM_MAX, Math.max(UI_ZOOM_MIN, zoom));
}

function makeElement(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) {
    el.textContent = String(text);
  }
  return el;
}

function makeOption(value, text) {
  const option = document.createElement("option");
  option.value = value;
  option.textContent = text;
  return option;
}

function makeSvg(tag, attributes) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) {
    el.setAttribute(name, String(value));
  }
  return el;
}

function setText(el, text) {
  if (el) {
    el.textContent = text;
  }
}

// The element matching selector at or above node, only inside container.
function closestIn(node, selector, container) {
  const el = node instanceof Element ? node.closest(selector) : null;
  return el && container?.contains(el) ? el : null;
}

function padNumber(padId) {
  return String(padId).replace(/^pad/, "");
}

function assignVoice(pad, voice) {
  pad.synth = voice.synth;
  pad.label = voice.label;
  pad.color = voice.color;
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

// Position on the dial at radius r for a knob position, one decimal per coordinate.
function dialPoint(norm, radius) {
  const deg = DIAL_START_DEG + clamp01(norm) * DIAL_SWEEP_DEG - 90;
  const rad = (deg * Math.PI) / 180;
  const x = DIAL_CENTRE + radius * Math.cos(rad);
  const y = DIAL_CENTRE + radius * Math.sin(rad);
  return [x.toFixed(1), y.toFixed(1)];
}

// Never leaves half of a surrogate pair at the end.
function cutText(text, max) {
  if (text.length <= max) {
    return text;
  }
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

function errorText(err) {
  return typeof err?.message === "string" ? err.message : String(err);
}

const app = new VekkoApp();
window.vekkoApp = app;
// Resolves when start-up has drawn the page; tests and benchmarks wait for it.
app.ready = app.init();
