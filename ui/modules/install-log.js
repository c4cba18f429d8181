// The shared install log: permanent lines (at most 300, the oldest dropped) and one live line that
// the next per-file update overwrites. Whoever shows it hears of changes at most once per frame.

import { state } from './state.js';

export const INSTALL_LOG_MAX_LINES = 300;

let listener = null;
let frame = 0;

function changed() {
  if (!listener || frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    if (listener) listener();
  });
}

function keep(line) {
  state.installLog.push(line);
  if (state.installLog.length > INSTALL_LOG_MAX_LINES) state.installLog.splice(0, state.installLog.length - INSTALL_LOG_MAX_LINES);
}

// A permanent line; the live line, if any, settles into the log first.
export function logLine(text) {
  if (typeof text !== 'string' || text === '') return;
  if (state.installLiveLine) keep(state.installLiveLine);
  state.installLiveLine = '';
  keep(text);
  changed();
}

// A progress line that the next one overwrites (a copy's file-by-file lines).
export function logLive(text) {
  if (typeof text !== 'string' || text === '') return;
  state.installLiveLine = text;
  changed();
}

// An install:progress update: per-file progress (an index above 0) is the live line, the rest
// permanent lines.
export function logProgress(payload) {
  if (!payload || typeof payload.file !== 'string' || payload.file === '') return;
  if (Number(payload.index) > 0) {
    logLive(payload.file);
  } else {
    logLine(payload.file);
  }
}

export function onInstallLogChange(callback) {
  listener = callback;
}
