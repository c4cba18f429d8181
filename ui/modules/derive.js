// The page's decisions, kept apart from the page so that each can be asked with a made-up state:
// the Discord account's access, its warning, the Play button and the automatic update's rules.

import { TEXT } from './texts.js';

export const AUTO_UPDATE_RETRY_DELAY_MS = 60000;

// ---------------------------------------------------------------------------------------------
// Discord

export function deriveDiscordState(user, info) {
  const answer = info && typeof info === 'object' ? info : {};
  if (!user || answer.sessionValid === false) return 'signedOut';
  if (answer.sessionValid !== true || answer.error || answer.accessReason === 'discordUnavailable') return 'unavailable';
  if (answer.allowed === true) return 'allowed';
  if (answer.allowed !== false) return 'unavailable';
  return answer.locked ? 'locked' : 'denied';
}

export function accessWarning(discordState, notice) {
  switch (discordState) {
    case 'locked': return TEXT.accessLocked;
    case 'denied': return TEXT.accessDenied;
    case 'unavailable': return TEXT.accessUnavailable;
    case 'checking': return TEXT.accessChecking;
    default: return notice || '';
  }
}

// ---------------------------------------------------------------------------------------------
// The Play button

export function isLaunchWatched(s) {
  return s.launchStartedAt > 0;
}

// Null means "leave the button alone": a running sequence owns it.
export function playButtonState(s) {
  if (s.gameRunning) return { enabled: false, label: '⏳ GRA JEST URUCHOMIONA', title: 'Skyrim jest obecnie uruchomiony.', lock: false };
  if (isLaunchWatched(s)) return { enabled: false, label: '► URUCHAMIANIE GRY…', title: 'Skyrim się uruchamia. MO2 może potrzebować chwili.', lock: false };
  if (s.playBusy) return null;
  if (s.launcherUpdateReady) return { enabled: true, label: '⤓ AKTUALIZUJ LAUNCHER', title: 'Instaluje aktualizację launchera i uruchamia go ponownie.', lock: false };
  if (!s.isoReady) return { enabled: true, label: '⚙ ZAINSTALUJ', title: 'Automatycznie instaluje Morvik, a następnie uruchamia grę.', lock: false };
  if (s.updateAvailable) return { enabled: true, label: '⤓ AKTUALIZUJ', title: 'Dostępna jest aktualizacja plików klienta.', lock: false };
  if (!s.serverOnline) return { enabled: false, label: 'NIEDOSTĘPNY', title: 'Wybrany serwer jest niedostępny.', lock: false };
  return { enabled: true, label: '► GRAJ', title: '', lock: true };
}

export function updatePillVisible(s) {
  return (s.launcherUpdateReady || (s.updateAvailable && s.isoReady)) && !s.gameRunning && !isLaunchWatched(s);
}

// ---------------------------------------------------------------------------------------------
// The automatic update

// A version may be tried again only once its retry time has passed; a version never tried is free.
export function autoUpdateRetryAllowed(retryAt, version, now) {
  if (!retryAt.has(version)) return true;
  return retryAt.get(version) <= now;
}

// Every attempt first closes the door for good; only the first deferral of a version reopens it,
// so a player who keeps MO2 open is not pestered every minute.
export function markAutoUpdateAttempt(retryAt, version) {
  const firstTry = !retryAt.has(version);
  retryAt.set(version, Infinity);
  return firstTry;
}

export function autoUpdateRetryAfter(retryAt, version, firstTry, result, now) {
  if (firstTry && result && result.deferred) {
    retryAt.set(version, now + AUTO_UPDATE_RETRY_DELAY_MS);
    return true;
  }
  return false;
}

export function shouldStartAutoUpdate(s, check, now) {
  if (!check || !check.autoUpdateAvailable) return false;
  const version = typeof check.serverVersion === 'string' ? check.serverVersion : '';
  if (!version) return false;
  if (!s.isoReady || !s.launcherUpdateChecked || s.launcherUpdateReady) return false;
  if (s.gameRunning || isLaunchWatched(s) || s.playBusy || s.repairRunning || s.installCompleteHandler) return false;
  return autoUpdateRetryAllowed(s.autoUpdateRetryAt, version, now);
}
