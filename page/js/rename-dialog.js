// The rename dialog: one text field with save, reset and cancel. Requests go
// up as "rename-save" { text } (trimmed, 24 characters at most), "rename-reset"
// and "rename-close"; the controller holds what the rename is for.
import { listen } from "./dom-utils.js";

const RENAME_MAX_CHARS = 24;
const FOCUS_DELAY_MS = 10;

export class RenameDialog {
  constructor({ backdrop, input, saveBtn, resetBtn, cancelBtn }, bus, signal) {
    this._backdrop = backdrop;
    this._input = input;
    this._saveBtn = saveBtn;
    this._resetBtn = resetBtn;
    this._cancelBtn = cancelBtn;
    this._bus = bus;
    this._signal = signal;
  }

  get isOpen() {
    return this._backdrop?.classList.contains("open") ?? false;
  }

  bind() {
    const signal = this._signal;
    listen(this._saveBtn, "click", () => this._save(), signal);
    listen(this._resetBtn, "click", () => this._bus.emit("rename-reset"), signal);
    listen(this._cancelBtn, "click", () => this._bus.emit("rename-close"), signal);
    listen(
      this._input,
      "keydown",
      (e) => {
        if (e.key === "Enter" && !e.isComposing) {
          e.preventDefault();
          this._save();
        } else if (e.key === "Escape") {
          e.preventDefault();
          this._bus.emit("rename-close");
        }
      },
      signal,
    );
    listen(
      this._backdrop,
      "click",
      (e) => {
        if (e.target === this._backdrop) {
          this._bus.emit("rename-close");
        }
      },
      signal,
    );
  }

  // Answers false when the dialog is missing from the page.
  open(currentValue) {
    if (!this._backdrop || !this._input) {
      return false;
    }
    this._input.value = currentValue ?? "";
    this._backdrop.classList.add("open");
    this._backdrop.setAttribute("aria-hidden", "false");
    setTimeout(() => {
      this._input.focus();
      this._input.select();
    }, FOCUS_DELAY_MS);
    return true;
  }

  close() {
    this._backdrop?.classList.remove("open");
    this._backdrop?.setAttribute("aria-hidden", "true");
  }

  _save() {
    this._bus.emit("rename-save", {
      text: cutText(this._input?.value.trim() ?? "", RENAME_MAX_CHARS),
    });
  }
}

// Never leaves half of a surrogate pair at the end.
function cutText(text, max) {
  if (text.length <= max) {
    return text;
  }
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}
