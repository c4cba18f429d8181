// The sequences that cross areas: the server's information with the account's access, a Discord
// login, a switch of server, the backend coming back, and the Play click's launch sequence. Each
// area does its own part; only here does one part lead on to another area's.

import { state } from './state.js';
import { setWarning } from './dom.js';
import { api, command, failed } from './command.js';
import { TEXT, displayName, errorText } from './texts.js';
import { accessWarning } from './derive.js';
import { applySettings, chooseServer, showServerInfo, updateStatus } from './servers.js';
import { loadModlist, loadNews } from './lists.js';
import { applyDiscordAccess, signInDiscord } from './accounts.js';
import {
  mirrorInstallOntoPlay, refreshCopyStatus, refreshPlayState, releasePlayClick, runInstall, setPlayButton, startLaunchWatch,
  takePlayClick,
} from './play.js';

// The dialog's module is loaded when it first opens: the window's first paint never waits for it.
export function openSettingsDialog() {
  return import('./settings.js').then((settings) => settings.openSettings());
}

// False when a newer request, or another server, has taken over.
export async function loadServerInfo() {
  const request = ++state.serverInfoRequest;
  const serverId = state.pickerActiveId;
  // A lost answer carries its error, which leaves the Discord access unconfirmed.
  let info = await command('fetchServerInfo');
  if (request !== state.serverInfoRequest || serverId !== state.pickerActiveId) return false;
  if (!info || typeof info !== 'object') info = { error: 'no answer' };
  showServerInfo(info);
  await applyDiscordAccess(info);
  return true;
}

export async function loginDiscord() {
  if (await signInDiscord()) await loadServerInfo();
}

export async function refreshStatus() {
  if (!(await updateStatus())) return;
  // What failed while the backend was away is asked again.
  loadNews();
  loadModlist();
  loadServerInfo();
  refreshPlayState({ force: true });
}

export async function switchServer(id) {
  const saved = chooseServer(id);
  if (!saved) return;
  await saved;
  refreshStatus();
  loadServerInfo();
  loadModlist();
  refreshPlayState({ force: true });
}

// ---------------------------------------------------------------------------------------------
// The Play click

export async function onPlayClick() {
  const sequence = takePlayClick();
  if (!sequence) return;
  try {
    await playSequence(sequence.copyMissing, sequence.clientUpdate);
  } catch (error) {
    setWarning(errorText(error));
  } finally {
    await releasePlayClick();
  }
}

function accessWarningOrHint() {
  return accessWarning(state.discordState, state.discordNotice) || TEXT.loginHint;
}

async function playSequence(copyMissing, clientUpdate) {
  const settings = await command('loadSettings');
  if (failed(settings)) {
    setWarning(settings.error);
    return;
  }
  applySettings(settings);
  if (!settings || !settings.skyrimPath) {
    setWarning(TEXT.noSkyrim);
    openSettingsDialog();
    return;
  }

  if (!clientUpdate && !copyMissing) {
    await loadServerInfo();
    if (state.discordState !== 'allowed') {
      setWarning(accessWarningOrHint());
      return;
    }
  }

  setWarning('');
  if (copyMissing) {
    setPlayButton(false, '⚙ INSTALOWANIE…');
    const stopListening = api.onIsolatedProgress((line) => {
      if (line != null) setWarning(displayName(String(line)));
    });
    const copy = await command('createIsolated', null, {});
    stopListening();
    if (!copy || !copy.success) {
      setWarning((copy && copy.error) || TEXT.installFailed);
      return;
    }
    if (state.settings) state.settings.isolatedGame = true;
    await command('saveSettings', { isolatedGame: true });
    await refreshCopyStatus();
    state.isoReady = true;
  }

  const install = await runInstall('auto', {}, mirrorInstallOntoPlay);
  if (!install.success) {
    setWarning(install.error || TEXT.updateFailed);
    return;
  }
  const installWarned = !!install.warning;
  if (installWarned) setWarning(`⚠ ${install.warning}`);

  await loadServerInfo();
  if (!state.serverOnline) {
    setWarning(TEXT.serverOffline);
    return;
  }
  if (state.discordState !== 'allowed') {
    setWarning(accessWarningOrHint());
    return;
  }

  setPlayButton(false, '► URUCHAMIANIE GRY…');
  if (!installWarned) setWarning('');
  const launch = await command('launchSkse');
  if (launch && launch.success) {
    startLaunchWatch();
    return;
  }
  const error = (launch && launch.error) || '';
  if (launch && launch.cancelled) {
    setWarning(error);
    return;
  }
  await loadServerInfo();
  if (state.discordState === 'allowed') setWarning(error || TEXT.launchFailed);
  else setWarning(accessWarning(state.discordState, state.discordNotice) || error || TEXT.launchFailed);
}
