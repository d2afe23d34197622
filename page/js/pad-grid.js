// The 4×4 pad grid: draws the pads from the pad list, lights them, and marks
// them during a drag. Presses and secondary clicks go up as "pad-press" and
// "pad-menu" with the pad id.
import { closestIn, listen, makeElement } from "./dom-utils.js";

const SWAP_FLASH_MS = 420;

export class PadGrid {
  constructor({ grid }, bus, signal) {
    this._grid = grid;
    this._bus = bus;
    this._signal = signal;
    this._flashTimers = new Map();
  }

  // "pad7" → "7", as the pad faces and status texts name pads.
  static padNumber(padId) {
    return padNumber(padId);
  }

  bind() {
    listen(
      this._grid,
      "pointerdown",
      (event) => {
        const padId = this._padIdOf(event.target);
        if (padId !== null) {
          this._bus.emit("pad-press", { padId, event });
        }
      },
      this._signal,
    );
    listen(
      this._grid,
      "contextmenu",
      (event) => {
        const padId = this._padIdOf(event.target);
        if (padId !== null) {
          event.preventDefault();
          this._bus.emit("pad-menu", { padId });
        }
      },
      this._signal,
    );
  }

  render(pads, learningPadId) {
    this._grid?.replaceChildren(...pads.map((pad) => buildPad(pad, pad.id === learningPadId)));
  }

  flash(padId, durationMs) {
    const el = this._element(padId);
    if (!el) {
      return;
    }
    el.classList.add("active");
    // A new hit restarts the light instead of being cut short by the last one.
    clearTimeout(this._flashTimers.get(padId));
    const timer = setTimeout(() => {
      this._flashTimers.delete(padId);
      this._element(padId)?.classList.remove("active");
    }, durationMs);
    this._flashTimers.set(padId, timer);
  }

  flashSwapped(padIds) {
    for (const id of padIds) {
      const el = this._element(id);
      if (el) {
        el.classList.add("swapped");
        setTimeout(() => el.classList.remove("swapped"), SWAP_FLASH_MS);
      }
    }
  }

  // The id of the pad under a viewport point, or null.
  padIdAt(x, y) {
    return this._padIdOf(document.elementFromPoint(x, y));
  }

  markDragSource(padId) {
    this._element(padId)?.classList.add("drag-source");
  }

  // Only the hovered pad is outlined, never the pad being dragged.
  markHover(padId, sourcePadId) {
    for (const el of this._elements()) {
      el.classList.remove("drag-over");
    }
    if (padId !== null && padId !== sourcePadId) {
      this._element(padId)?.classList.add("drag-over");
    }
  }

  clearDragMarks() {
    for (const el of this._elements()) {
      el.classList.remove("drag-over", "drag-source");
    }
  }

  _padIdOf(node) {
    return closestIn(node, ".pad-btn", this._grid)?.dataset.padId ?? null;
  }

  _elements() {
    return this._grid ? [...this._grid.children] : [];
  }

  _element(padId) {
    return this._elements().find((el) => el.dataset.padId === padId) ?? null;
  }
}

function buildPad(pad, isLearning) {
  const el = makeElement("div", "pad-btn");
  el.classList.toggle("learning-target", isLearning);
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

function padNumber(padId) {
  return String(padId).replace(/^pad/, "");
}
