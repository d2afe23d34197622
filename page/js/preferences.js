// The one place that reads and writes stored preferences. Preferences are best
// effort: a full or blocked storage must not break the page.
import { STORAGE_KEYS } from "./constants.js";

const UI_ZOOM_MIN = 0.75;
const UI_ZOOM_MAX = 2.0;

export class Preferences {
  static read(key) {
    try {
      return globalThis.localStorage.getItem(key);
    } catch {
      return null;
    }
  }

  // Answers false when the value could not be stored; it then lasts for this run only.
  static write(key, value) {
    try {
      globalThis.localStorage.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  }

  static remove(key) {
    try {
      globalThis.localStorage.removeItem(key);
    } catch {
      // nothing stored to lose
    }
  }

  static readChoice(key, choices, fallback) {
    const stored = Preferences.read(key);
    return choices.includes(stored) ? stored : fallback;
  }

  // A stored integer, or the fallback when missing or not a number.
  static readInt(key, fallback) {
    const value = Number.parseInt(Preferences.read(key) ?? "", 10);
    return Number.isNaN(value) ? fallback : value;
  }

  // The stored page zoom; anything that does not read as a non-zero number gives 1.
  static readZoom() {
    const zoom = Number(Preferences.read(STORAGE_KEYS.UI_ZOOM));
    if (!Number.isFinite(zoom) || zoom === 0) {
      return 1;
    }
    return Preferences.clampZoom(zoom);
  }

  static clampZoom(zoom) {
    return Math.min(UI_ZOOM_MAX, Math.max(UI_ZOOM_MIN, zoom));
  }
}
