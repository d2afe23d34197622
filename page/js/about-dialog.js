// The about dialog: version badge, the product and support pages, and the
// check for a newer published version, on request or silently at start. Its
// texts are fixed Japanese in both interface languages.
import { APP_VERSION, STORAGE_KEYS, VEKKO_SITE_URL, VEKKO_SUPPORT_URL } from "./constants.js";
import { listen, setText } from "./dom-utils.js";
import { PageElements } from "./page-elements.js";
import { Preferences } from "./preferences.js";
import { ShellBridge } from "./shell-bridge.js";

const AUTO_CHECK_DELAY_MS = 800;
const STATUS_CLASS = "version-status";
const TEXT = Object.freeze({
  preview: "ブラウザプレビューでは確認できません",
  checking: "確認中...",
  emptyVersion: "バージョン番号が空です",
  failed: (error) => `確認に失敗しました: ${error}`,
  newer: (label) => `新しいバージョン ${label} が公開されています`,
  newerNotice: (label) => `新しいバージョン ${label} が公開されています（右下の About から確認）`,
  upToDate: (label) => `最新バージョンです（${label}）`,
  aboutBtn: "About",
  aboutBtnUpdate: (label) => `About (${label})`,
});

export class AboutDialog {
  // options: { onStatusNotice(text), shell, elements (the `about` group of
  // PageElements.lookup), aboutBtn, siteLink }. Elements not given are looked
  // up by id here, once.
  constructor(options = {}) {
    this._onStatusNotice = options.onStatusNotice;
    this._shell = options.shell ?? ShellBridge.page();
    const needsLookup =
      options.elements === undefined ||
      options.aboutBtn === undefined ||
      options.siteLink === undefined;
    const page =
      needsLookup && typeof document !== "undefined" ? PageElements.lookup(document) : null;
    const pick = (given, found) => (given !== undefined ? given : (found ?? null));
    this._el = { ...(pick(options.elements, page?.about) ?? {}) };
    this._aboutBtn = pick(options.aboutBtn, page?.toolbar.aboutBtn);
    this._siteLink = pick(options.siteLink, page?.toolbar.siteLink);
    this.latestReleaseUrl = VEKKO_SITE_URL;
    this._listeners = null;
    this._autoCheckTimer = null;
  }

  // 1, 0 or -1. Parts read as parseInt does ("3-beta" is 3, "x" is 0); a
  // missing part counts as 0, so 0.1.5, v0.1.5 and 0.1.5.0 are equal.
  static compareSemver(a, b) {
    const pa = semverParts(a);
    const pb = semverParts(b);
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const x = pa[i] ?? 0;
      const y = pb[i] ?? 0;
      if (x !== y) {
        return x > y ? 1 : -1;
      }
    }
    return 0;
  }

  // "v" + the version, once: the version document may already carry the "v".
  static versionLabel(version) {
    return `v${String(version ?? "").replace(/^[vV]/, "")}`;
  }

  // A failure goes to the console only; the user sees nothing.
  static async openExternalUrl(url, shell = ShellBridge.page()) {
    if (!shell.connected) {
      globalThis.open?.(url, "_blank", "noopener,noreferrer");
      return;
    }
    try {
      await shell.invoke("open_external_url", { url });
    } catch (err) {
      console.error("Failed to open external URL:", err);
    }
  }

  // Calling it again drops the earlier bindings and pending check first.
  init() {
    this.destroy();
    this._listeners = new AbortController();
    const signal = this._listeners.signal;
    const el = this._el;
    setText(el.versionBadge, AboutDialog.versionLabel(APP_VERSION));

    const openUrl = (url) => AboutDialog.openExternalUrl(url, this._shell);
    listen(
      this._siteLink,
      "click",
      (e) => {
        e.preventDefault();
        openUrl(VEKKO_SITE_URL);
      },
      signal,
    );
    listen(this._aboutBtn, "click", () => this.open(), signal);
    listen(el.closeBtn, "click", () => this.close(), signal);
    listen(
      el.backdrop,
      "click",
      (e) => {
        if (e.target === el.backdrop) {
          this.close();
        }
      },
      signal,
    );
    // On the window, so the controller's own key handler (on the document or
    // bound earlier) still sees the dialog open and leaves the key alone.
    listen(
      globalThis.window,
      "keydown",
      (e) => {
        if (e.key === "Escape" && this.isOpen()) {
          this.close();
        }
      },
      signal,
    );
    listen(el.openSiteBtn, "click", () => openUrl(VEKKO_SITE_URL), signal);
    listen(el.openSupportBtn, "click", () => openUrl(VEKKO_SUPPORT_URL), signal);
    // Read at the click: a later check may have changed the address.
    listen(el.openUpdateBtn, "click", () => openUrl(this.latestReleaseUrl), signal);

    const autoCheck = Preferences.read(STORAGE_KEYS.AUTO_VERSION_CHECK) === "true";
    if (el.autoCheckToggle) {
      el.autoCheckToggle.checked = autoCheck;
    }
    listen(
      el.autoCheckToggle,
      "change",
      () =>
        Preferences.write(
          STORAGE_KEYS.AUTO_VERSION_CHECK,
          el.autoCheckToggle.checked ? "true" : "false",
        ),
      signal,
    );
    listen(el.checkBtn, "click", () => this.runVersionCheck({ silent: false }), signal);

    if (autoCheck) {
      this._autoCheckTimer = setTimeout(() => {
        this._autoCheckTimer = null;
        this.runVersionCheck({ silent: true }).catch((err) =>
          console.error("AboutDialog: automatic version check failed:", err),
        );
      }, AUTO_CHECK_DELAY_MS);
    }
  }

  // Unbinds everything and cancels a pending automatic check.
  destroy() {
    this._listeners?.abort();
    this._listeners = null;
    clearTimeout(this._autoCheckTimer);
    this._autoCheckTimer = null;
  }

  isOpen() {
    return this._el.backdrop?.classList.contains("open") ?? false;
  }

  open() {
    this._el.backdrop?.classList.add("open");
    this._el.backdrop?.setAttribute("aria-hidden", "false");
  }

  close() {
    this._el.backdrop?.classList.remove("open");
    this._el.backdrop?.setAttribute("aria-hidden", "true");
  }

  // Takes { silent } or a bare boolean. Silent: no "checking" or failure text,
  // and a newer version is also announced in the status line.
  async runVersionCheck(options = {}) {
    const silent = typeof options === "boolean" ? options : Boolean(options?.silent);
    if (!this._shell.connected) {
      if (!silent) {
        this._showStatus(TEXT.preview);
      }
      return;
    }
    this._setCheckBusy(true);
    if (!silent) {
      this._showStatus(TEXT.checking);
    }
    try {
      let remote;
      try {
        remote = await this._fetchLatest();
      } catch (err) {
        if (!silent) {
          this._showStatus(TEXT.failed(String(err)), "error");
        }
        return;
      }
      this._showResult(remote, silent);
    } finally {
      this._setCheckBusy(false);
    }
  }

  // The remote version, trimmed; the download address is taken even when the
  // version then turns out to be unusable.
  async _fetchLatest() {
    const answer = await this._shell.invoke("check_latest_version");
    const version = String(answer?.version ?? "").trim();
    this.latestReleaseUrl = String(answer?.url ?? "").trim() || VEKKO_SITE_URL;
    if (version === "") {
      throw new Error(TEXT.emptyVersion);
    }
    return version;
  }

  _showResult(remote, silent) {
    const newer = AboutDialog.compareSemver(remote, APP_VERSION) === 1;
    const label = AboutDialog.versionLabel(newer ? remote : APP_VERSION);
    this._aboutBtn?.classList.toggle("has-update", newer);
    setText(this._aboutBtn, newer ? TEXT.aboutBtnUpdate(label) : TEXT.aboutBtn);
    if (this._el.updateAction) {
      this._el.updateAction.hidden = !newer;
    }
    if (newer) {
      this._showStatus(TEXT.newer(label), "update-available");
      if (silent) {
        this._onStatusNotice?.(TEXT.newerNotice(label));
      }
    } else {
      this._showStatus(TEXT.upToDate(label));
    }
  }

  _showStatus(text, modifier) {
    const status = this._el.checkStatus;
    if (status) {
      status.className = modifier ? `${STATUS_CLASS} ${modifier}` : STATUS_CLASS;
      status.textContent = text;
    }
  }

  _setCheckBusy(busy) {
    if (this._el.checkBtn) {
      this._el.checkBtn.disabled = busy;
    }
  }
}

function semverParts(version) {
  return String(version ?? "")
    .replace(/^[vV]/, "")
    .split(".")
    .map((part) => {
      const n = Number.parseInt(part, 10);
      return Number.isNaN(n) ? 0 : n;
    });
}
