// Filled in by a later change; present so the page and the program ship all modules.
export class MidiManager {
  constructor(options = {}) {
    this.options = options;
  }
}
