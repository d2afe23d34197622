// The page's controller. This first version draws the default pads and keeps
// the window title; the full controller grows around it.
import { APP_VERSION, cloneDefaultPads } from "./constants.js";

const shell = () => window.vekkoShell ?? null;

export class VekkoApp {
  constructor() {
    this.pads = cloneDefaultPads();
    this.projectName = "無題プロジェクト";
    this.els = {
      version: document.getElementById("app-version"),
      grid: document.getElementById("pads-grid"),
      status: document.getElementById("last-event"),
    };
  }

  init() {
    if (this.els.version) {
      this.els.version.textContent = `v${APP_VERSION}`;
    }
    this.renderGrid();
    this.updateWindowTitle();
  }

  renderGrid() {
    const grid = this.els.grid;
    if (!grid) {
      return;
    }
    grid.replaceChildren(
      ...this.pads.map((pad) => {
        const btn = document.createElement("button");
        btn.className = "pad-btn";
        btn.dataset.padId = pad.id;
        btn.style.setProperty("--pad-color", pad.color);
        btn.textContent = pad.label;
        return btn;
      }),
    );
  }

  setStatus(text) {
    if (this.els.status) {
      this.els.status.textContent = text;
    }
  }

  updateWindowTitle() {
    const title = `Vekko v${APP_VERSION} — ${this.projectName}`;
    document.title = title;
    shell()?.setTitle?.(title);
  }
}

window.vekkoApp = new VekkoApp();
window.vekkoApp.init();
