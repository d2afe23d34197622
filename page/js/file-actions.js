// The toolbar's file actions: save and open a project file, export the loop as
// WAV, AAC (M4A), MP3 or a Standard MIDI File. Each reports its outcome in the
// status line instead of rejecting; the controller owns the state and applies
// what comes back. No DOM here, so it runs under node as well as in the page.
import { MidiFile } from "./midi-file.js";

const SAVE_ERROR_PREFIX = "保存エラー: ";
const LOAD_ERROR_PREFIX = "読み込みエラー: ";
// A render shorter than this shows only its start text; a longer one its progress.
const PROGRESS_DELAY_MS = 500;

export const EXPORT_FORMATS = Object.freeze({
  wav: Object.freeze({ label: "WAV", extension: "wav", dialog: "saveWavDialog" }),
  aac: Object.freeze({ label: "AAC (M4A)", extension: "m4a", dialog: "exportAacDialog" }),
  mp3: Object.freeze({ label: "MP3", extension: "mp3", dialog: "exportMp3Dialog" }),
});
// Written as it is built: no render, so no progress.
const MIDI_EXPORT = Object.freeze({ label: "MIDI", extension: "mid", dialog: "saveWavDialog" });

export class FileActions {
  // store: ProjectStore or a stand-in. render(params) → WAV bytes (the engine's
  // renderLoopToWavBytes, which takes an optional onProgress). getState() →
  // { projectName, audio, sequencer, knobs, pads }, the live objects.
  // onSaved(projectName, path): rename, autosave and retitle. applyProject(doc):
  // apply, clear history, autosave, redraw; false when it refused the document.
  // now() is a clock in milliseconds.
  constructor({
    store,
    render,
    getState,
    setStatus,
    onSaved,
    applyProject,
    now = () => performance.now(),
  } = {}) {
    this._store = store;
    this._render = render;
    this._getState = getState;
    this._setStatus = setStatus;
    this._onSaved = onSaved;
    this._applyProject = applyProject;
    this._now = now;
  }

  // Answers { path, projectName } once saved, null when cancelled or failed.
  async save() {
    try {
      const state = this._getState();
      const payload = this._store.buildPayload(state);
      const path = await this._store.saveProjectDialog(
        proposedName(state.sequencer, "vekko"),
        payload,
      );
      if (isNothing(path)) {
        return null;
      }
      const projectName = lastSegment(path) || state.projectName;
      this._onSaved?.(projectName, String(path));
      this._status(`プロジェクトを保存しました: ${projectName}`);
      return { path: String(path), projectName };
    } catch (err) {
      this._status(SAVE_ERROR_PREFIX + errorText(err));
      return null;
    }
  }

  // Answers the applied document; null when cancelled, refused or failed.
  async open() {
    try {
      const doc = await this._store.openProjectDialog();
      if (isNothing(doc) || this._applyProject?.(doc) === false) {
        return null;
      }
      const seq = this._getState().sequencer;
      const count = seq.recordedEvents?.length ?? 0;
      this._status(`プロジェクトを読み込みました（BPM ${seq.bpm} / ${seq.bars}小節 / ${count}音）`);
      return doc;
    } catch (err) {
      this._status(LOAD_ERROR_PREFIX + errorText(err));
      return null;
    }
  }

  // format: "midi" or one of EXPORT_FORMATS. Answers the written path, or null.
  async export(format) {
    return format === "midi" ? this.exportMidi() : this.exportAudio(format);
  }

  // format: "wav", "aac" or "mp3". Answers the written path, or null.
  async exportAudio(format) {
    if (!Object.hasOwn(EXPORT_FORMATS, format)) {
      throw new RangeError(`unknown export format: ${format}`);
    }
    const { label } = EXPORT_FORMATS[format];
    return this._exportLoop(EXPORT_FORMATS[format], ({ seq, pads, events }) => {
      const renderingText = `${label} をレンダリング中...`;
      this._status(renderingText);
      return this._render({
        bpm: seq.bpm,
        bars: seq.bars,
        pads,
        recordedEvents: events,
        onProgress: this._progressReporter(renderingText),
      });
    });
  }

  // One pass of the loop as a Standard MIDI File. Answers the written path, or null.
  async exportMidi() {
    return this._exportLoop(MIDI_EXPORT, ({ seq, pads, events, projectName }) =>
      MidiFile.fromLoop({
        bpm: seq.bpm,
        bars: seq.bars,
        pads,
        recordedEvents: events,
        projectName,
      }),
    );
  }

  // The flow every export shares: nothing without recorded events, then
  // makeBytes({ seq, pads, events, projectName }), then the save dialog.
  async _exportLoop({ label, extension, dialog }, makeBytes) {
    try {
      const { sequencer: seq, pads, projectName } = this._getState();
      const events = seq.recordedEvents;
      if (!Array.isArray(events) || events.length === 0) {
        this._status(`先に録音してから ${label} を書き出してください`);
        return null;
      }
      const name = proposedName(seq, extension);
      const bytes = await makeBytes({ seq, pads, events, projectName });
      const path = await this._store[dialog](name, bytes);
      if (isNothing(path)) {
        this._status(`${label} 書き出しをキャンセルしました`);
        return null;
      }
      this._status(`${label} を書き出しました: ${lastSegment(path) || String(path)}`);
      return String(path);
    } catch (err) {
      this._status(`${label} 書き出しエラー: ${errorText(err)}`);
      return null;
    }
  }

  // Silent for a short render; past the delay each new whole percent is shown.
  _progressReporter(text) {
    const start = this._now();
    let shown = null;
    return (fraction) => {
      if (this._now() - start < PROGRESS_DELAY_MS) {
        return;
      }
      const percent = Math.floor(Math.min(1, Math.max(0, Number(fraction) || 0)) * 100);
      if (percent !== shown) {
        shown = percent;
        this._status(`${text} ${percent}%`);
      }
    };
  }

  _status(text) {
    this._setStatus?.(text);
  }
}

// "vekko-120bpm-4bars.{extension}", tempo and bars as whole numbers.
function proposedName(seq, extension) {
  return `vekko-${Math.round(seq.bpm)}bpm-${Math.round(seq.bars)}bars.${extension}`;
}

// The shell answers paths of its own system: either separator may occur.
function lastSegment(path) {
  return String(path).split(/[/\\]/).pop();
}

function isNothing(value) {
  return value === null || value === undefined || value === "";
}

function errorText(err) {
  return typeof err?.message === "string" ? err.message : String(err);
}
