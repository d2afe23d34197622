// The fold-out sound palette: the kit selector, the apply button and one chip
// per voice. Requests go up as "kit-select" { kitId }, "kit-apply" and
// "chip-press" { entry, event }.
import { SOUND_DEFS, SOUND_KITS } from "./constants.js";
import { closestIn, listen, makeElement, makeOption } from "./dom-utils.js";

export class SoundPalette {
  constructor({ drawer, handle, kitSelect, applyKitBtn, list }, bus, signal) {
    this._drawer = drawer;
    this._handle = handle;
    this._kitSelect = kitSelect;
    this._applyKitBtn = applyKitBtn;
    this._list = list;
    this._bus = bus;
    this._signal = signal;
    this._entries = [];
  }

  // The handle opens and closes the drawer; its state is not stored.
  bindDrawer() {
    if (!this._drawer) {
      return;
    }
    listen(
      this._handle,
      "click",
      () => {
        const open = this._drawer.classList.toggle("open");
        this._drawer.setAttribute("aria-hidden", String(!open));
        this._handle.setAttribute("aria-expanded", String(open));
      },
      this._signal,
    );
  }

  bind() {
    const select = this._kitSelect;
    listen(
      select,
      "change",
      () => this._bus.emit("kit-select", { kitId: select.value }),
      this._signal,
    );
    listen(this._applyKitBtn, "click", () => this._bus.emit("kit-apply"), this._signal);
    listen(
      this._list,
      "pointerdown",
      (event) => {
        const chip = closestIn(event.target, ".sound-chip", this._list);
        const entry = chip ? this._entries[Number(chip.dataset.index)] : undefined;
        if (entry) {
          this._bus.emit("chip-press", { entry, event });
        }
      },
      this._signal,
    );
  }

  // `allText` names the choice of every kit at once, in the UI language.
  renderKitSelect(selectedKitId, allText) {
    if (this._kitSelect) {
      const options = SOUND_KITS.map((kit) =>
        makeOption(kit.id, `${kit.label} (${kit.items.length})`),
      );
      options.push(makeOption("all", `${allText} (${SOUND_DEFS.length})`));
      this._kitSelect.replaceChildren(...options);
      this._kitSelect.value = selectedKitId;
    }
    if (this._applyKitBtn) {
      this._applyKitBtn.disabled = selectedKitId === "all";
    }
  }

  // "all", or an id no kit has, shows every voice.
  render(selectedKitId) {
    if (!this._list) {
      return;
    }
    const kit = SOUND_KITS.find((k) => k.id === selectedKitId);
    this._entries = selectedKitId !== "all" && kit ? kit.items : SOUND_DEFS;
    this._list.replaceChildren(
      ...this._entries.map((entry, index) => {
        const chip = makeElement("div", "sound-chip", entry.label);
        chip.dataset.index = String(index);
        chip.style.setProperty("--chip-color", entry.color);
        return chip;
      }),
    );
  }
}
