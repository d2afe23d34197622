// The page's controller. It holds the musician's working state (pads, knobs,
// project name, learn mode, selection), builds the engine, sequencer, MIDI
// manager, about dialog and catalogue, and turns every request of a view and
// every MIDI event into a state change, a redraw from state, an autosave and
// one status line. Views own their elements; this file owns no element.
import { AboutDialog } from "./about-dialog.js";
import { AudioEngine } from "./audio-engine.js";
import {
  APP_VERSION,
  DEFAULT_KNOBS,
  SOUND_DEFS,
  SOUND_KITS,
  STORAGE_KEYS,
  cloneDefaultKnobs,
  cloneDefaultPads,
} from "./constants.js";
import { EventBus } from "./event-bus.js";
import { FileActions } from "./file-actions.js";
import { I18nManager } from "./i18n.js";
import { KeyboardShortcuts } from "./keyboard-shortcuts.js";
import { KnobMapping } from "./knob-mapping.js";
import { KnobPanel } from "./knob-panel.js";
import { LevelMeter } from "./level-meter.js";
import { MainToolbar } from "./main-toolbar.js";
import { LiveVoices } from "./live-voices.js";
import { MidiManager } from "./midi-manager.js";
import { PadGrid } from "./pad-grid.js";
import { ButtonLabels } from "./button-labels.js";
import { PageElements } from "./page-elements.js";
import { Preferences } from "./preferences.js";
import { PreferencesDrawer } from "./preferences-drawer.js";
import { ProjectStore } from "./project-store.js";
import { RenameDialog } from "./rename-dialog.js";
import { LoopSequencer, LOOKAHEAD_S, TICK_MS } from "./sequencer.js";
import { ShellBridge } from "./shell-bridge.js";
import { SoundPalette } from "./sound-palette.js";
import { StatusBar } from "./status-bar.js";
import { TapCalibration } from "./tap-calibration.js";
import { Theme } from "./theme.js";
import { TimelineEdits } from "./timeline-edits.js";
import { TimelineResizer } from "./timeline-resizer.js";
import { TimelineView } from "./timeline-view.js";
import { TransportBar } from "./transport-bar.js";
import { VoiceDrag } from "./voice-drag.js";
import { WindowState } from "./window-state.js";

// Start-up benchmarks measure from here.
performance.mark("vekko:app-start");

const DEFAULT_PROJECT_NAME = "無題プロジェクト";
const READY_TEXT = "MIDI受信待機中（パッドをクリック、または物理パッドを叩いて発音）";
const AUDIO_READY_TEXT = "Audio: Ready";
const LEARN_ON_TEXT = "割当モード: パッドを選んで物理パッドを叩く / ノブを選んで物理ノブを回す";
const SAVE_ERROR_PREFIX = "保存エラー: ";
const MIDI_MAX = 127;

const PRESS_VELOCITY = 110;
const CHIP_VELOCITY = 105;
const PAD_FLASH_MS = 110;
const LOOP_FLASH_MS = 100;
const SPECTRUM_BANDS = 12;
// Calibration: the first click sounds this long after the button, so that the
// musician can get ready; clicks are placed like the loop's, ahead of the audio clock.
const CALIBRATION_LEAD_S = 0.6;

const THEME_MODES = ["system", "light", "dark"];
const BTN_STYLES = ["text", "icon", "both"];

export class VekkoApp {
  constructor() {
    this.projectName = DEFAULT_PROJECT_NAME;
    this.pads = cloneDefaultPads();
    this.knobs = cloneDefaultKnobs();
    this.learnMode = false;
    this.learningPadId = null;
    this.learningKnobId = null;
    this.knobPickupState = new Map();
    this.timelineZoom = 1;
    this.selectedEvent = null;
    this.systemDarkQuery = globalThis.matchMedia?.("(prefers-color-scheme: dark)") ?? null;
    this.currentThemeMode = Preferences.readChoice(STORAGE_KEYS.THEME, THEME_MODES, "system");
    this.btnStyle = Preferences.readChoice(STORAGE_KEYS.BTN_STYLE, BTN_STYLES, "text");
    this.i18n = new I18nManager();
    this.renameTarget = null;
    this.selectedKitId = "analog";
    this.uiZoom = Preferences.readZoom();
    this.shell = ShellBridge.page();
    // The tap calibration under way, or null; its timer places the clicks.
    this.calibration = null;
    this._calibrationTimer = null;

    this.audio = new AudioEngine({
      onReady: () => this.statusBar.showAudioState(AUDIO_READY_TEXT),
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
    this.liveVoices = new LiveVoices({ shell: this.shell });
    this.midi = new MidiManager({
      shell: this.shell,
      onPortsUpdated: (text) => this.statusBar.showMidiBadge(text),
      onNote: (payload) => this.handleMidiNote(payload),
      onCc: (payload) => this.handleMidiCc(payload),
    });
    const el = PageElements.lookup(document);
    this.aboutDialog = new AboutDialog({
      onStatusNotice: (text) => this.setStatus(text),
      shell: this.shell,
      elements: el.about,
      aboutBtn: el.toolbar.aboutBtn,
      siteLink: el.toolbar.siteLink,
    });
    this.files = new FileActions({
      store: ProjectStore,
      render: (params) => this.audio.renderLoopToWavBytes(params),
      getState: () => ({
        projectName: this.projectName,
        audio: this.audio,
        sequencer: this.sequencer,
        knobs: this.knobs,
        pads: this.pads,
      }),
      setStatus: (text) => this.setStatus(text),
      onSaved: (name) => this._onProjectSaved(name),
      applyProject: (doc) => this._openProject(doc),
    });
    this._buildViews(el);
    this._knobFrame = 0;
    this._noteDragSnapshot = null;
    this.timelineLabelWidth = 96;
  }

  // Views own their elements and talk back through the bus; every listener
  // they add is bound to one signal.
  _buildViews(el) {
    this.bus = new EventBus();
    this._listeners = new AbortController();
    const args = [this.bus, this._listeners.signal];
    this.statusBar = new StatusBar(el.status);
    this.toolbar = new MainToolbar(el.toolbar, ...args, el.body);
    this.theme = new Theme(
      { root: el.root, themeSelect: el.prefs.themeSelect },
      ...args,
      this.systemDarkQuery,
    );
    this.transportBar = new TransportBar(el.transport, ...args);
    this.padGrid = new PadGrid(el.pads, ...args);
    this.voiceDrag = new VoiceDrag({ body: el.body }, ...args, this.padGrid);
    this.palette = new SoundPalette(el.palette, ...args);
    this.knobPanel = new KnobPanel(el.knobs, ...args);
    this.timelineView = new TimelineView(el.timeline, ...args);
    this.timelineResizer = new TimelineResizer(el.timeline, ...args);
    this.renameDialog = new RenameDialog(el.rename, ...args);
    this.prefsDrawer = new PreferencesDrawer(el.prefs, ...args, el.body);
    this.buttonLabels = new ButtonLabels({ root: el.body }, ...args, (key) => this.i18n.t(key));
    this.levelMeter = new LevelMeter(el.meters, ...args, () => this._sampleOutput());
    this.keyboard = new KeyboardShortcuts({ target: window }, ...args, () => ({
      dialogOpen: this.aboutDialog.isOpen() || this.renameDialog.isOpen,
      hasSelection: this.sequencer.recordedEvents.includes(this.selectedEvent),
      pads: this.pads,
    }));
    this.windowState = new WindowState({ win: window }, ...args, () =>
      this.shell.invoke("get_window_size"),
    );
  }

  // The one table from view requests to the controller's methods.
  bindEvents() {
    const requests = {
      "toggle-learn": () => this.toggleLearnMode(),
      "refresh-midi": () => this.midi.refresh(),
      "theme-select": ({ mode }) => this.setThemeMode(mode),
      "system-theme-change": () => this.currentThemeMode === "system" && this.applyTheme("system"),
      "pad-press": ({ padId, event }) => this._onPadPress(event, padId),
      "pad-menu": ({ padId }) => this._renamePad(padId),
      "voice-drop": ({ sound, padId }) => this._dropVoice(sound, padId),
      "pad-drop": ({ sourceId, targetId }) => this._swapPads(sourceId, targetId),
      "kit-select": ({ kitId }) => this.selectKit(kitId),
      "kit-apply": () => this.applyKitToPads(),
      "chip-press": ({ entry, event }) => this._onChipPress(event, entry),
      "knob-press": ({ knob, clientY }) => this._onKnobPress(knob, clientY),
      "knob-drag": ({ knob, norm }) => this._dragKnob(knob, norm),
      "knob-drag-end": () => this.saveState(),
      "knob-reset": ({ knob }) => this._resetKnob(knob),
      "knob-target": ({ knob, targetId }) => this._changeKnobTarget(knob, targetId),
      "rename-save": ({ text }) => this._finishRename((target) => target.onSave?.(text)),
      "rename-reset": () => this._finishRename((target) => target.onReset?.()),
      "rename-close": () => this._finishRename(() => {}),
      "transport-play": () => this.togglePlay(),
      "transport-record": () => this.toggleRecord(),
      capture: () => this.captureLastPass(),
      "metronome-toggle": () => this.toggleMetronome(),
      "tempo-change": ({ text }) => this.setTempoFromText(text),
      "bars-change": ({ text }) => this.setBarsFromText(text),
      "master-volume": ({ value }) => this.setMasterVolume(value),
      undo: () => this.performUndo(),
      redo: () => this.performRedo(),
      "timeline-zoom": ({ value }) => this.setTimelineZoom(value),
      "quantize-grid": ({ grid }) => this.setQuantizeGrid(grid),
      "auto-quantize-toggle": () => this.toggleAutoQuantize(),
      quantize: () => this.quantizeLoop(),
      "clear-loop": () => this.clearLoop(),
      "note-press": () => (this._noteDragSnapshot = this.sequencer._cloneEvents()),
      "note-select": ({ event }) => this.selectEvent(event),
      "note-move": ({ event, beatPos }) => this.moveEvent(event, beatPos),
      "note-delete": ({ event, label }) => this.deleteEvent(event, label),
      "note-add": ({ padId, beatPos }) => this.addEvent(padId, beatPos),
      "lane-deselect": () => this.selectEvent(null),
      "label-width": ({ width, final }) => this.applyTimelineLabelWidth(width, final),
      "timeline-height": ({ height }) => this.storeTimelineHeight(height),
      "zoom-in": () => this.applyUiZoom(Math.round((this.uiZoom + 0.1) * 10) / 10),
      "zoom-out": () => this.applyUiZoom(Math.round((this.uiZoom - 0.1) * 10) / 10),
      "zoom-reset": () => this.applyUiZoom(1),
      nudge: ({ direction, fine }) => this.nudgeSelectedEvent(direction, fine),
      "delete-selection": () => this.deleteSelectedEvent(),
      deselect: () => this.selectEvent(null),
      "pad-key": ({ padId, velocity }) => this.triggerPad(padId, velocity),
      save: () => this.files.save(),
      open: () => this.files.open(),
      export: ({ format }) => this.files.export(format),
      reset: () => this.resetProject(),
      "btn-style": ({ style }) => this.applyBtnStyle(style),
      "record-offset": ({ text }) => this.setRecordOffset(text),
      calibrate: () => (this.calibration ? this.cancelCalibration() : this.startCalibration()),
      language: ({ lang }) => this.setLanguage(lang),
      "prefs-order": ({ order }) =>
        Preferences.write(STORAGE_KEYS.PREF_ORDER, JSON.stringify(order)),
      relabel: ({ key, text }) => this.relabelButton(key, text),
      "window-size": ({ width, height }) =>
        Preferences.write(STORAGE_KEYS.WINDOW_SIZE, JSON.stringify({ width, height })),
    };
    for (const [name, handler] of Object.entries(requests)) {
      this.bus.on(name, handler, this._listeners.signal);
    }
  }

  // ---- start-up and state ----

  async init() {
    await this.i18n.init();
    this.loadSavedState();
    this.bindEvents();
    this.initTheme();
    this.applyBtnStyle(this.btnStyle);
    this.initTopDrawer();
    this.setRecordOffset(Preferences.read(STORAGE_KEYS.RECORD_OFFSET), false);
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
    this._syncLiveVoices();
    this._initMidi();
    this.initWindowSizePersistence();
    if (this.uiZoom !== 1) {
      this.applyUiZoom(this.uiZoom, false);
    }
    // Start-up benchmarks measure to here: the frame that shows the pads.
    requestAnimationFrame(() => performance.mark("vekko:drawn"));
    this._warmUpAudio();
  }

  // The audio context and a session's first voice are slow to build (about
  // 40 ms in the web view here, far more on a cold start); inside the first
  // hit's handler they would make that hit, and every note queued behind it,
  // late. So both happen once the page has painted, off any input's path.
  _warmUpAudio() {
    requestAnimationFrame(() =>
      setTimeout(() => {
        this.audio.warmUp(this.pads.map((pad) => pad.synth));
      }, 0),
    );
  }

  loadSavedState() {
    const stored = ProjectStore.loadFromLocalStorage();
    if (stored?.kind === "project") {
      this.applyProjectData(stored.data);
      // The page's markup reads "Bar 1 / 2" whatever the restored loop length.
      this.clearBeatIndicator();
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
      this._syncLiveVoices();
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
    this.statusBar.show(text);
  }

  updateWindowTitle() {
    const title = `Vekko v${APP_VERSION} — ${this.projectName}`;
    document.title = title;
    this.shell.setTitle(title);
  }

  showSelectedNoteStatus(ev) {
    if (!ev) {
      this.setStatus(READY_TEXT);
      return;
    }
    const name = this.padById(ev.padId)?.label || ev.label || ev.padId;
    const beat = Number(ev.beatPos).toFixed(2);
    this.setStatus(
      `選択中: ${name} (Beat ${beat}) ｜ ←/→: 移動 ｜ ⌥+←/→: 微調整 ｜ Del: 削除 ｜ Esc: 解除`,
    );
  }

  // A failure of either stays in the console instead of stopping the start-up.
  _initAboutDialog() {
    try {
      this.aboutDialog.init();
    } catch (err) {
      console.error("VekkoApp: about dialog failed to start:", err);
    }
  }

  _initMidi() {
    // Started here, in its turn, and not waited for.
    this.midi.init().catch((err) => console.error("VekkoApp: MIDI failed to start:", err));
  }

  // ---- controls and language ----

  bindControls() {
    this.palette.bind();
    this.toolbar.bind();
    this.transportBar.bind();
    this.timelineView.bind();
  }

  applyUiLanguage() {
    this.i18n.applyDom(document);
    this.prefsDrawer.showLanguage(this.i18n.lang);
    this.transportBar.setBarUnit(this.i18n.t("transport.barUnit"));
    this.syncTransportInputs();
    this.updateTransportUI(this.sequencer.isPlaying, this.sequencer.recordPhase);
    this.renderKitSelect();
    this.renderPalette();
    this.renderTimeline();
  }

  syncTransportInputs() {
    const seq = this.sequencer;
    this.transportBar.showInputs({
      bpm: seq.bpm,
      bars: seq.bars,
      metronomeOn: seq.metronomeOn,
      masterVolume: this.audio.masterVolume,
    });
    this.timelineView.showControls({
      grid: seq.quantizeGrid,
      autoQuantize: seq.autoQuantize,
      autoQuantizeText: this.i18n.t("timeline.autoQuantize", {
        state: seq.autoQuantize ? "ON" : "OFF",
      }),
    });
  }

  // ---- theme ----

  initTheme() {
    this.theme.bind();
    this.applyTheme(this.currentThemeMode);
  }

  applyTheme(mode) {
    this.theme.apply(mode);
  }

  setThemeMode(mode) {
    this.currentThemeMode = THEME_MODES.includes(mode) ? mode : "system";
    Preferences.write(STORAGE_KEYS.THEME, this.currentThemeMode);
    this.applyTheme(this.currentThemeMode);
  }

  // ---- pads ----

  padById(padId) {
    return this.pads.find((pad) => pad.id === padId) ?? null;
  }

  renderGrid() {
    this.padGrid.render(this.pads, this.learningPadId);
  }

  // `ageS`: how long ago the hit was played (a MIDI note on its way); it is
  // recorded there, while it sounds and lights now.
  triggerPad(padId, velocity = 100, sounded = false, ageS = 0) {
    const pad = this.padById(padId);
    if (!pad) {
      return;
    }
    if (sounded) {
      this.audio.meterSynth(pad.synth, velocity);
      this.levelMeter.wake();
    } else {
      this._sound(pad.synth, velocity);
    }
    this.flashPadActive(padId, PAD_FLASH_MS);
    const seq = this.sequencer;
    if (this.calibration) {
      this._calibrationTap(ageS);
    } else if (seq.recordEvent(pad, velocity, ageS)) {
      this.saveState();
      this.renderTimeline();
      const gridMs = seq.lastHitGridMs;
      this.transportBar.showTiming(gridMs === null ? null : TapCalibration.formatMs(gridMs));
    } else {
      seq.rememberHit(pad, velocity, ageS);
    }
  }

  flashPadActive(padId, durationMs = PAD_FLASH_MS) {
    this.padGrid.flash(padId, durationMs);
  }

  flashSwapped(padIds) {
    this.padGrid.flashSwapped(padIds);
  }

  _onPadPress(event, padId) {
    if (this.learnMode) {
      this.selectPadForLearning(padId);
      return;
    }
    const pad = this.padById(padId);
    if (pad) {
      this.triggerPad(padId, PRESS_VELOCITY);
      this.startPointerDrag(event, { kind: "pad", padId }, pad.label, pad.color);
    }
  }

  _renamePad(padId) {
    const pad = this.padById(padId);
    if (!pad) {
      return;
    }
    // Looked up again on save: the pad list may have been replaced meanwhile.
    const relabel = (label) => {
      const target = this.padById(padId);
      if (target && typeof label === "string") {
        target.label = label;
      }
      this.saveState();
      this.renderGrid();
      this.renderTimeline();
    };
    this.openRenameModal({
      currentValue: pad.label,
      onSave: (text) => text !== "" && relabel(text),
      onReset: () => {
        const synth = this.padById(padId)?.synth;
        relabel(SOUND_DEFS.find((entry) => entry.synth === synth)?.label);
      },
    });
  }

  // ---- drag and drop of voices and pads ----

  get dragState() {
    return this.voiceDrag.state;
  }

  startPointerDrag(event, payload, ghostLabel, ghostColor) {
    this.voiceDrag.start(event, payload, ghostLabel, ghostColor);
  }

  cleanupDrag() {
    this.voiceDrag.cleanup();
  }

  bindDragAndDrop() {
    this.padGrid.bind();
    this.voiceDrag.bind();
  }

  _dropVoice(entry, padId) {
    const pad = this.padById(padId);
    if (!pad) {
      return;
    }
    assignVoice(pad, entry);
    this.saveState();
    this.renderGrid();
    this.flashSwapped([padId]);
    this.triggerPad(padId, PRESS_VELOCITY);
    this.setStatus(`Pad ${PadGrid.padNumber(padId)} の音色を ${pad.label} に変更しました`);
  }

  _swapPads(sourceId, targetId) {
    const source = this.padById(sourceId);
    const target = this.padById(targetId);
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
    const [a, b] = [PadGrid.padNumber(sourceId), PadGrid.padNumber(targetId)];
    this.setStatus(`Pad ${a} と Pad ${b} の音色を入れ替えました（Note は各位置に維持）`);
  }

  // ---- kits and palette ----

  renderKitSelect() {
    this.palette.renderKitSelect(this.selectedKitId, this.i18n.t("sections.allKits"));
  }

  renderPalette() {
    this.palette.render(this.selectedKitId);
  }

  initPaletteDrawer() {
    this.palette.bindDrawer();
  }

  selectKit(kitId) {
    this.selectedKitId = kitId;
    this.renderKitSelect();
    this.renderPalette();
  }

  applyKitToPads() {
    const kit = SOUND_KITS.find((k) => k.id === this.selectedKitId);
    if (!kit) {
      return;
    }
    const changed = [];
    const count = Math.min(this.pads.length, kit.items.length);
    for (let i = 0; i < count; i++) {
      const pad = this.padById(`pad${i + 1}`);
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

  _onChipPress(event, entry) {
    this._sound(entry.synth, CHIP_VELOCITY);
    this.startPointerDrag(event, { kind: "sound", sound: entry }, entry.label, entry.color);
  }

  // ---- knobs ----

  get knobDrag() {
    return this.knobPanel.drag;
  }

  renderKnobs() {
    this.knobPanel.render(this.knobs, {
      learningKnobId: this.learningKnobId,
      pickupOf: (knobId) => this.knobPickupState.get(knobId),
      format: (knob) => this.formatKnobValue(knob),
    });
  }

  // A controller can send a thousand changes a second; the knobs' state follows
  // every one, the drawing once per frame.
  _renderKnobsNextFrame() {
    if (!this._knobFrame) {
      this._knobFrame = requestAnimationFrame(() => {
        this._knobFrame = 0;
        this.renderKnobs();
      });
    }
  }

  bindKnobDrag() {
    this.knobPanel.bind();
  }

  applyKnobValue(knob, norm) {
    const effects = KnobMapping.apply(knob, norm, { audio: this.audio, sequencer: this.sequencer });
    for (const effect of effects) {
      if (effect === "gain") {
        this.audio.applyMasterGain();
      } else if (effect === "filter") {
        this.audio.applyMasterFilter();
      } else if (effect === "inputs") {
        this.syncTransportInputs();
      }
    }
    this.liveVoices.syncSound(this.audio);
  }

  // The shell sounds MIDI notes itself when it can; it must hear every change
  // to the pads, the learn mode and the master sound (every change is saved).
  _syncLiveVoices() {
    this.liveVoices.syncPads(this.pads, this.learnMode);
    this.liveVoices.syncSound(this.audio);
  }

  formatKnobValue(knob) {
    return KnobMapping.format(knob);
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

  _onKnobPress(knob, clientY) {
    if (this.learnMode) {
      this.selectKnobForLearning(knob.id);
    } else {
      this.knobPanel.beginDrag(knob, clientY);
    }
  }

  _dragKnob(knob, norm) {
    this.applyKnobValue(knob, norm);
    this.resetKnobPickup(knob.id);
    this.renderKnobs();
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
    const position = KnobMapping.positionFor(targetId, {
      audio: this.audio,
      sequencer: this.sequencer,
    });
    if (position !== null) {
      knob.norm = position;
    }
    this.resetKnobPickup(knob.id);
    this.saveState();
    this.renderKnobs();
  }

  // ---- MIDI notes, control changes and learn mode ----

  toggleLearnMode() {
    this.learnMode = !this.learnMode;
    this.learningPadId = null;
    this.learningKnobId = null;
    this.liveVoices.syncPads(this.pads, this.learnMode);
    this.toolbar.showLearnMode(this.learnMode);
    this.updateTransportUI(this.sequencer.isPlaying, this.sequencer.recordPhase);
    this.renderGrid();
    this.renderKnobs();
    this.setStatus(this.learnMode ? LEARN_ON_TEXT : READY_TEXT);
  }

  // Learn-mode selection; the binding itself happens when the MIDI message comes.
  selectPadForLearning(padId) {
    const pad = this.padById(padId);
    if (!pad) {
      return;
    }
    this.learningKnobId = null;
    this.learningPadId = padId;
    this.renderKnobs();
    this.renderGrid();
    this.setStatus(
      `Pad ${PadGrid.padNumber(padId)} (${pad.label}) に割り当てる物理パッドを叩いてください...`,
    );
  }

  selectKnobForLearning(knobId) {
    this.learningPadId = null;
    this.learningKnobId = knobId;
    this.renderGrid();
    this.renderKnobs();
    this.setStatus(`${knobId} に割り当てる物理ノブを少し回してください...`);
  }

  // `sounded`: the shell played the note already; the page does all the rest.
  handleMidiNote({ port, note, velocity, sounded, receivedAt } = {}) {
    const ageS = MidiManager.noteAgeSeconds(receivedAt);
    this.setStatus(`受信: ${portName(port)} / Note ${note} / Vel ${velocity}`);
    // An empty payload matches nothing, not even a pad waiting to learn.
    if (!isMidiNumber(note)) {
      return;
    }
    if (this.learnMode && this.learningPadId !== null) {
      const padId = this.learningPadId;
      const pad = this.padById(padId);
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
      this.triggerPad(pad.id, velocity, sounded === true, ageS);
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
      if (!pickup.picked && !KnobMapping.reaches(pickup.lastPhysNorm, x, knob.norm)) {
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

  // ---- rename dialog ----

  initRenameModal() {
    this.renameDialog.bind();
    this.buttonLabels.bind();
  }

  // A button's label is a custom label of its message key; blank restores it.
  relabelButton(key, text) {
    const relabel = (label) => {
      this.i18n.setCustomLabel(key, label);
      this.applyUiLanguage();
    };
    this.openRenameModal({ currentValue: text, onSave: relabel, onReset: () => relabel("") });
  }

  // target: { currentValue, onSave(text), onReset() }
  openRenameModal({ currentValue, onSave, onReset }) {
    if (this.renameDialog.open(currentValue)) {
      this.renameTarget = { onSave, onReset };
    }
  }

  _finishRename(action) {
    const target = this.renameTarget;
    if (target) {
      action(target);
    }
    this.renameDialog.close();
    this.renameTarget = null;
  }

  // ---- transport ----

  updateTransportUI(isPlaying, recordPhase) {
    // The metronome's gaps must not let the meters fall idle while the loop runs.
    this.levelMeter.hold(isPlaying);
    const t = (key) => this.i18n.t(key);
    this.transportBar.showTransport({
      isPlaying,
      recordPhase,
      learnMode: this.learnMode,
      texts: {
        play: t("transport.play"),
        stop: t("transport.stop"),
        rec: t("transport.rec"),
        recActive: t("transport.recActive"),
        count: t("transport.count"),
      },
    });
  }

  updateBeatIndicator(bar, beat, isCountIn) {
    this.transportBar.showBeat(bar, beat, isCountIn, this.sequencer.bars);
  }

  clearBeatIndicator() {
    this.transportBar.clearBeat(this.sequencer.bars);
  }

  updatePlayheadUI(ratio) {
    this.timelineView.showPlayhead(ratio);
  }

  // The transport ends a calibration first: its clicks would mix with the loop's.
  togglePlay() {
    this.cancelCalibration();
    if (this.sequencer.isPlaying) {
      this.sequencer.stop();
    } else {
      this.sequencer.start(false);
    }
  }

  toggleRecord() {
    this.cancelCalibration();
    this.sequencer.toggleRecord();
  }

  // The hits played in the last pass without recording become a take.
  captureLastPass() {
    const count = this.sequencer.captureHits();
    if (count === 0) {
      this.setStatus("キャプチャできる演奏がありません");
      return;
    }
    this._afterEdit();
    this.setStatus(`${count} 音をキャプチャしました`);
  }

  toggleMetronome() {
    this.sequencer.metronomeOn = !this.sequencer.metronomeOn;
    this.syncTransportInputs();
    this.saveState();
  }

  // A text that is not a number changes nothing; tempo knobs keep their position.
  setTempoFromText(text) {
    const bpm = Number.parseInt(text, 10);
    if (Number.isNaN(bpm)) {
      return;
    }
    this.sequencer.bpm = Math.min(240, Math.max(40, bpm));
    this.syncTransportInputs();
    this.saveState();
  }

  // Hits beyond a shortened loop stay in the list and come back when it grows.
  setBarsFromText(text) {
    const bars = Number.parseInt(text, 10);
    this.sequencer.bars = Number.isNaN(bars) ? 2 : bars;
    this.saveState();
    this.renderTimeline();
    if (!this.sequencer.isPlaying) {
      this.clearBeatIndicator();
    }
  }

  // The LCD's volume drag, wheel and reset; every "master" knob follows.
  setMasterVolume(value) {
    const v = Math.min(150, Math.max(0, Math.round(Number(value) || 0)));
    this.audio.masterVolume = v;
    this.transportBar.showVolume(v);
    this.audio.applyMasterGain();
    this.liveVoices.syncSound(this.audio);
    for (const knob of this.knobs) {
      if (knob.target === "master") {
        knob.norm = v / 150;
        this.resetKnobPickup(knob.id);
      }
    }
    this.renderKnobs();
    this.saveState();
  }

  // ---- history and timeline controls ----

  updateHistoryButtons() {
    this.timelineView.showHistory(this.sequencer.canUndo(), this.sequencer.canRedo());
  }

  performUndo() {
    this._historyStep(this.sequencer.undo(), "操作を元に戻しました");
  }

  performRedo() {
    this._historyStep(this.sequencer.redo(), "操作をやり直しました");
  }

  _historyStep(taken, message) {
    if (taken) {
      this.saveState();
      this.renderTimeline();
      this.setStatus(message);
    }
  }

  setTimelineZoom(value) {
    const zoom = Number.parseFloat(value);
    this.timelineZoom = Number.isNaN(zoom) ? 1 : zoom;
    this.renderTimeline();
    this.setStatus(`タイムラインズームを ${this.timelineZoom}x に変更しました`);
  }

  setQuantizeGrid(grid) {
    this.sequencer.quantizeGrid = grid;
    this.saveState();
    this.renderTimeline();
    this.setStatus(`クオンタイズグリッドを ${grid} に変更しました`);
  }

  toggleAutoQuantize() {
    const seq = this.sequencer;
    seq.autoQuantize = !seq.autoQuantize;
    this.transportBar.showTiming(null);
    this.syncTransportInputs();
    this.saveState();
    this.setStatus(
      seq.autoQuantize
        ? `リアルタイム録音クオンタイズを ON にしました (${seq.quantizeGrid})`
        : "リアルタイム録音クオンタイズを OFF にしました",
    );
  }

  // The message shows even when nothing moved; only a move makes a history step.
  quantizeLoop() {
    this.sequencer.quantize(this.sequencer.quantizeGrid);
    this.saveState();
    this.renderTimeline();
    this.setStatus(`${this.sequencer.quantizeGrid} グリッドにクオンタイズしました`);
  }

  // Nothing before a clear can be undone.
  clearLoop() {
    this.sequencer.clearEvents(false);
    this.sequencer.clearHistory();
    this.saveState();
    this.renderTimeline();
    this.setStatus("録音ループをクリアしました");
  }

  // ---- timeline ----

  renderTimeline() {
    const seq = this.sequencer;
    const events = seq.recordedEvents;
    if (this.selectedEvent && !events.includes(this.selectedEvent)) {
      this.selectedEvent = null;
    }
    this.timelineView.render({
      events,
      pads: this.pads,
      bars: seq.bars,
      div: seq.getGridDiv(),
      zoom: this.timelineZoom,
      selectedEvent: this.selectedEvent,
      countText: this.i18n.t("sections.noteCount", { count: events.length }),
      emptyText: this.i18n.t("timeline.empty"),
      snap: (raw) => seq.snapBeatPos(raw),
    });
    this.updateHistoryButtons();
  }

  // Selecting auditions the hit with its pad's current voice.
  selectEvent(ev) {
    if (ev === null) {
      if (this.selectedEvent) {
        this.selectedEvent = null;
        this.renderTimeline();
        this.setStatus(READY_TEXT);
      }
      return;
    }
    this.selectedEvent = ev;
    const pad = this.padById(ev.padId);
    this._sound(pad ? pad.synth : ev.synth, ev.vel);
    if (pad) {
      this.flashPadActive(pad.id, PAD_FLASH_MS);
    }
    this.renderTimeline();
    this.showSelectedNoteStatus(ev);
  }

  // A drag that ends where it started leaves no history step.
  moveEvent(ev, beatPos) {
    const snapshot = this._noteDragSnapshot;
    this._noteDragSnapshot = null;
    if (!this.sequencer.recordedEvents.includes(ev) || beatPos === ev.beatPos) {
      return;
    }
    this.sequencer.pushHistory(snapshot ?? undefined);
    ev.beatPos = beatPos;
    this.selectedEvent = ev;
    this._afterEdit();
    this.showSelectedNoteStatus(ev);
  }

  deleteEvent(ev, label) {
    if (this._removeEvent(ev)) {
      this.setStatus(`${label} のノートを削除しました`);
    }
  }

  addEvent(padId, beatPos) {
    const seq = this.sequencer;
    const ev = TimelineEdits.newEvent(padId, beatPos, this.pads, seq.recordedEvents);
    seq.pushHistory();
    seq.recordedEvents.push(ev);
    this.selectedEvent = ev;
    this._sound(ev.synth, ev.vel);
    this._afterEdit();
    this.showSelectedNoteStatus(ev);
  }

  nudgeSelectedEvent(direction, fine) {
    const ev = this.selectedEvent;
    const seq = this.sequencer;
    if (!ev || !seq.recordedEvents.includes(ev)) {
      return;
    }
    const total = seq.bars * 4;
    const next = TimelineEdits.nudge(ev.beatPos, direction, fine, seq.getGridDiv(), total);
    if (next === ev.beatPos) {
      return;
    }
    seq.pushHistory();
    ev.beatPos = next;
    this._afterEdit();
    this.showSelectedNoteStatus(ev);
  }

  deleteSelectedEvent() {
    if (this._removeEvent(this.selectedEvent)) {
      this.selectedEvent = null;
      this.renderTimeline();
      this.setStatus("選択中のノートを削除しました");
    }
  }

  _removeEvent(ev) {
    const events = this.sequencer.recordedEvents;
    const index = ev ? events.indexOf(ev) : -1;
    if (index < 0) {
      return false;
    }
    this.sequencer.pushHistory();
    events.splice(index, 1);
    this._afterEdit();
    return true;
  }

  _afterEdit() {
    this.saveState();
    this.renderTimeline();
  }

  // Stored width and height, each clamped; unreadable values give the defaults.
  initTimelineResizer() {
    this.applyTimelineLabelWidth(Preferences.readInt(STORAGE_KEYS.TIMELINE_LABEL_WIDTH, 96), false);
    this.timelineResizer.applyHeight(
      clampRound(Preferences.readInt(STORAGE_KEYS.TIMELINE_HEIGHT, 115), 64, 360),
    );
    this.timelineResizer.bind();
  }

  applyTimelineLabelWidth(width, store = false) {
    this.timelineLabelWidth = clampRound(width, 60, 240);
    this.timelineView.applyLabelWidth(this.timelineLabelWidth);
    if (store) {
      Preferences.write(STORAGE_KEYS.TIMELINE_LABEL_WIDTH, String(this.timelineLabelWidth));
    }
  }

  storeTimelineHeight(height) {
    Preferences.write(STORAGE_KEYS.TIMELINE_HEIGHT, String(clampRound(height, 64, 360)));
  }

  get tlDrag() {
    return this.timelineResizer.drag;
  }

  // ---- built by the keyboard, file and preference work ----

  // ---- preferences, zoom, window size and meters ----

  applyBtnStyle(style) {
    this.btnStyle = this.prefsDrawer.applyBtnStyle(style);
    Preferences.write(STORAGE_KEYS.BTN_STYLE, this.btnStyle);
  }

  initTopDrawer() {
    this.applyPrefOrder = () =>
      this.prefsDrawer.applyOrder(
        PreferencesDrawer.parseOrder(Preferences.read(STORAGE_KEYS.PREF_ORDER)),
      );
    this.applyPrefOrder();
    this.prefsDrawer.bind();
  }

  // ---- recording offset and its calibration ----

  // Stored clamped; anything that is not a number is 0.
  setRecordOffset(value, store = true) {
    const ms = TapCalibration.clampOffsetMs(value ?? 0);
    this.sequencer.recordOffsetMs = ms;
    this.prefsDrawer.showRecordOffset(ms);
    if (store) {
      Preferences.write(STORAGE_KEYS.RECORD_OFFSET, String(ms));
    }
    return ms;
  }

  // Clicks at the loop's tempo with the transport stopped; the musician taps
  // along on any pad, and the taps' median lateness becomes the offset.
  startCalibration() {
    if (this.sequencer.isPlaying) {
      this.sequencer.stop();
    }
    const ctx = this.audio.ensureAudio();
    this.calibration = new TapCalibration({
      bpm: this.sequencer.bpm,
      startTime: ctx.currentTime + CALIBRATION_LEAD_S,
    });
    this._calibrationTimer = setInterval(() => this._calibrationTick(), TICK_MS);
    this._calibrationTick();
    this._showCalibrationProgress();
    this.setStatus(`クリックに合わせて ${this.calibration.clicks} 回パッドを叩いてください`);
  }

  cancelCalibration() {
    if (this._endCalibration()) {
      this.prefsDrawer.showCalibration({ running: false, text: "" });
      this.setStatus("補正の測定を中止しました（補正値は変わりません）");
    }
  }

  _calibrationTick() {
    const cal = this.calibration;
    const now = this.audio.ensureAudio().currentTime;
    for (const click of cal.clicksUntil(now + LOOKAHEAD_S)) {
      this.audio.scheduleMetronomeClick(click.time, click.isDownbeat);
    }
    if (now >= cal.endTime) {
      this._finishCalibration();
    }
  }

  _calibrationTap(ageS = 0) {
    this.calibration.tap(this.audio.hitTime(ageS));
    this._showCalibrationProgress();
  }

  _showCalibrationProgress() {
    const cal = this.calibration;
    this.prefsDrawer.showCalibration({ running: true, text: `${cal.tapCount} / ${cal.clicks}` });
  }

  _finishCalibration() {
    const result = this.calibration.result();
    this._endCalibration();
    if (!result) {
      this.prefsDrawer.showCalibration({ running: false, text: "" });
      this.setStatus("タップが足りないため補正値は変わりません");
      return;
    }
    const ms = this.setRecordOffset(result.offsetMs);
    const text = TapCalibration.describe({ ...result, offsetMs: ms });
    this.prefsDrawer.showCalibration({ running: false, text });
    this.setStatus(`録音の補正を ${text} に設定しました`);
  }

  // Answers whether a calibration was under way.
  _endCalibration() {
    if (!this.calibration) {
      return false;
    }
    clearInterval(this._calibrationTimer);
    this._calibrationTimer = null;
    this.calibration = null;
    return true;
  }

  async setLanguage(lang) {
    await this.i18n.setLanguage(lang);
    this.applyUiLanguage();
  }

  applyUiZoom(zoom, showStatus = true) {
    const rounded = Math.round(Number(zoom) * 100) / 100;
    this.uiZoom = Preferences.clampZoom(Number.isFinite(rounded) ? rounded : 1);
    Preferences.write(STORAGE_KEYS.UI_ZOOM, String(this.uiZoom));
    if (this.shell.connected) {
      this.shell.invoke("set_webview_zoom", { zoom: this.uiZoom }).catch(() => {});
    }
    if (showStatus) {
      const percent = Math.round(this.uiZoom * 100);
      this.setStatus(`表示倍率: ${percent}%（⌘+ / ⌘- で変更、⌘0 でリセット）`);
    }
  }

  // Restores the stored size, then records it 300 ms after the last resize.
  initWindowSizePersistence() {
    if (!this.shell.connected) {
      return;
    }
    const size = WindowState.parseStored(Preferences.read(STORAGE_KEYS.WINDOW_SIZE));
    if (size) {
      this.shell.invoke("set_window_size", size).catch(() => {});
    }
    this.windowState.bind(true);
  }

  initVuMeter() {
    this.levelMeter.bind();
  }

  get vuPeakSmooth() {
    return this.levelMeter.peakSmooth;
  }

  get spectrumSmooth() {
    return this.levelMeter.spectrumSmooth;
  }

  // Every sound the page starts wakes the idle meters.
  _sound(synth, velocity) {
    this.audio.triggerSynth(synth, velocity);
    this.levelMeter.wake();
  }

  // Silence until the first sound builds the audio context.
  _sampleOutput() {
    if (!this.audio.ctx) {
      return null;
    }
    return { peak: this.audio.getPeakLevel(), bands: this.audio.getSpectrumBands(SPECTRUM_BANDS) };
  }

  bindKeyboard() {
    this.keyboard.bind();
  }

  // ---- files and reset ----

  _onProjectSaved(name) {
    this.projectName = name;
    this.saveState();
    this.updateWindowTitle();
  }

  // An opened project replaces the loop's history; a playing loop goes on with it.
  _openProject(doc) {
    if (!this.applyProjectData(doc)) {
      return false;
    }
    this.sequencer.clearHistory();
    this.sequencer.forgetHits();
    this.saveState();
    this.renderGrid();
    this.renderKnobs();
    this.renderTimeline();
    if (!this.sequencer.isPlaying) {
      this.clearBeatIndicator();
    }
    return true;
  }

  // Back to the defaults; preferences stay and the transport keeps running.
  resetProject() {
    this.pads = cloneDefaultPads();
    this.knobs = cloneDefaultKnobs();
    this.resetKnobPickup();
    this.i18n.resetCustomLabels();
    Preferences.remove(STORAGE_KEYS.PREF_ORDER);
    this.prefsDrawer.applyOrder(null);
    this.applyUiLanguage();
    const seq = this.sequencer;
    seq.clearEvents(false);
    seq.clearHistory();
    seq.forgetHits();
    Object.assign(seq, { bpm: 100, bars: 2, metronomeOn: true, quantizeGrid: "1/16" });
    seq.autoQuantize = false;
    Object.assign(this.audio, {
      masterVolume: 85,
      filterNorm: 1.0,
      filterQ: 0.8,
      decayScale: 1.0,
      clickVolume: 100,
    });
    ProjectStore.clearLocalStorage();
    this.learningPadId = null;
    this.learningKnobId = null;
    this.projectName = DEFAULT_PROJECT_NAME;
    this.syncTransportInputs();
    this.updateWindowTitle();
    this.audio.applyMasterGain();
    this.audio.applyMasterFilter();
    this.renderGrid();
    this.renderKnobs();
    this.renderTimeline();
    this.clearBeatIndicator();
    this.setStatus("プロジェクトとパッド設定を初期化しました");
  }
}

function clampRound(value, min, max) {
  return Math.min(max, Math.max(min, Math.round(value)));
}

function isMidiNumber(n) {
  return Number.isInteger(n) && n >= 0 && n <= MIDI_MAX;
}

function portName(port) {
  return typeof port === "string" && port !== "" ? port : "MIDI";
}

function assignVoice(pad, voice) {
  pad.synth = voice.synth;
  pad.label = voice.label;
  pad.color = voice.color;
}

function errorText(err) {
  return typeof err?.message === "string" ? err.message : String(err);
}

const app = new VekkoApp();
window.vekkoApp = app;
// Resolves when start-up has drawn the page; tests and benchmarks wait for it.
app.ready = app.init();
