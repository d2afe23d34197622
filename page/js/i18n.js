// Filled in by a later change; present so the page and the program ship all modules.
export class I18nManager {
  constructor(options = {}) {
    this.options = options;
  }
}
