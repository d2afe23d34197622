// Every element lookup of the page, grouped per view. A missing element is null
// and the view that owns it skips it.
const GROUPS = Object.freeze({
  toolbar: {
    learnBtn: "toggle-learn",
    refreshMidiBtn: "refresh-midi",
    saveBtn: "save-project",
    openBtn: "open-project",
    exportWavBtn: "export-wav",
    exportAacBtn: "export-aac",
    exportMp3Btn: "export-mp3",
    exportMidiBtn: "export-midi",
    aboutBtn: "about-btn",
    siteLink: "site-link",
  },
  prefs: {
    drawer: "top-settings-drawer",
    handle: "top-drawer-handle",
    btnStyleSelect: "btn-style-select",
    langSelect: "lang-select",
    themeSelect: "theme-select",
    recOffsetInput: "rec-offset-input",
    calibrateBtn: "calibrate-btn",
    calibrationResult: "calibration-result",
    resetBtn: "reset-map",
  },
  transport: {
    playBtn: "play-toggle",
    playIcon: "play-icon",
    playLabel: "play-label",
    recBtn: "rec-toggle",
    recLabel: "rec-label",
    captureBtn: "capture-btn",
    metronomeBtn: "metronome-toggle",
    metronomeLabel: "metronome-label",
    bpmInput: "bpm-input",
    barsSelect: "bars-select",
    lcdState: "lcd-state",
    lcdTiming: "lcd-timing",
    barCounter: "bar-counter",
    masterVolCtrl: "master-vol-ctrl",
    masterVolumeVal: "master-volume-val",
    beatDots: "beat-dots",
  },
  meters: {
    spectrum: "lcd-spectrum",
    vuMeter: "vu-meter",
  },
  palette: {
    drawer: "sound-drawer",
    handle: "palette-drawer-handle",
    kitSelect: "kit-select",
    applyKitBtn: "apply-kit-btn",
    list: "palette-list",
  },
  knobs: {
    grid: "knobs-grid",
  },
  pads: {
    grid: "pads-grid",
  },
  timeline: {
    eventCount: "event-count",
    undoBtn: "undo-btn",
    redoBtn: "redo-btn",
    zoomSelect: "timeline-zoom-select",
    gridSelect: "quantize-grid-select",
    autoQuantizeBtn: "auto-quantize-toggle",
    autoQuantizeLabel: "auto-quantize-label",
    quantizeBtn: "quantize-btn",
    clearBtn: "clear-btn",
    canvas: "timeline-canvas",
    inner: "timeline-scroll-inner",
    gridLines: "timeline-grid-lines",
    playhead: "timeline-playhead",
    rows: "timeline-rows",
    resizer: "timeline-resizer",
  },
  status: {
    status: "last-event",
    audioState: "audio-state",
    midiStatus: "midi-status",
  },
  rename: {
    backdrop: "rename-modal-backdrop",
    input: "rename-input",
    saveBtn: "rename-save-btn",
    resetBtn: "rename-reset-btn",
    cancelBtn: "rename-cancel-btn",
  },
  about: {
    backdrop: "about-modal-backdrop",
    title: "about-modal-title",
    versionBadge: "about-version-badge",
    closeBtn: "about-close-btn",
    openSiteBtn: "about-open-site-btn",
    openSupportBtn: "about-open-support-btn",
    autoCheckToggle: "auto-version-check-toggle",
    checkBtn: "check-version-btn",
    checkStatus: "version-check-status",
    updateAction: "version-update-action",
    openUpdateBtn: "open-update-page-btn",
  },
});

export class PageElements {
  // Answers { group: { name: element or null } } for the whole page.
  static lookup(doc = document) {
    const groups = {};
    for (const [group, ids] of Object.entries(GROUPS)) {
      groups[group] = {};
      for (const [name, id] of Object.entries(ids)) {
        groups[group][name] = doc.getElementById(id);
      }
    }
    groups.root = doc.documentElement;
    groups.body = doc.body;
    return groups;
  }
}
