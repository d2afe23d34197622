// Views send requests up to the controller as named events on this one bus;
// the controller calls views directly going down.
export class EventBus extends EventTarget {
  // `handler` receives the event's detail record.
  on(name, handler, signal) {
    this.addEventListener(name, (event) => handler(event.detail), { signal });
  }

  emit(name, detail = {}) {
    this.dispatchEvent(new CustomEvent(name, { detail }));
  }
}
