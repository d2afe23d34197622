// The sound engine's clock against the page's. A context's currentTime moves
// a sound-server period at a time (5–23 ms), so a reading is up to a period
// stale; the freshest recent reading, the one furthest ahead of
// performance.now(), says where the clock stands between steps. Readings
// older than the window are forgotten, so the estimate follows the server
// correcting its rate or a dropout setting the clock back.
const WINDOW_MS = 200;

export class AudioClock {
  constructor(windowMs = WINDOW_MS) {
    this._windowMs = windowMs;
    // Readings as { pageMs, lead }, each with a lead above every later one's:
    // the first is the freshest of the window.
    this._leads = [];
    this._lastContextS = -Infinity;
  }

  // One reading: the context said `contextS` at page time `pageMs`.
  observe(contextS, pageMs) {
    if (contextS < this._lastContextS) {
      this._leads = []; // a new context: nothing before it holds
    }
    this._lastContextS = contextS;
    const lead = contextS - pageMs / 1000;
    const leads = this._leads;
    while (leads.length > 0 && leads.at(-1).lead <= lead) {
      leads.pop();
    }
    leads.push({ pageMs, lead });
    while (leads[0].pageMs < pageMs - this._windowMs) {
      leads.shift();
    }
  }

  // The context's time at page time `pageMs`, or null before any reading.
  at(pageMs) {
    return this._leads.length === 0 ? null : pageMs / 1000 + this._leads[0].lead;
  }
}
