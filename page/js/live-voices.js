// Keeps the shell's copy of the pads' voices and the master sound current, so
// the shell can sound a MIDI note the moment it arrives (its events then say
// "sounded") instead of after the web view's longer audio path.
import { AudioEngine } from "./audio-engine.js";

export class LiveVoices {
  // `shell` is a ShellBridge.
  constructor({ shell }) {
    this._shell = shell;
    this._sentPads = null;
    this._sentSound = null;
  }

  // What the shell should sound for each note: every pad with a known voice,
  // none while a pad learns its note (the page sounds those itself).
  static padsText(pads, learnMode) {
    const list = [];
    for (const pad of learnMode ? [] : (pads ?? [])) {
      const recipe = AudioEngine.VOICE_RECIPES.get(pad?.synth);
      if (recipe && Number.isInteger(pad.note) && pad.note >= 0 && pad.note <= 127) {
        list.push({ note: pad.note, hat: recipe.hat, layers: recipe.layers });
      }
    }
    return JSON.stringify(list);
  }

  static soundArgs(audio) {
    return {
      volume: audio.masterVolume / 100,
      filterNorm: audio.filterNorm,
      filterQ: audio.filterQ,
      decayScale: audio.decayScale,
    };
  }

  // Each sends what changed since its last call; cheap when nothing did.
  syncPads(pads, learnMode) {
    if (!this._shell.connected) {
      return;
    }
    const padsText = LiveVoices.padsText(pads, learnMode);
    if (padsText !== this._sentPads) {
      this._sentPads = padsText;
      this._send("set_live_pads", { pads: padsText }, () => (this._sentPads = null));
    }
  }

  // Called on every knob move, so it builds no pad list.
  syncSound(audio) {
    if (!this._shell.connected) {
      return;
    }
    const sound = LiveVoices.soundArgs(audio);
    const soundKey = JSON.stringify(sound);
    if (soundKey !== this._sentSound) {
      this._sentSound = soundKey;
      this._send("set_live_sound", sound, () => (this._sentSound = null));
    }
  }

  // A refusal (an older shell, a bad value) leaves the page sounding every note,
  // as no event is marked sounded; the next change tries again.
  _send(command, args, forget) {
    this._shell.invoke(command, args).catch((err) => {
      forget();
      console.warn(`${command} failed:`, err);
    });
  }
}
