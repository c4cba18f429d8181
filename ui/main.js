// The main window: top bar, server status, news, mod list and the one-click Play flow.
// Everything native goes through window.electronAPI; the page never talks to the bridge itself.

import { state } from './modules/state.js';
import {
  TEXT, clientVersionLabel, displayName, errorText, installProgressLabel, modCountText, modLinkUrl,
  pickerLoadText, playersText, updateProgressText,
} from './modules/texts.js';
import {
  AUTO_UPDATE_RETRY_DELAY_MS, accessWarning, autoUpdateRetryAfter, autoUpdateRetryAllowed, deriveDiscordState,
  markAutoUpdateAttempt, playButtonState, shouldStartAutoUpdate, updatePillVisible,
} from './modules/derive.js';
import { INSTALL_LOG_MAX_LINES } from './modules/install-log.js';
import { GAME_POLL_MS, LAUNCH_WATCH_POLL_MS, LAUNCH_WATCH_TIMEOUT_MS } from './modules/play.js';
import { openSettingsDialog } from './modules/flows.js';
import {
  LAUNCHER_CHECK_MS, PLAY_STATE_MS, SERVER_INFO_POLL_MS, STATUS_POLL_MS, enableWebFonts, start,
} from './modules/startup.js';

enableWebFonts();

window.__morvikPage = Object.freeze({
  state,
  constants: Object.freeze({
    LAUNCH_WATCH_TIMEOUT_MS,
    LAUNCH_WATCH_POLL_MS,
    AUTO_UPDATE_RETRY_DELAY_MS,
    INSTALL_LOG_MAX_LINES,
    STATUS_POLL_MS,
    SERVER_INFO_POLL_MS,
    LAUNCHER_CHECK_MS,
    PLAY_STATE_MS,
    GAME_POLL_MS,
  }),
  texts: TEXT,
  displayName,
  clientVersionLabel,
  deriveDiscordState,
  accessWarning,
  playButtonState,
  updatePillVisible,
  shouldStartAutoUpdate,
  autoUpdateRetryAllowed,
  markAutoUpdateAttempt,
  autoUpdateRetryAfter,
  installProgressLabel,
  updateProgressText,
  playersText,
  pickerLoadText,
  modLinkUrl,
  modCountText,
  errorText,
  openSettingsDialog,
});

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => start());
else start();
