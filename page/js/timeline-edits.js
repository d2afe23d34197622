// The arithmetic behind the timeline: grid lines, row order, nudges, drag and
// add positions. No DOM here, so it runs under node as well as in the page.

export const BEATS_PER_BAR = 4;
export const DEFAULT_NOTE_COLOR = "#f59e0b";
export const DEFAULT_LABEL_WIDTH = 96;
const MIN_LABEL_WIDTH = 60;
const MAX_LABEL_WIDTH = 240;
const FINE_STEP = 1 / 64;
// Keeps a drag short of the loop end, where the grid would wrap it to 0.
const MAX_DRAG_RATIO = 0.9999;
const UNKNOWN_PAD_NOTE = -1;

export class TimelineEdits {
  // One line per grid step inside the loop; none at the loop's start or end.
  static gridLines(bars, div) {
    const steps = bars * BEATS_PER_BAR * div;
    const lines = [];
    for (let s = 1; s < steps; s += 1) {
      let kind = "sub";
      if (s % div === 0) {
        kind = (s / div) % BEATS_PER_BAR === 0 ? "bar" : "beat";
      }
      lines.push({ leftPercent: (s / steps) * 100, kind });
    }
    return lines;
  }

  // One row per pad id that occurs, highest note first. An id matching no pad
  // sorts last, and its first event stands in for the pad. Linear in the
  // events; only the rows are sorted.
  static rows(events, pads) {
    const padIndex = new Map();
    pads.forEach((pad, index) => {
      if (!padIndex.has(pad.id)) {
        padIndex.set(pad.id, index);
      }
    });
    const byId = new Map();
    for (const ev of events) {
      let row = byId.get(ev.padId);
      if (!row) {
        const index = padIndex.get(ev.padId);
        const pad = index === undefined ? null : pads[index];
        const stand = pad ?? ev;
        row = {
          padId: ev.padId,
          pad,
          label: stand.label || String(ev.padId),
          color: stand.color || ev.color || DEFAULT_NOTE_COLOR,
          stand,
          note: pad ? pad.note : UNKNOWN_PAD_NOTE,
          position: index ?? pads.length,
          events: [],
        };
        byId.set(ev.padId, row);
      }
      row.events.push(ev);
    }
    // Array.prototype.sort is stable: unknown ids keep their first-seen order.
    return [...byId.values()].sort((a, b) => b.note - a.note || a.position - b.position);
  }

  // A dot shows its pad's colour as it is now; its own only without one.
  static dotColor(row, ev) {
    return row.stand.color || ev.color || DEFAULT_NOTE_COLOR;
  }

  static dotLeftPercent(beatPos, totalBeats) {
    return (beatPos / totalBeats) * 100;
  }

  // Lanes stretch by the zoom while the labels keep their width.
  static innerWidth(zoom) {
    if (!Number.isFinite(zoom) || zoom === 1) {
      return "100%";
    }
    const label = `var(--tl-label-width, ${DEFAULT_LABEL_WIDTH}px)`;
    return `calc(${label} + (100% - ${label}) * ${zoom})`;
  }

  // Arrow-key move: fine by 1/64 beat, otherwise onto the next grid step from
  // the nearest one, so an off-grid hit lands on the grid.
  static nudge(beatPos, direction, fine, div, totalBeats) {
    const moved = fine
      ? beatPos + direction * FINE_STEP
      : (Math.round(beatPos * div) + direction) / div;
    return wrapRounded(moved, totalBeats);
  }

  // fineKey gives free placement to 1/10000 beat; otherwise the caller's grid
  // snap decides.
  static dragPosition(ratio, totalBeats, { fineKey, snap }) {
    const raw = clamp(ratio, 0, MAX_DRAG_RATIO) * totalBeats;
    return fineKey ? Math.round(raw * 1e4) / 1e4 : snap(raw);
  }

  static addPosition(ratio, totalBeats, snap) {
    return snap(clamp(ratio, 0, 1) * totalBeats);
  }

  // The hit a double-click adds: the pad's voice, label and colour as they are now.
  static newEvent(padId, beatPos, pads, events) {
    const pad = pads.find((p) => p.id === padId);
    const synth = pad ? pad.synth : (events.find((ev) => ev.padId === padId)?.synth ?? "kick");
    return {
      beatPos,
      padId,
      synth,
      label: pad?.label || String(padId),
      color: pad?.color || DEFAULT_NOTE_COLOR,
      vel: 100,
    };
  }

  // Label width in whole pixels within its range; unreadable input gives the default.
  static labelWidth(px) {
    const n = Number(px);
    return Number.isFinite(n)
      ? clamp(Math.round(n), MIN_LABEL_WIDTH, MAX_LABEL_WIDTH)
      : DEFAULT_LABEL_WIDTH;
  }
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// Into 0 ≤ p < total, six decimals; rounding up to the loop end wraps to 0.
function wrapRounded(beatPos, totalBeats) {
  const wrapped = ((beatPos % totalBeats) + totalBeats) % totalBeats;
  const rounded = Math.round(wrapped * 1e6) / 1e6;
  return rounded >= totalBeats ? 0 : rounded;
}
