// The Play button and everything that may hold it: the launcher's own update, the client files'
// install and automatic update, the launch queue and the watch over the starting game.

import { state, changed, subscribe } from './state.js';
import { el, setWarning, currentWarning } from './dom.js';
import { logProgress } from './install-log.js';
import { api, command, failed } from './command.js';
import { TEXT, clientVersionLabel, displayName, installProgressLabel, updateProgressText } from './texts.js';
import {
  AUTO_UPDATE_RETRY_DELAY_MS, accessWarning, autoUpdateRetryAfter, isLaunchWatched, markAutoUpdateAttempt,
  playButtonState, shouldStartAutoUpdate, updatePillVisible,
} from './derive.js';

export const LAUNCH_WATCH_TIMEOUT_MS = 30000;
export const LAUNCH_WATCH_POLL_MS = 2000;
export const GAME_POLL_MS = 10000;

// ---------------------------------------------------------------------------------------------
// Play button and lock state

export function setPlayButton(enabled, label, title) {
  el.play.disabled = !enabled;
  if (label != null) el.play.textContent = label;
  if (title != null) el.play.title = title;
}

function renderUpdatePill() {
  el.updatePill.classList.toggle('hidden', !updatePillVisible(state));
}

function evaluatePlayButton() {
  renderUpdatePill();
  const decision = playButtonState(state);
  if (!decision) return;
  setPlayButton(decision.enabled, decision.label, decision.title);
  if (decision.lock) applyLockState();
}

// The Discord lock on Play, and its warning on the strip. A running sequence owns both; while the
// game runs, is being watched or the server is down the button is not Play, but the strip still
// follows the session (it replaces only the warning it showed itself).
function applyLockState() {
  if (state.playBusy) return;
  const warning = accessWarning(state.discordState, state.discordNotice);
  const playShown = !state.gameRunning && !isLaunchWatched(state) && state.serverOnline;
  if (playShown && !state.launcherUpdateReady && state.isoReady && !state.updateAvailable) {
    el.play.disabled = state.discordState === 'denied' || state.discordState === 'locked' || state.discordBusy;
    el.play.title = warning;
  }
  const strip = currentWarning();
  if (warning) {
    if (!strip || strip === state.lastAccessWarning) setWarning(warning);
  } else if (state.lastAccessWarning && strip === state.lastAccessWarning) {
    setWarning('');
  }
  state.lastAccessWarning = warning;
}

// The button re-renders itself whenever a writer announces what it shows: the lock and the strip
// with the Discord session, the whole button with the rest.
subscribe(['discordState', 'discordBusy', 'discordNotice'], applyLockState);
subscribe(['gameRunning', 'launchStartedAt', 'playBusy', 'launcherUpdateReady', 'isoReady', 'updateAvailable', 'serverOnline',
  'repairRunning'], evaluatePlayButton);

// ---------------------------------------------------------------------------------------------
// Launcher update

function renderLauncherVersion() {
  const label = el.launcherVersion;
  label.classList.remove('updating');
  if (state.launcherUpdateReady) {
    label.textContent = TEXT.updateNotice;
    label.classList.add('update-available');
    label.title = `Dostępna jest wersja ${state.launcherLatest} — naciśnij GRAJ, aby zaktualizować`;
  } else {
    label.classList.remove('update-available');
    label.textContent = state.launcherCurrent ? `v${state.launcherCurrent}` : '—';
    label.title = '';
  }
}

export async function checkLauncherUpdate() {
  if (state.launcherUpdating) return;
  const answer = await command('checkUpdate');
  if (failed(answer)) return;
  if (state.launcherUpdating) return;
  state.launcherUpdateChecked = true;
  if (!answer || typeof answer !== 'object') return;
  state.launcherUpdateReady = !!answer.hasUpdate;
  state.launcherLatest = answer.latest != null ? String(answer.latest) : '';
  if (answer.current != null) state.launcherCurrent = String(answer.current);
  renderLauncherVersion();
  changed('launcherUpdateReady');
}

async function installLauncherUpdate() {
  if (!state.launcherUpdateReady || state.launcherUpdating) return;
  state.launcherUpdating = true;
  state.playBusy = true;
  setPlayButton(false, '⤓ AKTUALIZOWANIE LAUNCHERA…');
  el.launcherVersion.classList.add('updating');
  el.launcherVersion.textContent = 'Pobieranie aktualizacji…';
  setWarning('');
  renderUpdatePill();
  const result = await command('installUpdate');
  // On success the installer takes the launcher down and starts it again: nothing to undo.
  if (result && result.ok) return;
  state.launcherUpdating = false;
  state.playBusy = false;
  renderLauncherVersion();
  setWarning(`Aktualizacja nie powiodła się: ${(result && result.error) || 'Nieznany błąd.'}`);
  changed('playBusy');
}

export function onUpdateProgress(payload) {
  if (!state.launcherUpdating) return;
  const text = updateProgressText(payload);
  if (text) el.launcherVersion.textContent = text;
}

// ---------------------------------------------------------------------------------------------
// Play state and the automatic update

function renderClientVersion() {
  const label = el.clientVersion;
  if (state.updateAvailable) {
    label.textContent = TEXT.updateNotice;
    label.classList.add('update-available');
    label.title = `Dostępna jest wersja ${state.serverVersion}`;
    state.clientShowsUpdate = true;
    return;
  }
  label.classList.remove('update-available');
  if (state.serverVersion) {
    label.textContent = clientVersionLabel(state.serverVersion);
    label.title = state.serverVersion;
  } else if (state.clientShowsUpdate) {
    label.textContent = '—';
    label.title = '';
  }
  state.clientShowsUpdate = false;
}

export async function refreshCopyStatus() {
  const copy = await command('isolatedStatus');
  // The previous answer stays: a failed probe is no reason to offer an install.
  if (failed(copy)) return;
  if (copy && typeof copy === 'object') state.isoReady = !copy.enabled || !!copy.ready;
}

async function refreshPlayStateOnce() {
  await refreshCopyStatus();
  let check = await command('filesUpdateCheck');
  if (!failed(check) && check && typeof check === 'object') {
    state.updateAvailable = !!check.updateAvailable;
    state.autoUpdateAvailable = !!check.autoUpdateAvailable;
    state.serverVersion = typeof check.serverVersion === 'string' ? check.serverVersion : '';
    renderClientVersion();
  } else {
    check = null;
  }
  changed('isoReady', 'updateAvailable');
  if (shouldStartAutoUpdate(state, check, Date.now())) runAutoUpdate(check.serverVersion);
}

// Never two at once: a forced refresh that arrives mid-run queues one more run, because the
// answer in flight may predate the install or copy that asked for it.
let playStateRun = null;
let playStateAgain = false;
export function refreshPlayState(options) {
  const force = !!(options && options.force);
  if (playStateRun) {
    if (force) playStateAgain = true;
    return playStateRun;
  }
  playStateRun = (async () => {
    do {
      playStateAgain = false;
      await refreshPlayStateOnce();
    } while (playStateAgain);
  })().finally(() => {
    playStateRun = null;
  });
  return playStateRun;
}

async function runAutoUpdate(version) {
  const firstTry = markAutoUpdateAttempt(state.autoUpdateRetryAt, version);
  state.playBusy = true;
  setPlayButton(false, '⤓ AKTUALIZOWANIE…');
  setWarning(`Aktualizuję mody do wersji ${clientVersionLabel(version)}…`);
  let result;
  try {
    result = await runInstall('auto', { backgroundVersion: version }, mirrorInstallOntoPlay);
    if (autoUpdateRetryAfter(state.autoUpdateRetryAt, version, firstTry, result, Date.now())) {
      // The 30 s refresh would get there too; this keeps the retry close to its minute.
      setTimeout(() => refreshPlayState({ force: true }), AUTO_UPDATE_RETRY_DELAY_MS);
    }
    if (!result.success) setWarning(result.error || TEXT.autoUpdateFailed);
    else if (result.warning) setWarning(`⚠ ${result.warning}`);
    else setWarning('');
  } finally {
    state.playBusy = false;
    await refreshPlayState({ force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Install flow: one owner of the install events at a time

// The install's progress reaches the page many times a second: the Play button and the strip
// show the latest of it once per frame.
let mirrorPayload = null;
let mirrorFrame = 0;

function applyMirror() {
  mirrorFrame = 0;
  const payload = mirrorPayload;
  mirrorPayload = null;
  if (!payload || !state.installProgressMirror) return;
  try {
    state.installProgressMirror(payload);
  } catch (error) {
    console.error(error);
  }
}

export function onInstallProgress(raw) {
  if (!raw || typeof raw !== 'object') return;
  const payload = { ...raw, file: displayName(raw.file) };
  if (state.installProgressMirror) {
    mirrorPayload = payload;
    mirrorFrame ||= requestAnimationFrame(applyMirror);
  }
  logProgress(payload);
}

export function onInstallComplete(result) {
  const handler = state.installCompleteHandler;
  if (handler) handler(result);
}

export function mirrorInstallOntoPlay(payload) {
  setPlayButton(false, installProgressLabel(payload));
  if (typeof payload.file === 'string' && payload.file) setWarning(payload.file);
}

export function runInstall(mode, opts, mirror) {
  if (state.installCompleteHandler) return Promise.resolve({ success: false, error: TEXT.installBusy });
  return new Promise((resolve) => {
    const finish = (result) => {
      if (state.installCompleteHandler !== finish) return;
      state.installCompleteHandler = null;
      state.installProgressMirror = null;
      resolve(result && typeof result === 'object' ? result : { success: false });
    };
    state.installCompleteHandler = finish;
    state.installProgressMirror = mirror || null;
    command('startInstall', mode, opts || {}).then((answer) => {
      // The outcome normally comes as install:complete; an answer that already carries a
      // failure (a lost command included) would otherwise leave the flow waiting for an event
      // that never comes.
      if (answer && typeof answer === 'object' && answer.success === false) finish(answer);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// The Play click

async function cancelQueue() {
  state.launchQueueCancelling = true;
  setPlayButton(false, 'ANULOWANIE…');
  // Only a cancel that failed while the player still waits gives the button back to try again.
  try {
    const tookEffect = await api.cancelLaunchQueue();
    if (tookEffect !== true && state.launchQueueWaiting) setPlayButton(false, '► URUCHAMIANIE GRY…');
  } catch {
    if (state.launchQueueWaiting) {
      state.launchQueueCancelling = false;
      setPlayButton(true, 'ANULUJ OCZEKIWANIE');
      setWarning(TEXT.cancelFailed);
    }
  }
}

// The click's own part: what the button does by itself (leave the queue, update the launcher, or
// nothing while busy), else it takes the button for the launch sequence and says what that
// sequence has to do first. Null when the click ends here.
export function takePlayClick() {
  if (state.launchQueueWaiting) {
    if (!state.launchQueueCancelling) cancelQueue();
    return null;
  }
  if (state.gameRunning || isLaunchWatched(state) || state.playBusy) return null;
  if (state.repairRunning) {
    setWarning(TEXT.repairRunning);
    return null;
  }
  if (state.launcherUpdateReady) {
    installLauncherUpdate();
    return null;
  }

  // Taken before the sequence's first await so that a second click finds it running.
  state.playBusy = true;
  const copyMissing = !state.isoReady;
  const clientUpdate = state.updateAvailable;
  setPlayButton(false, copyMissing ? '⚙ INSTALOWANIE…' : clientUpdate ? '⤓ AKTUALIZOWANIE…' : '⚙ SPRAWDZANIE PLIKÓW…');
  renderUpdatePill();
  return { copyMissing, clientUpdate };
}

// The launch sequence, however it ended, gives the button back.
export async function releasePlayClick() {
  state.launchQueueWaiting = false;
  state.launchQueueCancelling = false;
  state.playBusy = false;
  await refreshPlayState({ force: true });
  // The refresh re-renders too, but not when it was skipped for a failed probe.
  changed('playBusy');
}

// The place in the queue last shown on the strip.
let queueWarning = '';

// A place in the queue while the launch waits; an empty payload when the wait is over (admitted
// or left), which takes the queue's own texts off the strip.
export function onLaunchQueue(payload) {
  if (!state.playBusy) return;
  if (payload && typeof payload === 'object' && payload.position != null) {
    state.launchQueueWaiting = true;
    queueWarning = `Kolejka do Kveld. Miejsce ${payload.position} z ${payload.total ?? '?'}.`;
    setWarning(queueWarning);
    if (state.launchQueueCancelling) setPlayButton(false, 'ANULOWANIE…', 'Opuść kolejkę do serwera.');
    else setPlayButton(true, 'ANULUJ OCZEKIWANIE', 'Opuść kolejkę do serwera.');
    return;
  }
  state.launchQueueWaiting = false;
  const strip = currentWarning();
  if (strip && (strip === queueWarning || strip === TEXT.cancelFailed)) setWarning('');
  queueWarning = '';
  setPlayButton(false, '► URUCHAMIANIE GRY…', '');
}

// ---------------------------------------------------------------------------------------------
// Game-running poll and the launch watch

let gamePollTimer = 0;
let gamePollInFlight = false;

export function scheduleGamePoll() {
  clearInterval(gamePollTimer);
  gamePollTimer = setInterval(pollGameRunning, isLaunchWatched(state) ? LAUNCH_WATCH_POLL_MS : GAME_POLL_MS);
}

export function startLaunchWatch() {
  state.launchStartedAt = Date.now();
  scheduleGamePoll();
  changed('launchStartedAt');
}

export async function pollGameRunning() {
  if (gamePollInFlight) return;
  gamePollInFlight = true;
  try {
    const before = state.gameRunning;
    const answer = await command('gameIsRunning');
    // An unanswered poll changes nothing but the clock of the launch watch.
    const running = failed(answer) ? before : answer === true;
    const wasRunning = state.gameRunning;
    state.gameRunning = running;
    let watchEnded = false;
    let timedOut = false;
    if (isLaunchWatched(state)) {
      if (running) {
        watchEnded = true;
      } else if (Date.now() - state.launchStartedAt >= LAUNCH_WATCH_TIMEOUT_MS) {
        watchEnded = true;
        timedOut = true;
      }
      if (watchEnded) {
        state.launchStartedAt = 0;
        scheduleGamePoll();
      }
    }
    if (timedOut) setWarning(TEXT.launchTimeout);
    else if (running && currentWarning() === TEXT.launchTimeout) setWarning('');
    const news = [];
    if (running !== wasRunning) news.push('gameRunning');
    if (watchEnded) news.push('launchStartedAt');
    changed(...news);
    if (wasRunning && !running && el.settingsDialog.open) {
      // The launcher adopts the field of view the game saved; the dialog shows it afresh.
      el.settingsDialog.dispatchEvent(new CustomEvent('morvik:game-stopped'));
    }
  } finally {
    gamePollInFlight = false;
  }
}
