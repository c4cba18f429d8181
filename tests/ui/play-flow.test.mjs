// The Play click: one sequence per click burst, the server queue and its cancel control, and
// commands this build does not have yet.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  healthy, settings, withPage, eventually, count, waitForCall, startupSettled, playButton, strip, sleep,
} from './fixtures.mjs';

const idle = { label: '► GRAJ', disabled: false, title: '' };
const starting = { label: '► URUCHAMIANIE GRY…', disabled: true, title: '' };
const watched = { label: '► URUCHAMIANIE GRY…', disabled: true, title: 'Skyrim się uruchamia. MO2 może potrzebować chwili.' };
const playCommands = new Set(['settings_load', 'game_create_isolated', 'install_start', 'launch_skse', 'app_install_update']);

const without = (answers, ...names) => {
  const copy = { ...answers };
  for (const name of names) delete copy[name];
  return copy;
};

test('two quick clicks on Play start one sequence', async () => {
  const answers = healthy({
    // The Play sequence waits on its settings load, so the second click lands mid-sequence.
    settings_load: { sequence: [{ value: settings() }, { hold: true }], then: { value: settings() } },
    launch_skse: { value: { success: true } },
  });
  await withPage({ answers }, async (ui) => {
    await startupSettled(ui);
    const before = (await ui.commands()).length;
    await ui.page.click('#play-button', { clickCount: 2 });
    await eventually(() => playButton(ui), { label: '⚙ SPRAWDZANIE PLIKÓW…', disabled: true, title: '' });
    await sleep(200);
    assert.equal(await count(ui, 'settings_load'), 2, 'one settings load at start-up and one for Play');

    assert.ok(await ui.settleHeld('settings_load', true, settings()));
    await waitForCall(ui, 'install_start');
    await ui.emit('install:complete', { success: true, modsTotal: 42 });
    await waitForCall(ui, 'launch_skse');
    await eventually(() => playButton(ui), watched);
    await sleep(200);

    const sent = (await ui.commands()).slice(before).filter((c) => playCommands.has(c));
    assert.deepEqual(sent, ['settings_load', 'install_start', 'launch_skse']);
    const installs = (await ui.calls()).filter((c) => c.command === 'install_start');
    assert.deepEqual(installs[0].args, { mode: 'auto', opts: {} });
  });
});

// Plays until the launch waits in the server queue at place 3 of 7.
async function queueUp(ui) {
  await startupSettled(ui);
  await ui.page.click('#play-button');
  await waitForCall(ui, 'install_start');
  await ui.emit('install:complete', { success: true });
  await waitForCall(ui, 'launch_skse');
  await eventually(() => playButton(ui), starting);
  await ui.emit('launch:queue', { position: 3, total: 7 });
  await eventually(() => strip(ui), 'Kolejka do Kveld. Miejsce 3 z 7.');
  await eventually(() => playButton(ui), { label: 'ANULUJ OCZEKIWANIE', disabled: false, title: 'Opuść kolejkę do serwera.' });
}

test('leaving the server queue: cancel, the end of the wait, then the cancelled launch returns to idle', async () => {
  const answers = healthy({ launch_skse: { hold: true }, cancel_launch_queue: { hold: true } });
  await withPage({ answers }, async (ui) => {
    await startupSettled(ui);
    // Queue news outside a Play sequence belongs to nobody.
    await ui.emit('launch:queue', { position: 5, total: 9 });
    await sleep(100);
    assert.equal(await strip(ui), '');
    assert.deepEqual(await playButton(ui), idle);

    await queueUp(ui);
    await ui.emit('launch:queue', { position: 2, total: 7 });
    await eventually(() => strip(ui), 'Kolejka do Kveld. Miejsce 2 z 7.');

    await ui.page.click('#play-button');
    await eventually(() => playButton(ui), { label: 'ANULOWANIE…', disabled: true, title: 'Opuść kolejkę do serwera.' });
    assert.equal(await count(ui, 'cancel_launch_queue'), 1);
    // A queue move while the cancel is on its way keeps the button disabled.
    await ui.emit('launch:queue', { position: 1, total: 7 });
    await eventually(() => playButton(ui), { label: 'ANULOWANIE…', disabled: true, title: 'Opuść kolejkę do serwera.' });

    assert.ok(await ui.settleHeld('cancel_launch_queue', true, true));
    await ui.emit('launch:queue', null);
    await eventually(() => playButton(ui), starting);

    assert.ok(await ui.settleHeld('launch_skse', true, { success: false, cancelled: true, error: 'Opuszczono kolejkę do serwera.' }));
    await eventually(() => strip(ui), 'Opuszczono kolejkę do serwera.');
    await eventually(() => playButton(ui), idle);
    assert.equal(await count(ui, 'cancel_launch_queue'), 1);
    assert.equal(await count(ui, 'launch_skse'), 1);
  });
});

test('a queue cancel that came too late leaves the launch going', async () => {
  const answers = healthy({ launch_skse: { hold: true }, cancel_launch_queue: { value: false } });
  await withPage({ answers }, async (ui) => {
    await queueUp(ui);
    await ui.page.click('#play-button');
    await waitForCall(ui, 'cancel_launch_queue');
    await eventually(() => playButton(ui), { label: '► URUCHAMIANIE GRY…', disabled: true, title: 'Opuść kolejkę do serwera.' });
    await ui.emit('launch:queue', null);
    assert.ok(await ui.settleHeld('launch_skse', true, { success: true }));
    await eventually(() => playButton(ui), watched);
    assert.equal(await count(ui, 'cancel_launch_queue'), 1);
  });
});

test('a queue cancel that fails offers the cancel again', async () => {
  const answers = healthy({ launch_skse: { hold: true }, cancel_launch_queue: { reject: 'connection reset' } });
  await withPage({ answers }, async (ui) => {
    await queueUp(ui);
    await ui.page.click('#play-button');
    await eventually(() => strip(ui), 'Nie udało się anulować oczekiwania. Spróbuj ponownie.');
    await eventually(() => playButton(ui), { label: 'ANULUJ OCZEKIWANIE', disabled: false, title: 'Opuść kolejkę do serwera.' });
    await ui.page.click('#play-button');
    await waitForCall(ui, 'cancel_launch_queue', 2);
  });
});

const missing = (command) => `Ta funkcja nie jest jeszcze dostępna w tej wersji launchera (${command}).`;

// Each row leaves one command out, as a build without it answers; Play must say so and come back.
const missingCommands = [
  {
    command: 'install_start',
    answers: without(healthy(), 'install_start'),
    warning: missing('install_start'),
    after: idle,
  },
  {
    command: 'launch_skse',
    answers: healthy(),
    completeInstall: true,
    warning: missing('launch_skse'),
    after: idle,
  },
  {
    command: 'game_create_isolated',
    answers: healthy({ game_isolated_status: { value: { enabled: true, ready: false } } }),
    warning: missing('game_create_isolated'),
    after: { label: '⚙ ZAINSTALUJ', disabled: false, title: 'Automatycznie instaluje Morvik, a następnie uruchamia grę.' },
  },
  {
    command: 'app_install_update',
    answers: healthy({ app_check_update: { value: { hasUpdate: true, current: '1.4.0', latest: '1.5.0' } } }),
    warning: `Aktualizacja nie powiodła się: ${missing('app_install_update')}`,
    after: { label: '⤓ AKTUALIZUJ LAUNCHER', disabled: false, title: 'Instaluje aktualizację launchera i uruchamia go ponownie.' },
  },
];

for (const row of missingCommands) {
  test(`Play without ${row.command} in this build warns and returns to idle`, async () => {
    await withPage({ answers: row.answers }, async (ui) => {
      await startupSettled(ui);
      const idleBefore = await playButton(ui);
      assert.deepEqual(idleBefore, row.after, 'the idle state before the click');
      await ui.page.click('#play-button');
      if (row.completeInstall) {
        await waitForCall(ui, 'install_start');
        await ui.emit('install:complete', { success: true });
      }
      await waitForCall(ui, row.command);
      await eventually(() => strip(ui), row.warning);
      await eventually(() => playButton(ui), row.after);
      // Still idle a moment later: no busy label comes back.
      await sleep(300);
      assert.deepEqual(await playButton(ui), row.after);
    });
  });
}
