// What the Play button offers in each state of the launcher, first matching state first:
// game running, launch watched, a sequence in flight, launcher update, missing game copy,
// client update, server offline, and otherwise Play under the Discord lock.

import { test } from 'node:test';
import { healthy, settings, withPage, eventually, waitForCall, startupSettled, playButton, visible } from './fixtures.mjs';

const texts = {
  running: ['⏳ GRA JEST URUCHOMIONA', 'Skyrim jest obecnie uruchomiony.'],
  watched: ['► URUCHAMIANIE GRY…', 'Skyrim się uruchamia. MO2 może potrzebować chwili.'],
  launcher: ['⤓ AKTUALIZUJ LAUNCHER', 'Instaluje aktualizację launchera i uruchamia go ponownie.'],
  install: ['⚙ ZAINSTALUJ', 'Automatycznie instaluje Morvik, a następnie uruchamia grę.'],
  update: ['⤓ AKTUALIZUJ', 'Dostępna jest aktualizacja plików klienta.'],
  offline: ['NIEDOSTĘPNY', 'Wybrany serwer jest niedostępny.'],
};
const denied = 'To konto Discord nie ma dostępu do serwera.';
const locked = 'Serwer jest zablokowany dla tego konta Discord.';

// Single conditions, as the launcher's commands report them.
const gameRunning = { game_is_running: { value: true } };
const launcherUpdate = { app_check_update: { value: { hasUpdate: true, current: '1.4.0', latest: '1.5.0' } } };
const copyMissing = { game_isolated_status: { value: { enabled: true, ready: false } } };
const clientUpdate = { files_update_check: { value: { updateAvailable: true, autoUpdateAvailable: false, serverVersion: '0.10.0-v5.3' } } };
const serverOffline = { api_status: { value: { ok: true, status: 'offline' } } };
const accessDenied = { api_serverinfo: { value: { name: 'Kveld', sessionValid: true, allowed: false } } };
const accessLocked = { api_serverinfo: { value: { name: 'Kveld', locked: true, sessionValid: true, allowed: false } } };
const signedOut = { settings_load: { value: settings({ discordUser: null }) } };

const button = ([label, title], disabled, pill) => ({ label, disabled, title, pill });

const rows = [
  { state: 'all in order, player allowed', answers: {}, shows: { label: '► GRAJ', disabled: false, title: '', pill: false } },
  { state: 'no Discord account yet (Play asks for it)', answers: signedOut, shows: { label: '► GRAJ', disabled: false, title: '', pill: false } },
  { state: 'Discord account without access', answers: accessDenied, shows: { label: '► GRAJ', disabled: true, title: denied, pill: false } },
  { state: 'server locked for the account', answers: accessLocked, shows: { label: '► GRAJ', disabled: true, title: locked, pill: false } },
  {
    state: 'Discord login waiting for the browser',
    answers: { ...signedOut, discord_login: { hold: true } },
    act: (ui) => ui.page.click('#discord-login'),
    shows: { label: '► GRAJ', disabled: true, title: '', pill: false },
  },
  { state: 'server offline', answers: { ...serverOffline, ...accessDenied }, shows: button(texts.offline, true, false) },
  { state: 'client update pending, even offline or denied', answers: { ...clientUpdate, ...serverOffline, ...accessDenied }, shows: button(texts.update, false, true) },
  {
    state: 'game copy missing, even with a client update pending',
    answers: { ...copyMissing, ...clientUpdate, ...serverOffline, ...accessLocked },
    shows: button(texts.install, false, false),
  },
  {
    state: 'launcher update ready, above everything but the game',
    answers: { ...launcherUpdate, ...copyMissing, ...clientUpdate, ...serverOffline },
    shows: button(texts.launcher, false, true),
  },
  { state: 'game running, above a launcher update', answers: { ...gameRunning, ...launcherUpdate, ...clientUpdate }, shows: button(texts.running, true, false) },
  {
    state: 'launch watched after a successful launch',
    answers: { launch_skse: { value: { success: true } }, ...clientUpdate },
    act: async (ui) => {
      // With a client update pending Play installs it first, then launches.
      await ui.page.click('#play-button');
      await waitForCall(ui, 'install_start');
      await ui.answer('files_update_check', { value: { updateAvailable: false, serverVersion: '0.10.0-v5.3' } });
      await ui.emit('install:complete', { success: true });
      await waitForCall(ui, 'launch_skse');
    },
    shows: button(texts.watched, true, false),
  },
  {
    state: 'a Play sequence in flight keeps its own label through the periodic checks',
    fakeClock: true,
    answers: {},
    act: async (ui) => {
      await ui.page.click('#play-button');
      await waitForCall(ui, 'install_start');
      await ui.emit('install:progress', { phase: 'download', file: 'Pobieranie 40% SkyUI.7z', index: 1, total: 3 });
      await eventually(() => playButton(ui), { label: 'POBIERANIE 40%', disabled: true, title: '' });
      await ui.answer('api_status', serverOffline.api_status);
      await ui.answer('app_check_update', launcherUpdate.app_check_update);
      await ui.page.clock.runFor(30000);
      await waitForCall(ui, 'app_check_update', 2);
    },
    shows: { label: 'POBIERANIE 40%', disabled: true, title: '', pill: true },
  },
];

for (const row of rows) {
  test(`Play button: ${row.state}`, async () => {
    await withPage({ answers: healthy(row.answers), fakeClock: !!row.fakeClock }, async (ui) => {
      await startupSettled(ui);
      if (row.act) await row.act(ui);
      const read = async () => ({ ...(await playButton(ui)), pill: await visible(ui, '#update-pill') });
      await eventually(read, row.shows);
    });
  });
}
