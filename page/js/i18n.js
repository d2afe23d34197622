// The message catalogue of the chosen language over the Japanese one, and the
// user's custom labels, which replace a catalogue text in both languages.
// Nothing here throws: a missing catalogue shows the Japanese text or the key.
import { STORAGE_KEYS } from "./constants.js";
import { Preferences } from "./preferences.js";

const LANGUAGES = ["ja", "en"];
const FALLBACK_LANG = "ja";
const LABEL_MAX_UNITS = 24;
const PLACEHOLDER = /\{(\w+)\}/g;

export class I18nManager {
  constructor() {
    this.lang = chooseLanguage();
    this.dict = {};
    this.fallbackDict = {};
    this.customLabels = loadCustomLabels();
    // Only the newest catalogue request may install its result.
    this._request = 0;
  }

  async init() {
    const request = ++this._request;
    // Both at once: start-up waits for them before it draws anything.
    const [fallback, own] = await Promise.all([
      fetchCatalogue(FALLBACK_LANG),
      this.lang === FALLBACK_LANG ? null : fetchCatalogue(this.lang),
    ]);
    this.fallbackDict = fallback;
    const dict = own ?? fallback;
    if (request === this._request) {
      this.dict = dict;
    }
  }

  async setLanguage(language) {
    const request = ++this._request;
    this.lang = language === "en" ? "en" : FALLBACK_LANG;
    Preferences.write(STORAGE_KEYS.LANG, this.lang);
    const dict = this.lang === FALLBACK_LANG ? this.fallbackDict : await fetchCatalogue(this.lang);
    if (request === this._request) {
      this.dict = dict;
    }
  }

  t(key, values = {}) {
    const label = this._customLabel(key);
    return label === null ? this.getDefault(key, values) : fill(label, values);
  }

  getDefault(key, values = {}) {
    const text = lookup(this.dict, key) ?? lookup(this.fallbackDict, key) ?? String(key);
    return fill(text, values);
  }

  hasCustomLabel(key) {
    return this._customLabel(key) !== null;
  }

  setCustomLabel(key, text) {
    const label = cutToUnits(textOf(text).trim(), LABEL_MAX_UNITS);
    if (label === "") {
      delete this.customLabels[key];
    } else {
      this.customLabels[key] = label;
    }
    Preferences.write(STORAGE_KEYS.CUSTOM_LABELS, JSON.stringify(this.customLabels));
  }

  resetCustomLabels() {
    this.customLabels = Object.create(null);
    Preferences.remove(STORAGE_KEYS.CUSTOM_LABELS);
  }

  applyDom(root = globalThis.document) {
    if (!root || typeof root.querySelectorAll !== "function") {
      return;
    }
    for (const el of root.querySelectorAll("[data-i18n]")) {
      const key = el.getAttribute("data-i18n");
      if (key) {
        el.textContent = this.t(key);
      }
    }
    for (const el of root.querySelectorAll("[data-i18n-placeholder]")) {
      const key = el.getAttribute("data-i18n-placeholder");
      if (key) {
        el.setAttribute("placeholder", this.t(key));
      }
    }
  }

  _customLabel(key) {
    if (!Object.hasOwn(this.customLabels, key)) {
      return null;
    }
    const label = this.customLabels[key];
    return typeof label === "string" && label.trim() !== "" ? label : null;
  }
}

function chooseLanguage() {
  const stored = Preferences.read(STORAGE_KEYS.LANG);
  if (LANGUAGES.includes(stored)) {
    return stored;
  }
  const preferred = globalThis.navigator?.language;
  return typeof preferred === "string" && preferred.toLowerCase().startsWith("ja") ? "ja" : "en";
}

// Labels live in a prototype-free object so that keys such as "__proto__" or
// "toString" are ordinary keys.
function loadCustomLabels() {
  const labels = Object.create(null);
  try {
    const stored = JSON.parse(Preferences.read(STORAGE_KEYS.CUSTOM_LABELS) ?? "{}");
    if (stored !== null && typeof stored === "object" && !Array.isArray(stored)) {
      for (const [key, label] of Object.entries(stored)) {
        labels[key] = label;
      }
    }
  } catch {
    // Corrupt labels are dropped without a word.
  }
  return labels;
}

async function fetchCatalogue(lang) {
  try {
    const response = await fetch(`./locales/${lang}.json`);
    if (!response.ok) {
      return {};
    }
    const catalogue = JSON.parse(await response.text());
    return catalogue !== null && typeof catalogue === "object" && !Array.isArray(catalogue)
      ? catalogue
      : {};
  } catch {
    return {};
  }
}

function lookup(dict, key) {
  let node = dict;
  for (const part of String(key).split(".")) {
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, part)) {
      return undefined;
    }
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

// A replacer function, so that "$&" and friends in a value stay literal.
function fill(text, values) {
  if (values === null || typeof values !== "object") {
    return text;
  }
  return text.replace(PLACEHOLDER, (whole, name) =>
    Object.hasOwn(values, name) ? stringOf(values[name]) : whole,
  );
}

// Nothing counts as empty text.
function textOf(value) {
  return value === undefined || value === null ? "" : stringOf(value);
}

// String() throws for objects without a prototype.
function stringOf(value) {
  try {
    return String(value);
  } catch {
    return "";
  }
}

// Never leaves half of a surrogate pair at the end.
function cutToUnits(text, max) {
  if (text.length <= max) {
    return text;
  }
  const cut = text.slice(0, max);
  const last = cut.charCodeAt(max - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}
