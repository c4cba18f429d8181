// What the settings dialog's tabs share: the element maker, whether the dialog and a tab are on
// show, and the one save of a settings field. Loaded with the dialog, never at the first paint.

import { state } from './state.js';
import { el } from './dom.js';
import { command, failed } from './command.js';

// Makes an element: attributes (`class`, `text`, `title`, `on*` handlers, anything else as an
// attribute) and children.
export function h(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value == null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) if (child != null) node.append(child);
  return node;
}

// The tab on show; the dialog opens again on the one it was closed on.
export const activeTab = { id: 'install' };

function isSettingsOpen() {
  return !!(el.settingsDialog && el.settingsDialog.open);
}

export function settingsTabActive(tab) {
  return isSettingsOpen() && activeTab.id === tab;
}

// Every settings field of the dialog is saved through here, the player's tab's too.
export async function saveSettings(fields) {
  const answer = await command('saveSettings', fields);
  if (!failed(answer) && state.settings) Object.assign(state.settings, fields);
  return answer;
}
