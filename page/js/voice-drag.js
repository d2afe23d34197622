// Dragging a palette voice or a pad onto a pad. A press records a candidate;
// only 6 px of movement starts the drag, so a press costs nothing until then.
// Drops go up as "voice-drop" { sound, padId } and "pad-drop" { sourceId, targetId }.
import { listen, makeElement } from "./dom-utils.js";

const DRAG_START_PX = 6;
const GHOST_FALLBACK_COLOUR = "#f59e0b";

export class VoiceDrag {
  // `padGrid` finds and marks the pads under the pointer; the ghost goes into `body`.
  constructor({ body }, bus, signal, padGrid) {
    this._body = body;
    this._bus = bus;
    this._signal = signal;
    this._padGrid = padGrid;
    this.state = null;
  }

  bind() {
    listen(window, "pointermove", (e) => this._onMove(e), this._signal);
    listen(window, "pointerup", (e) => this._onRelease(e), this._signal);
    listen(window, "pointercancel", () => this.cleanup(), this._signal);
  }

  // payload: { kind: "sound", sound } or { kind: "pad", padId }.
  start(event, payload, ghostLabel, ghostColor) {
    if (event.button !== 0) {
      return;
    }
    this.state = {
      startX: event.pageX,
      startY: event.pageY,
      started: false,
      payload,
      ghostLabel,
      ghostColor,
      ghostEl: null,
      hoverPadId: null,
    };
  }

  cleanup() {
    this.state?.ghostEl?.remove();
    this._padGrid.clearDragMarks();
    this.state = null;
  }

  _onMove(e) {
    const drag = this.state;
    if (!drag) {
      return;
    }
    if (!drag.started) {
      if (Math.hypot(e.pageX - drag.startX, e.pageY - drag.startY) < DRAG_START_PX) {
        return;
      }
      this._begin(drag);
    }
    drag.ghostEl.style.left = `${e.clientX}px`;
    drag.ghostEl.style.top = `${e.clientY}px`;
    const hoverId = this._padGrid.padIdAt(e.clientX, e.clientY);
    if (hoverId !== drag.hoverPadId) {
      const sourceId = drag.payload.kind === "pad" ? drag.payload.padId : null;
      this._padGrid.markHover(hoverId, sourceId);
      drag.hoverPadId = hoverId;
    }
  }

  _begin(drag) {
    drag.started = true;
    drag.ghostEl = makeElement("div", "drag-ghost", drag.ghostLabel);
    drag.ghostEl.style.setProperty("--ghost-color", drag.ghostColor || GHOST_FALLBACK_COLOUR);
    this._body?.append(drag.ghostEl);
    if (drag.payload.kind === "pad") {
      this._padGrid.markDragSource(drag.payload.padId);
    }
  }

  _onRelease(e) {
    const drag = this.state;
    if (!drag) {
      return;
    }
    const targetId = drag.started ? this._padGrid.padIdAt(e.clientX, e.clientY) : null;
    this.cleanup();
    if (targetId === null) {
      return;
    }
    if (drag.payload.kind === "sound") {
      this._bus.emit("voice-drop", { sound: drag.payload.sound, padId: targetId });
    } else {
      this._bus.emit("pad-drop", { sourceId: drag.payload.padId, targetId });
    }
  }
}
