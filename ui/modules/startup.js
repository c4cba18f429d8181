// Start-up: the fixed controls, the first round of questions to the launcher in the order the
// page depends on, and the timers that keep the page current afterwards.

import { state } from './state.js';
import { $, el, setWarning, openExternal } from './dom.js';
import { api } from './command.js';
import { errorText } from './texts.js';
import { startBackdrop } from './backdrop.js';
import { applySettings, closePicker, onServerChoice, openPicker } from './servers.js';
import { loadModlist, loadNews } from './lists.js';
import { loadNexusUser, onDiscordLogin, renderDiscordSlot, renderNexusSlot } from './accounts.js';
import {
  checkLauncherUpdate, onInstallComplete, onInstallProgress, onLaunchQueue, onUpdateProgress, pollGameRunning,
  refreshPlayState, scheduleGamePoll,
} from './play.js';
import { loadServerInfo, loginDiscord, onPlayClick, openSettingsDialog, refreshStatus, switchServer } from './flows.js';

export const STATUS_POLL_MS = 10000;
export const SERVER_INFO_POLL_MS = 20000;
export const LAUNCHER_CHECK_MS = 30000;
export const PLAY_STATE_MS = 30000;

const NEXUS_PREMIUM_URL = 'https://www.nexusmods.com/premium';

// The web fonts' style sheet arrives print-only so that it can never hold up the first paint
// (offline it never arrives at all); once it has loaded it applies to the screen.
export function enableWebFonts() {
  const webFonts = document.getElementById('web-fonts');
  if (webFonts) {
    if (webFonts.sheet) webFonts.media = 'all';
    else webFonts.addEventListener('load', () => { webFonts.media = 'all'; });
  }
}

async function loadCommunity() {
  try {
    const response = await fetch('community.json', { cache: 'no-store' });
    if (!response.ok) return;
    const data = await response.json();
    if (data && typeof data === 'object') state.community = data;
  } catch {
    // Without the file the community links simply do nothing.
  }
}

function bindStaticControls() {
  $('win-min').addEventListener('click', () => api.minimize());
  $('win-max').addEventListener('click', () => api.maximize());
  $('win-close').addEventListener('click', () => api.close());
  $('settings-button').addEventListener('click', openSettingsDialog);

  const links = { 'link-website': 'website', 'link-discord': 'discord', 'link-patreon': 'patreon', 'link-terms': 'terms' };
  for (const [id, key] of Object.entries(links)) {
    $(id).addEventListener('click', (event) => {
      event.preventDefault();
      openExternal(state.community[key]);
    });
  }
  $('link-nexus-premium').addEventListener('click', (event) => {
    event.preventDefault();
    openExternal(NEXUS_PREMIUM_URL);
  });

  el.play.addEventListener('click', () => {
    onPlayClick();
  });
  // Drawn by their areas, but what they start crosses areas.
  onDiscordLogin(loginDiscord);
  onServerChoice(switchServer);

  el.pickerButton.addEventListener('click', (event) => {
    event.stopPropagation();
    if (el.pickerList.classList.contains('hidden')) openPicker();
    else closePicker();
  });
  document.addEventListener('click', (event) => {
    if (!el.picker.contains(event.target)) closePicker();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closePicker();
  });

  // The page is an application, not a document: no context menu, no dropped files opening.
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  document.addEventListener('dragover', (event) => event.preventDefault());
  document.addEventListener('drop', (event) => event.preventDefault());

}

function startTimers() {
  setInterval(refreshStatus, STATUS_POLL_MS);
  setInterval(() => {
    if (state.discordUser && !state.discordBusy && !state.playBusy) loadServerInfo();
  }, SERVER_INFO_POLL_MS);
  setInterval(checkLauncherUpdate, LAUNCHER_CHECK_MS);
  setInterval(() => refreshPlayState(), PLAY_STATE_MS);
  scheduleGamePoll();
}

async function loadInitialSettings() {
  // Guards applying the settings as well as reading them: whatever fails, the start-up goes on.
  try {
    const settings = await api.loadSettings();
    applySettings(settings);
    if (settings && settings.discordUser && typeof settings.discordUser === 'object') {
      state.discordUser = settings.discordUser;
      state.discordState = 'checking';
    }
  } catch (error) {
    setWarning(errorText(error));
  }
  renderDiscordSlot();
}

export async function start() {
  Object.assign(el, {
    warning: $('warning-strip'),
    play: $('play-button'),
    updatePill: $('update-pill'),
    statusBadge: $('status-badge'),
    statusLabel: $('status-label'),
    playersBadge: $('players-badge'),
    lockedBadge: $('locked-badge'),
    newsGrid: $('news-grid'),
    modList: $('mod-list'),
    modCount: $('mod-count'),
    premiumNotice: $('premium-notice'),
    launcherVersion: $('launcher-version'),
    clientVersion: $('client-version'),
    serverName: $('server-name'),
    picker: $('server-picker'),
    pickerButton: $('picker-button'),
    pickerName: $('picker-name'),
    pickerList: $('picker-list'),
    discordSlot: $('discord-slot'),
    nexusSlot: $('nexus-slot'),
    settingsDialog: $('settings-dialog'),
  });
  bindStaticControls();
  startBackdrop();
  renderDiscordSlot();
  renderNexusSlot();

  // One subscription each for the page's lifetime; flows take turns through the owner fields.
  api.onInstallProgress(onInstallProgress);
  api.onInstallComplete(onInstallComplete);
  api.onLaunchQueue(onLaunchQueue);
  api.onUpdateProgress(onUpdateProgress);

  const community = loadCommunity();
  await loadInitialSettings();
  loadServerInfo();
  refreshStatus();
  checkLauncherUpdate().finally(() => refreshPlayState({ force: true }));
  loadNews();
  loadModlist();
  loadNexusUser();
  pollGameRunning();
  startTimers();
  await community;
}
