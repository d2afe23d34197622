// Small helpers the views share. Text always goes in as text, never as markup.

const SVG_NS = "http://www.w3.org/2000/svg";

export function makeElement(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) {
    el.textContent = String(text);
  }
  return el;
}

export function makeOption(value, text) {
  const option = document.createElement("option");
  option.value = value;
  option.textContent = text;
  return option;
}

export function makeSvg(tag, attributes) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) {
    el.setAttribute(name, String(value));
  }
  return el;
}

// A missing element is skipped, as everywhere on the page.
export function setText(el, text) {
  if (el) {
    el.textContent = text;
  }
}

// The element matching selector at or above node, only inside container.
export function closestIn(node, selector, container) {
  const el = node instanceof Element ? node.closest(selector) : null;
  return el && container?.contains(el) ? el : null;
}

// Adds a listener bound to `signal`; a missing target is skipped.
export function listen(target, type, handler, signal) {
  target?.addEventListener(type, handler, { signal });
}
