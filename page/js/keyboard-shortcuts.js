// The computer keyboard: one window-wide key handler that turns presses into
// requests on the bus. Zoom "zoom-in", "zoom-out", "zoom-reset"; history
// "undo", "redo"; "capture" (Control+K); the selected note "nudge" { direction: -1 | 1, fine },
// "delete-selection", "deselect"; "transport-play", "transport-record"; and
// "pad-key" { padId, velocity }. The controller answers `context()` with
// { dialogOpen, hasSelection, pads } at each press.
import { listen } from "./dom-utils.js";

const PAD_KEY_VELOCITY = 110;

// Checked key first, physical key second: on a layout whose key "-" sits where
// US keyboards have "=", the printed key is what the musician means.
const ZOOM_KEYS = [
  { request: "zoom-in", keys: ["=", "+", ";"], codes: ["Equal", "Semicolon", "NumpadAdd"] },
  { request: "zoom-out", keys: ["-"], codes: ["Minus", "NumpadSubtract"] },
  { request: "zoom-reset", keys: ["0"], codes: ["Digit0", "Numpad0"] },
];

// Inputs that only toggle or press: shortcuts stay active on them.
const NON_TEXT_INPUTS = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

// The space and "r" belong to the transport, whatever a pad says.
const RESERVED_PAD_KEYS = new Set([" ", "r"]);

export class KeyboardShortcuts {
  // `target` receives the key presses (the window); `context` is called at
  // each press and answers { dialogOpen, hasSelection, pads (grid order) }.
  constructor({ target = globalThis.window } = {}, bus, signal, context) {
    this._target = target;
    this._bus = bus;
    this._signal = signal;
    this._context = context;
  }

  bind() {
    listen(this._target, "keydown", (event) => this._onKeyDown(event), this._signal);
  }

  _onKeyDown(event) {
    const ctx = this._context?.() ?? {};
    if (ctx.dialogOpen || isTextEntry(focusedElement(this._target))) {
      return;
    }
    if (event.ctrlKey || event.metaKey) {
      this._command(event);
      return;
    }
    if (ctx.hasSelection && this._selectionKey(event)) {
      event.preventDefault();
      return;
    }
    if (event.repeat) {
      // Ignored, but a held Space must not scroll or press a focused button.
      if (event.code === "Space") {
        event.preventDefault();
      }
      return;
    }
    if (event.code === "Space") {
      event.preventDefault();
      this._bus.emit("transport-play");
    } else if (event.key === "r" || event.key === "R") {
      event.preventDefault();
      this._bus.emit("transport-record");
    } else {
      this._padKey(event.key, ctx.pads);
    }
  }

  // Every other combination stays with the web view and the shell.
  _command(event) {
    const request = historyRequest(event) ?? captureRequest(event) ?? zoomRequest(event);
    if (!request) {
      return;
    }
    event.preventDefault();
    // A held key captures once: the next would only find nothing left.
    if (!(event.repeat && request === "capture")) {
      this._bus.emit(request);
    }
  }

  // Answers whether the key belonged to the selected note.
  _selectionKey(event) {
    switch (event.key) {
      case "ArrowLeft":
      case "ArrowRight":
        this._bus.emit("nudge", {
          direction: event.key === "ArrowLeft" ? -1 : 1,
          fine: event.altKey,
        });
        return true;
      case "Backspace":
      case "Delete":
        this._bus.emit("delete-selection");
        return true;
      case "Escape":
        this._bus.emit("deselect");
        return true;
      default:
        return false;
    }
  }

  _padKey(key, pads) {
    if (typeof key !== "string" || key === "") {
      return;
    }
    const pressed = key.toLowerCase();
    if (RESERVED_PAD_KEYS.has(pressed) || !Array.isArray(pads)) {
      return;
    }
    const pad = pads.find((p) => p?.key === pressed);
    if (pad) {
      this._bus.emit("pad-key", { padId: pad.id, velocity: PAD_KEY_VELOCITY });
    }
  }
}

// The Latin letter the key prints; when it prints a letter of another script
// (Cyrillic, Greek…) the letter of the physical key, so Control+Z still undoes.
// Punctuation never falls back: Dvorak prints ";" on the physical Z.
function letterOf(event) {
  const key = typeof event.key === "string" ? event.key : "";
  if (/^[a-z]$/i.test(key)) {
    return key.toLowerCase();
  }
  if (/^\p{L}$/u.test(key)) {
    const match = /^Key([A-Z])$/.exec(event.code ?? "");
    return match ? match[1].toLowerCase() : null;
  }
  return null;
}

function historyRequest(event) {
  const letter = letterOf(event);
  if (letter === "z") {
    return event.shiftKey ? "redo" : "undo";
  }
  return letter === "y" ? "redo" : null;
}

// Control+K: no pad key can reach it (pads take plain keys), and the web view
// binds nothing to it outside text fields, where shortcuts are off anyway.
function captureRequest(event) {
  return letterOf(event) === "k" && !event.shiftKey && !event.altKey ? "capture" : null;
}

function zoomRequest(event) {
  const byKey = ZOOM_KEYS.find((entry) => entry.keys.includes(event.key));
  const byCode = ZOOM_KEYS.find((entry) => entry.codes.includes(event.code));
  return (byKey ?? byCode)?.request ?? null;
}

function focusedElement(target) {
  const doc = target?.document ?? target?.ownerDocument ?? globalThis.document;
  return doc?.activeElement ?? null;
}

function isTextEntry(el) {
  if (!el) {
    return false;
  }
  const tag = el.tagName;
  if (tag === "INPUT") {
    return !NON_TEXT_INPUTS.has(String(el.type).toLowerCase());
  }
  return tag === "SELECT" || tag === "TEXTAREA" || el.isContentEditable === true;
}
