// The footer: the one-line status text and the audio indicator; the MIDI badge
// in the toolbar shares its simple job of showing a text.
import { setText } from "./dom-utils.js";

export class StatusBar {
  constructor({ status, audioState, midiStatus }) {
    this._status = status;
    this._audioState = audioState;
    this._midiStatus = midiStatus;
  }

  show(text) {
    setText(this._status, text);
  }

  showAudioState(text) {
    setText(this._audioState, text);
  }

  showMidiBadge(text) {
    setText(this._midiStatus, text);
  }
}
