// The loop timeline: its header controls, grid, rows of note dots and playhead.
// Header requests go up as "undo", "redo", "timeline-zoom" { value },
// "quantize-grid" { grid }, "auto-quantize-toggle", "quantize" and "clear-loop".
// Gestures go up as "note-press", "note-select", "note-delete" { event, label },
// "note-move" { event, beatPos }, "note-add" { padId, beatPos }, "lane-deselect"
// and "label-width" { width, final }.
import { closestIn, listen, makeElement, setText } from "./dom-utils.js";
import { BEATS_PER_BAR, DEFAULT_LABEL_WIDTH, TimelineEdits } from "./timeline-edits.js";
import { TimelineRows } from "./timeline-rows.js";

const DRAG_THRESHOLD_PX = 3;
const LINE_CLASSES = {
  bar: "timeline-beat-line bar-line",
  beat: "timeline-beat-line",
  sub: "timeline-beat-line sub-line",
};

export class TimelineView {
  constructor(elements, bus, signal) {
    this._el = elements;
    this._bus = bus;
    this._signal = signal;
    this._model = null;
    this._rows = new TimelineRows(elements.rows);
    this._gridKey = "";
    this._labelWidth = DEFAULT_LABEL_WIDTH;
    // The dot press in progress: { event, dot, startX, laneLeft, laneWidth,
    // total, moved, beatPos }, or null.
    this._press = null;
    // The label-width drag in progress: { startX, startWidth, width }, or null.
    this._labelDrag = null;
  }

  get isDragging() {
    return Boolean(this._press?.moved);
  }

  bind() {
    const el = this._el;
    const signal = this._signal;
    const emitOn = (target, type, name, detail = () => ({})) =>
      listen(target, type, () => this._bus.emit(name, detail()), signal);
    emitOn(el.undoBtn, "click", "undo");
    emitOn(el.redoBtn, "click", "redo");
    emitOn(el.zoomSelect, "change", "timeline-zoom", () => ({ value: el.zoomSelect.value }));
    emitOn(el.gridSelect, "change", "quantize-grid", () => ({ grid: el.gridSelect.value }));
    emitOn(el.autoQuantizeBtn, "click", "auto-quantize-toggle");
    emitOn(el.quantizeBtn, "click", "quantize");
    emitOn(el.clearBtn, "click", "clear-loop");

    listen(el.rows, "pointerdown", (e) => this._onPress(e), signal);
    listen(el.rows, "dblclick", (e) => this._onDoubleClick(e), signal);
    listen(el.rows, "contextmenu", (e) => this._onContextMenu(e), signal);
    listen(window, "pointermove", (e) => this._onMove(e), signal);
    listen(window, "pointerup", () => this._onRelease(false), signal);
    listen(window, "pointercancel", () => this._onRelease(true), signal);
  }

  // The quantize grid selector and the auto-quantize switch with its label text.
  showControls({ grid, autoQuantize, autoQuantizeText }) {
    const el = this._el;
    if (el.gridSelect) {
      el.gridSelect.value = grid;
    }
    setText(el.autoQuantizeLabel ?? el.autoQuantizeBtn, autoQuantizeText);
    el.autoQuantizeBtn?.classList.toggle("active-mode", autoQuantize);
  }

  showHistory(canUndo, canRedo) {
    if (this._el.undoBtn) {
      this._el.undoBtn.disabled = !canUndo;
    }
    if (this._el.redoBtn) {
      this._el.redoBtn.disabled = !canRedo;
    }
  }

  // null or undefined hides the playhead (it starts hidden in the markup).
  showPlayhead(ratio) {
    const playhead = this._el.playhead;
    if (!playhead) {
      return;
    }
    const hide = ratio === null || ratio === undefined;
    playhead.hidden = hide;
    if (!hide) {
      // A transform, not `left`: no layout and no repaint of the dots per frame.
      playhead.style.transform = `translateX(${ratio * 100}%)`;
    }
  }

  applyLabelWidth(px) {
    this._labelWidth = px;
    this._el.canvas?.style.setProperty("--tl-label-width", `${px}px`);
  }

  // model: { events, pads, bars, div, zoom, selectedEvent, labelWidth,
  // countText, emptyText, snap(raw) → beatPos }. Reads no layout: it runs with
  // every recorded hit.
  render(model) {
    this._model = model;
    if (Number.isFinite(model.labelWidth)) {
      this._labelWidth = model.labelWidth;
    }
    const el = this._el;
    if (el.inner) {
      el.inner.style.width = TimelineEdits.innerWidth(model.zoom);
    }
    setText(el.eventCount, model.countText);
    const gridKey = `${model.bars}/${model.div}`;
    if (el.gridLines && gridKey !== this._gridKey) {
      this._gridKey = gridKey;
      el.gridLines.replaceChildren(buildGridLines(model.bars, model.div));
    }
    if (model.events.length === 0) {
      if (el.inner) {
        el.inner.style.width = "100%";
      }
      this._rows.showEmpty(model.emptyText);
    } else {
      const total = model.bars * BEATS_PER_BAR;
      // Hits past a shortened loop overflow their rows, which must then draw in full.
      el.rows?.classList.toggle(
        "past-end",
        model.events.some((ev) => ev.beatPos >= total),
      );
      this._rows.draw(TimelineEdits.rows(model.events, model.pads), total, model.selectedEvent);
    }
    this._followDrag();
  }

  // A redraw during a drag (a recorded hit, say) hands the drag to the dot now
  // showing its event; a drag whose event has gone ends quietly.
  _followDrag() {
    const press = this._press;
    if (!press) {
      return;
    }
    const dot = this._rows.dotOf(press.event);
    if (press.dot !== dot) {
      press.dot.classList.remove("dragging");
    }
    if (!dot) {
      this._press = null;
      return;
    }
    press.dot = dot;
    if (press.moved) {
      dot.classList.add("dragging");
      this._rows.placeDot(dot, press.beatPos, press.total);
    }
  }

  _onPress(e) {
    if (e.button !== 0 || !this._model) {
      return;
    }
    const rows = this._el.rows;
    if (closestIn(e.target, ".timeline-label-resizer", rows)) {
      const width = this._labelWidth;
      this._labelDrag = { startX: e.clientX, startWidth: width, width };
      this._el.canvas?.classList.add("resizing-label");
      return;
    }
    const target = this._rows.dotTarget(e.target);
    if (target) {
      // The one layout read of a drag; the moves reuse it.
      const rect = target.dot.parentElement.getBoundingClientRect();
      if (rect.width > 0) {
        this._press = {
          event: target.event,
          dot: target.dot,
          startX: e.clientX,
          laneLeft: rect.left,
          laneWidth: rect.width,
          total: this._model.bars * BEATS_PER_BAR,
          moved: false,
          beatPos: target.event.beatPos,
        };
        this._bus.emit("note-press", { event: target.event });
      }
      return;
    }
    if (closestIn(e.target, ".timeline-row-lane", rows) && this._model.selectedEvent) {
      this._bus.emit("lane-deselect");
    }
  }

  _onMove(e) {
    const drag = this._labelDrag;
    if (drag) {
      const width = TimelineEdits.labelWidth(drag.startWidth + e.clientX - drag.startX);
      if (width !== drag.width) {
        drag.width = width;
        this._bus.emit("label-width", { width, final: false });
      }
      return;
    }
    const press = this._press;
    if (!press) {
      return;
    }
    if (!press.moved) {
      if (Math.abs(e.clientX - press.startX) < DRAG_THRESHOLD_PX) {
        return;
      }
      press.moved = true;
      press.dot.classList.add("dragging");
    }
    const ratio = (e.clientX - press.laneLeft) / press.laneWidth;
    press.beatPos = TimelineEdits.dragPosition(ratio, press.total, {
      fineKey: e.altKey,
      snap: this._model.snap,
    });
    this._rows.placeDot(press.dot, press.beatPos, press.total);
  }

  // A cancelled dot drag puts the dot back and requests nothing; a cancelled
  // label drag keeps the width it reached.
  _onRelease(cancelled) {
    const drag = this._labelDrag;
    if (drag) {
      this._labelDrag = null;
      this._el.canvas?.classList.remove("resizing-label");
      this._bus.emit("label-width", { width: drag.width, final: true });
      return;
    }
    const press = this._press;
    if (!press) {
      return;
    }
    this._press = null;
    const { event, dot, moved, beatPos, total } = press;
    dot.classList.remove("dragging");
    if (cancelled) {
      this._rows.placeDot(dot, event.beatPos, total);
    } else if (moved) {
      this._bus.emit("note-move", { event, beatPos });
    } else {
      this._bus.emit("note-select", { event });
    }
  }

  _onDoubleClick(e) {
    if (closestIn(e.target, ".timeline-label-resizer", this._el.rows)) {
      this._bus.emit("label-width", { width: DEFAULT_LABEL_WIDTH, final: true });
      return;
    }
    const target = this._rows.laneTarget(e.target);
    if (!target || !this._model || this._rows.dotTarget(e.target)) {
      return;
    }
    const rect = target.lane.getBoundingClientRect();
    if (rect.width <= 0) {
      return;
    }
    const ratio = (e.clientX - rect.left) / rect.width;
    const total = this._model.bars * BEATS_PER_BAR;
    const beatPos = TimelineEdits.addPosition(ratio, total, this._model.snap);
    this._bus.emit("note-add", { padId: target.row.padId, beatPos });
  }

  _onContextMenu(e) {
    const target = this._rows.dotTarget(e.target);
    if (target) {
      e.preventDefault();
      this._bus.emit("note-delete", { event: target.event, label: target.row.label });
    }
  }
}

function buildGridLines(bars, div) {
  const fragment = document.createDocumentFragment();
  for (const line of TimelineEdits.gridLines(bars, div)) {
    const el = makeElement("div", LINE_CLASSES[line.kind]);
    el.style.left = `${line.leftPercent}%`;
    fragment.append(el);
  }
  return fragment;
}
