// The hits played while the loop runs without recording, kept for one pass of
// the loop so that a take played with recording off can still be kept. A hit
// costs its own record and nothing else: no DOM, no storage, no copying.
//
// A record is { time (s, audio clock), beatPos, padId, synth, label, color, vel }.
export class CaptureBuffer {
  constructor() {
    this._hits = [];
    // Records before this index have fallen out of the window.
    this._first = 0;
  }

  get size() {
    return this._hits.length - this._first;
  }

  // Keeps `hit` and lets go of every record `windowS` or more older than it.
  add(hit, windowS) {
    this._dropUntil(hit.time - windowS);
    this._hits.push(hit);
  }

  // The records less than `windowS` old at `now`, oldest first; the buffer
  // is empty afterwards.
  take(now, windowS) {
    this._dropUntil(now - windowS);
    const hits = this._first === 0 ? this._hits : this._hits.slice(this._first);
    this.clear();
    return hits;
  }

  clear() {
    this._hits = [];
    this._first = 0;
  }

  // Records fall out from the front; the array is compacted only once they
  // make up half of it, so a hit costs constant time on average.
  _dropUntil(limit) {
    const hits = this._hits;
    let first = this._first;
    while (first < hits.length && !(hits[first].time > limit)) {
      first++;
    }
    if (first > 0 && first * 2 >= hits.length) {
      hits.copyWithin(0, first);
      hits.length -= first;
      first = 0;
    }
    this._first = first;
  }
}
