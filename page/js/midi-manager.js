// The page's side of MIDI input: subscribes to the shell's note and
// control-change events, hands them on, and asks the shell to rescan the inputs.

import { ShellBridge } from "./shell-bridge.js";

const OUTSIDE_SHELL = "MIDI: アプリ内でのみ利用可";
const NO_INPUTS = "MIDI: 未接続";
const FAILED = "MIDI: エラー";
// Older stamps mean the clocks disagree (a clock step), not a late note.
const MAX_NOTE_AGE_MS = 1000;

export class MidiManager {
  // options: { onPortsUpdated(text), onNote(payload), onCc(payload), shell }
  // `shell` is a ShellBridge (the page's own by default); every callback is optional.
  constructor(options = {}) {
    this._options = options;
    this._subscribed = false;
    this._latestRefresh = 0;
  }

  // How long ago the shell received a note ("receivedAt", wall-clock ms), in
  // seconds: a hit belongs where it was played, however late the page got it.
  // 0 when the stamp is missing or implausible.
  static noteAgeSeconds(receivedAt, nowMs = Date.now()) {
    const ageMs = nowMs - receivedAt;
    return Number.isFinite(ageMs) && ageMs > 0 && ageMs <= MAX_NOTE_AGE_MS ? ageMs / 1000 : 0;
  }

  _shell() {
    return this._options.shell ?? ShellBridge.page();
  }

  async init() {
    const shell = this._shell();
    if (!this._subscribed && shell.hasEvents) {
      // Once only: a second subscription would deliver every event twice.
      this._subscribed = true;
      try {
        await shell.listen("midi-note", (payload) => this._options.onNote?.(asRecord(payload)));
        await shell.listen("midi-cc", (payload) => this._options.onCc?.(asRecord(payload)));
      } catch (err) {
        console.error("MIDI events unavailable:", err);
      }
    }
    await this.refresh();
  }

  // Reconnects the shell's inputs and reports the badge text; answers it too.
  async refresh() {
    const shell = this._shell();
    if (!shell.connected) {
      return this._report(OUTSIDE_SHELL);
    }
    const ticket = ++this._latestRefresh;
    let text;
    try {
      const names = await shell.invoke("refresh_midi_inputs");
      text = portsText(names);
    } catch {
      text = FAILED;
    }
    // A slower, older rescan must not overwrite a newer answer.
    return ticket === this._latestRefresh ? this._report(text) : text;
  }

  _report(text) {
    this._options.onPortsUpdated?.(text);
    return text;
  }
}

function asRecord(payload) {
  return payload !== null && typeof payload === "object" ? payload : {};
}

function portsText(names) {
  if (!Array.isArray(names)) {
    return FAILED;
  }
  return names.length === 0 ? NO_INPUTS : `MIDI: ${names.join(", ")}`;
}
