// The fold-down preferences drawer: its handle, the button style and language
// selectors, the recording offset and its calibration, the reset button and
// sideways drag reordering of its items. Requests go up as "btn-style"
// { style }, "language" { lang }, "record-offset" { text }, "calibrate" (start
// or cancel), "reset" and "prefs-order" { order } (every item id, in the new
// display order). The theme selector belongs to Theme.
import { closestIn, listen, setText } from "./dom-utils.js";

const DRAG_THRESHOLD_PX = 6;
const BTN_STYLES = ["text", "icon", "both"];
const CALIBRATE_TEXT = "測定";
const CANCEL_TEXT = "中止";

export class PreferencesDrawer {
  // `body` carries the page-wide button style.
  constructor(elements, bus, signal, body) {
    const { drawer, handle, btnStyleSelect, langSelect, resetBtn } = elements;
    this._drawer = drawer;
    this._handle = handle;
    this._btnStyleSelect = btnStyleSelect;
    this._langSelect = langSelect;
    this._resetBtn = resetBtn;
    this._offset = {
      input: elements.recOffsetInput,
      calibrateBtn: elements.calibrateBtn,
      result: elements.calibrationResult,
    };
    this._bus = bus;
    this._signal = signal;
    this._body = body;
    // Captured before any reordering: what a missing or unreadable order restores.
    this._markupItems = this._items();
    // The press or drag in progress: { item, startX, dragging, over, listeners }, or null.
    this._drag = null;
  }

  // "icon" and "both" stand as they are; anything else is "text".
  static normalizeBtnStyle(style) {
    return BTN_STYLES.includes(style) ? style : "text";
  }

  // The stored order text as an array, or null when it is not a JSON array.
  static parseOrder(text) {
    try {
      const order = JSON.parse(text);
      return Array.isArray(order) ? order : null;
    } catch {
      return null;
    }
  }

  get isOpen() {
    return this._drawer?.classList.contains("open") ?? false;
  }

  // The item ids in their current display order.
  get order() {
    return this._items().map((item) => item.dataset.prefId);
  }

  bind() {
    const signal = this._signal;
    listen(this._handle, "click", () => this.setOpen(!this.isOpen), signal);
    listen(
      this._btnStyleSelect,
      "change",
      () => this._bus.emit("btn-style", { style: this._btnStyleSelect.value }),
      signal,
    );
    listen(
      this._langSelect,
      "change",
      () => this._bus.emit("language", { lang: this._langSelect.value }),
      signal,
    );
    const offset = this._offset;
    listen(
      offset.input,
      "change",
      () => this._bus.emit("record-offset", { text: offset.input.value }),
      signal,
    );
    listen(offset.calibrateBtn, "click", () => this._bus.emit("calibrate"), signal);
    listen(this._resetBtn, "click", () => this._bus.emit("reset"), signal);
    listen(this._drawer, "pointerdown", (e) => this._onPress(e), signal);
    this.setOpen(false);
  }

  setOpen(open) {
    this._drawer?.classList.toggle("open", open);
    this._drawer?.setAttribute("aria-hidden", open ? "false" : "true");
    this._handle?.setAttribute("aria-expanded", open ? "true" : "false");
  }

  // Items named in `order` go to the end in its order; the others stay in
  // front in markup order. Anything but an array gives the markup order.
  applyOrder(order) {
    const drawer = this._drawer;
    if (!drawer) {
      return;
    }
    drawer.append(...this._markupItems);
    if (!Array.isArray(order)) {
      return;
    }
    for (const id of order) {
      const item = this._markupItems.find((el) => el.dataset.prefId === id);
      if (item) {
        drawer.append(item);
      }
    }
  }

  // Answers the style actually applied, for the controller to store.
  applyBtnStyle(style) {
    const applied = PreferencesDrawer.normalizeBtnStyle(style);
    this._body?.setAttribute("data-btn-style", applied);
    if (this._btnStyleSelect) {
      this._btnStyleSelect.value = applied;
    }
    return applied;
  }

  showLanguage(lang) {
    if (this._langSelect) {
      this._langSelect.value = lang;
    }
  }

  showRecordOffset(ms) {
    if (this._offset.input) {
      this._offset.input.value = String(ms);
    }
  }

  // While running the button cancels; `text` is the progress or the result.
  showCalibration({ running, text }) {
    const { calibrateBtn, result } = this._offset;
    setText(calibrateBtn, running ? CANCEL_TEXT : CALIBRATE_TEXT);
    calibrateBtn?.classList.toggle("active-mode", running);
    setText(result, text);
  }

  _items() {
    return this._drawer ? [...this._drawer.querySelectorAll(":scope > .pref-item")] : [];
  }

  _itemOf(node) {
    const item = closestIn(node, ".pref-item", this._drawer);
    return item?.parentElement === this._drawer ? item : null;
  }

  _onPress(e) {
    // Selectors and fields keep their own pointer gestures.
    if (
      e.button !== 0 ||
      this._drag ||
      closestIn(e.target, "select, option, input", this._drawer)
    ) {
      return;
    }
    const item = this._itemOf(e.target);
    if (!item) {
      return;
    }
    // Window-wide only while the press lasts, and gone with the view.
    const listeners = new AbortController();
    const signal = listeners.signal;
    listen(this._signal, "abort", () => listeners.abort(), signal);
    this._drag = { item, startX: e.clientX, dragging: false, over: null, listeners };
    listen(window, "pointermove", (ev) => this._onMove(ev), signal);
    listen(window, "pointerup", (ev) => this._onRelease(ev, true), signal);
    listen(window, "pointercancel", (ev) => this._onRelease(ev, false), signal);
  }

  _onMove(e) {
    const drag = this._drag;
    if (!drag.dragging) {
      if (Math.abs(e.clientX - drag.startX) < DRAG_THRESHOLD_PX) {
        return;
      }
      drag.dragging = true;
      drag.item.classList.add("dragging");
    }
    const over = this._targetAt(e.clientX, e.clientY);
    if (over !== drag.over) {
      drag.over?.classList.remove("drag-over");
      over?.classList.add("drag-over");
      drag.over = over;
    }
  }

  _onRelease(e, dropped) {
    const drag = this._drag;
    const target = dropped && drag.dragging ? this._targetAt(e.clientX, e.clientY) : null;
    this._drag = null;
    drag.listeners.abort();
    if (!drag.dragging) {
      return;
    }
    swallowNextClick();
    drag.item.classList.remove("dragging");
    drag.over?.classList.remove("drag-over");
    if (!target) {
      return;
    }
    // Dropped on a later item it goes after it, on an earlier one before it.
    if (drag.item.compareDocumentPosition(target) & Node.DOCUMENT_POSITION_FOLLOWING) {
      target.after(drag.item);
    } else {
      target.before(drag.item);
    }
    this._bus.emit("prefs-order", { order: this.order });
  }

  // The item under a viewport point unless it is the dragged one.
  _targetAt(x, y) {
    const item = this._itemOf(document.elementFromPoint(x, y));
    return item && item !== this._drag?.item ? item : null;
  }
}

// The release of a drag produces a click wherever it lands; it must not reach
// the reset button. The click comes in the same task as the release, so a
// swallower left over from a release without a click is dropped right after.
function swallowNextClick() {
  const swallow = (e) => {
    e.preventDefault();
    e.stopPropagation();
  };
  window.addEventListener("click", swallow, { capture: true, once: true });
  setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
}
