// Small helpers every area uses to reach the page's fixed elements.

import { command } from './command.js';

export const $ = (id) => document.getElementById(id);

// Filled once at start-up; areas read it only after that.
export const el = {};

export function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

export function setWarning(text) {
  const strip = el.warning;
  const value = text == null ? '' : String(text);
  strip.textContent = value;
  strip.title = value;
  strip.classList.toggle('empty', value === '');
}

export function currentWarning() {
  return el.warning.textContent;
}

export function openExternal(url) {
  if (typeof url !== 'string' || !/^https?:\/\//i.test(url)) return;
  command('openExternal', url);
}
