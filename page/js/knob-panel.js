// The six knob cards: dial, value text, target selector and control number.
// The view follows a mouse drag of a dial and sends requests up: "knob-press"
// { knob, clientY }, "knob-drag" { knob, norm }, "knob-drag-end", "knob-reset"
// { knob } and "knob-target" { knob, targetId }.
import { KNOB_TARGETS } from "./constants.js";
import { closestIn, listen, makeElement, makeOption, makeSvg } from "./dom-utils.js";

const KNOB_DRAG_RANGE_PX = 120; // vertical travel for the whole 0..1 range

// The dial, in its 46 × 46 view box. Angles run clockwise from straight up.
const DIAL_CENTRE = 23;
const DIAL_RING_RADIUS = 17;
const DIAL_POINTER_RADIUS = 11;
const DIAL_GHOST_RADIUS = 2.6;
const DIAL_START_DEG = -135;
const DIAL_SWEEP_DEG = 270;

export class KnobPanel {
  constructor({ grid }, bus, signal) {
    this._grid = grid;
    this._bus = bus;
    this._signal = signal;
    this._knobs = [];
    // The mouse drag in progress: { knob, startY, startNorm }, or null.
    this.drag = null;
  }

  bind() {
    const grid = this._grid;
    listen(grid, "pointerdown", (e) => this._onPress(e), this._signal);
    listen(
      grid,
      "dblclick",
      (e) => {
        // A jittery click may have redrawn the dial under the pointer, which sends
        // the double-click to the grid: find the dial by position then.
        const knob =
          this._knobOfDial(e.target) ??
          this._knobOfDial(document.elementFromPoint(e.clientX, e.clientY));
        if (knob) {
          this._bus.emit("knob-reset", { knob });
        }
      },
      this._signal,
    );
    listen(
      grid,
      "change",
      (e) => {
        const select = closestIn(e.target, ".knob-target", grid);
        const knob = select ? this._knobOfCard(select) : null;
        if (knob) {
          this._bus.emit("knob-target", { knob, targetId: select.value });
        }
      },
      this._signal,
    );
    listen(window, "pointermove", (e) => this._onMove(e), this._signal);
    listen(window, "pointerup", () => this._endDrag(), this._signal);
    listen(window, "pointercancel", () => this._endDrag(), this._signal);
  }

  // The drag refers to the knob record, not to the drawn dial, so redrawing
  // during the drag does not end it.
  beginDrag(knob, startY) {
    this.drag = { knob, startY, startNorm: knob.norm };
  }

  // view: { learningKnobId, pickupOf(knobId) → record or undefined, format(knob) → text }
  render(knobs, view) {
    this._knobs = knobs;
    this._grid?.replaceChildren(...knobs.map((knob, index) => buildCard(knob, index, view)));
  }

  _onPress(e) {
    const knob = this._knobOfDial(e.target);
    if (knob) {
      e.stopPropagation();
      this._bus.emit("knob-press", { knob, clientY: e.clientY });
    }
  }

  _onMove(e) {
    const drag = this.drag;
    if (drag) {
      const norm = drag.startNorm + (drag.startY - e.clientY) / KNOB_DRAG_RANGE_PX;
      this._bus.emit("knob-drag", { knob: drag.knob, norm });
    }
  }

  _endDrag() {
    if (this.drag) {
      this.drag = null;
      this._bus.emit("knob-drag-end");
    }
  }

  _knobOfDial(node) {
    const dial = closestIn(node, ".knob-dial", this._grid);
    return dial ? this._knobOfCard(dial) : null;
  }

  _knobOfCard(node) {
    const card = node.closest(".knob-card");
    return card ? (this._knobs[Number(card.dataset.index)] ?? null) : null;
  }
}

function buildCard(knob, index, view) {
  const card = makeElement("div", "knob-card");
  card.classList.toggle("learning-target", knob.id === view.learningKnobId);
  // Cards are found by position: a loaded project may repeat a knob id.
  card.dataset.index = String(index);
  const select = makeElement("select", "knob-target");
  select.append(...KNOB_TARGETS.map((target) => makeOption(target.id, target.label)));
  select.value = knob.target;
  card.append(
    buildDial(knob, view.pickupOf(knob.id)),
    makeElement("div", "knob-val", view.format(knob)),
    select,
    makeElement("div", "knob-cc", `CC ${knob.cc}`),
  );
  return card;
}

function buildDial(knob, pickup) {
  const svg = makeSvg("svg", { viewBox: "0 0 46 46", class: "knob-dial" });
  svg.append(
    makeSvg("circle", {
      cx: DIAL_CENTRE,
      cy: DIAL_CENTRE,
      r: DIAL_RING_RADIUS,
      "stroke-width": 4.5,
      style: "fill: var(--knob-face); stroke: var(--knob-ring)",
    }),
  );
  // Where a physical knob that has not caught up yet stands.
  if (pickup && !pickup.picked && typeof pickup.lastPhysNorm === "number") {
    const [x, y] = dialPoint(pickup.lastPhysNorm, DIAL_RING_RADIUS);
    svg.append(
      makeSvg("circle", {
        class: "knob-ghost",
        cx: x,
        cy: y,
        r: DIAL_GHOST_RADIUS,
        "fill-opacity": 0.85,
        style: "fill: var(--accent)",
      }),
    );
  }
  const [x2, y2] = dialPoint(knob.norm, DIAL_POINTER_RADIUS);
  svg.append(
    makeSvg("line", {
      class: "knob-pointer",
      x1: DIAL_CENTRE,
      y1: DIAL_CENTRE,
      x2,
      y2,
      "stroke-width": 3.2,
      "stroke-linecap": "round",
      style: "stroke: var(--accent)",
    }),
  );
  return svg;
}

// Position on the dial at radius r for a knob position, one decimal per coordinate.
function dialPoint(norm, radius) {
  const n = Math.min(1, Math.max(0, Number(norm)));
  const rad = ((DIAL_START_DEG + n * DIAL_SWEEP_DEG - 90) * Math.PI) / 180;
  const x = DIAL_CENTRE + radius * Math.cos(rad);
  const y = DIAL_CENTRE + radius * Math.sin(rad);
  return [x.toFixed(1), y.toFixed(1)];
}
