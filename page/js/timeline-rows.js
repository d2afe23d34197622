// The timeline's rows of note dots, drawn into the rows container. The rows
// redraw with every recorded hit, so drawing reads no layout and reuses the
// drawn rows and dots, writing only what changed: swapping in fresh ones costs
// more in tearing down the old layout than in building them.
import { closestIn, makeElement } from "./dom-utils.js";
import { TimelineEdits } from "./timeline-edits.js";

const DOT_TITLE = "クリック: 選択・試聴 / ドラッグ: 移動 / ←→: 微調整 / 右クリック・Del: 削除";
const LANE_TITLE = "クリック: 選択解除 / 空白をダブルクリック: ノート追加";
const RESIZER_TITLE = "左右にドラッグしてラベル幅を調整（ダブルクリックでリセット）";

export class TimelineRows {
  constructor(container) {
    this._container = container;
    // The rows drawn last time by pad id: { el, text, lane, label, row }.
    this._records = new Map();
    // lane → its record, so one listener on the container serves every dot.
    this._laneRecords = new WeakMap();
    // What each dot shows: { left, color, selected }.
    this._dotState = new WeakMap();
    // Until the first draw the container holds the markup's own content.
    this._drawn = false;
    this._dotTemplate = makeElement("div", "timeline-note-dot");
    this._dotTemplate.title = DOT_TITLE;
  }

  showEmpty(text) {
    this._records.clear();
    this._drawn = false;
    this._container?.replaceChildren(makeElement("div", "timeline-empty", text));
  }

  // rows: from TimelineEdits.rows.
  draw(rows, totalBeats, selectedEvent) {
    const container = this._container;
    if (!container) {
      return;
    }
    const records = new Map();
    for (const row of rows) {
      const rec = this._records.get(row.padId) ?? this._newRow();
      rec.row = row;
      if (rec.label !== row.label) {
        rec.label = row.label;
        rec.text.textContent = row.label;
      }
      this._drawDots(rec.lane, row, totalBeats, selectedEvent);
      records.set(row.padId, rec);
    }
    this._records = records;
    const rowEls = [...records.values()].map((rec) => rec.el);
    if (this._drawn) {
      placeChildren(container, rowEls);
    } else {
      container.replaceChildren(...rowEls);
      this._drawn = true;
    }
  }

  placeDot(dot, beatPos, totalBeats) {
    const state = this._dotState.get(dot);
    const left = `${TimelineEdits.dotLeftPercent(beatPos, totalBeats)}%`;
    if (state.left !== left) {
      state.left = left;
      dot.style.left = left;
    }
  }

  // { dot, event, row } for a node at or in a drawn dot, else null.
  dotTarget(node) {
    const dot = closestIn(node, ".timeline-note-dot", this._container);
    const rec = dot ? this._laneRecords.get(dot.parentElement) : undefined;
    const index = rec ? Array.prototype.indexOf.call(rec.lane.children, dot) : -1;
    const event = rec?.row.events[index];
    return event ? { dot, event, row: rec.row } : null;
  }

  // { lane, row } for a node in a drawn lane, else null.
  laneTarget(node) {
    const lane = closestIn(node, ".timeline-row-lane", this._container);
    const rec = lane ? this._laneRecords.get(lane) : undefined;
    return rec ? { lane, row: rec.row } : null;
  }

  dotOf(event) {
    const rec = this._records.get(event.padId);
    const index = rec ? rec.row.events.indexOf(event) : -1;
    return index < 0 ? null : rec.lane.children[index];
  }

  _newRow() {
    const el = makeElement("div", "timeline-row");
    const label = makeElement("div", "timeline-row-label");
    const text = makeElement("span", "timeline-row-label-text");
    const resizer = makeElement("div", "timeline-label-resizer");
    resizer.title = RESIZER_TITLE;
    label.append(text, resizer);
    const lane = makeElement("div", "timeline-row-lane");
    lane.title = LANE_TITLE;
    el.append(label, lane);
    const rec = { el, text, lane, label: null, row: null };
    this._laneRecords.set(lane, rec);
    return rec;
  }

  // Dot i of a lane shows event i of its row.
  _drawDots(lane, row, totalBeats, selectedEvent) {
    const dots = lane.children;
    const fresh = document.createDocumentFragment();
    row.events.forEach((ev, i) => {
      let dot = dots[i];
      if (!dot) {
        dot = this._dotTemplate.cloneNode(false);
        this._dotState.set(dot, { left: "", color: "", selected: false });
        fresh.append(dot);
      }
      const state = this._dotState.get(dot);
      this.placeDot(dot, ev.beatPos, totalBeats);
      const color = TimelineEdits.dotColor(row, ev);
      if (state.color !== color) {
        state.color = color;
        dot.style.backgroundColor = color;
      }
      const selected = ev === selectedEvent;
      if (state.selected !== selected) {
        state.selected = selected;
        dot.classList.toggle("selected", selected);
      }
    });
    lane.append(fresh);
    while (dots.length > row.events.length) {
      lane.lastElementChild.remove();
    }
  }
}

// Puts els in order as the container's children, moving only what is out of
// place: moving a drawn row costs its layout.
function placeChildren(container, els) {
  const children = container.children;
  els.forEach((el, i) => {
    if (children[i] !== el) {
      container.insertBefore(el, children[i] ?? null);
    }
  });
  while (children.length > els.length) {
    container.lastElementChild.remove();
  }
}
