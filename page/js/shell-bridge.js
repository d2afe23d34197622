// The one reader of the shell's page-side bridge (`window.vekkoShell`). Outside
// the shell every call quietly yields nothing, so the page runs in a browser.
export class ShellBridge {
  // `host` is the shell's object, or a stand-in in tests.
  constructor(host) {
    this._host = host !== null && typeof host === "object" ? host : null;
  }

  // The bridge of this page, as the shell installed it before any script ran.
  static page() {
    return new ShellBridge(globalThis.vekkoShell);
  }

  // True inside the shell: commands can be called.
  get connected() {
    return typeof this._host?.invoke === "function";
  }

  get hasEvents() {
    return typeof this._host?.listen === "function";
  }

  // Answers the command's value; null outside the shell. A failure rejects
  // with the shell's error text.
  async invoke(command, args) {
    if (!this.connected) {
      return null;
    }
    return args === undefined ? this._host.invoke(command) : this._host.invoke(command, args);
  }

  // Subscribes to a shell event; resolves to null outside the shell.
  async listen(event, handler) {
    return this.hasEvents ? this._host.listen(event, handler) : null;
  }

  // Best effort: the document title is what counts; the window may keep its old one.
  setTitle(text) {
    if (typeof this._host?.setTitle !== "function") {
      return;
    }
    try {
      Promise.resolve(this._host.setTitle(text)).catch(() => {});
    } catch {
      // ignored, as above
    }
  }
}
