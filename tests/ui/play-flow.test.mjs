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

// The end of the wait takes the queue's own text off the strip, and it stays off through the
// launch watch and the running game.
const queueTexts = [
  { name: 'the place in the queue', answers: {} },
  {
    name: 'a failed cancel',
    answers: { cancel_launch_queue: { reject: 'connection reset' } },
    act: async (ui) => {
      await ui.page.click('#play-button');
      await eventually(() => strip(ui), 'Nie udało się anulować oczekiwania. Spróbuj ponownie.');
    },
  },
];

for (const row of queueTexts) {
  test(`the end of the queue wait clears ${row.name} from the strip`, async () => {
    const answers = healthy({ launch_skse: { hold: true }, ...row.answers });
    await withPage({ answers, fakeClock: true }, async (ui) => {
      await queueUp(ui);
      if (row.act) await row.act(ui);
      await ui.emit('launch:queue', null);
      await eventually(() => playButton(ui), starting);
      assert.equal(await strip(ui), '');
      assert.ok(await ui.settleHeld('launch_skse', true, { success: true }));
      await eventually(() => playButton(ui), watched);
      assert.equal(await strip(ui), '');
      await ui.answer('game_is_running', { value: true });
      await ui.page.clock.runFor(2000);
      await eventually(() => playButton(ui), { label: '⏳ GRA JEST URUCHOMIONA', disabled: true, title: 'Skyrim jest obecnie uruchomiony.' });
      assert.equal(await strip(ui), '');
    });
  });
}

// A launch the game is not ready for lists every problem on a line of its own; the strip grows to
// show them, up to a bound past which it scrolls, and the Play button stays in the window.
const problems = [
  'Client files missing (Platform/Plugins/skymp5-client.js); run Repair Modlist under Troubleshooting first.',
  'Required plugins missing (Morvik.esp); install the server modlist first.',
  'The Engine Fixes preloader dll is missing from the game folder; press PLAY (it will show UPDATE) to restore it.',
  'Discord login required; log in from the launcher topbar before playing, otherwise the in-game auth menu appears and you stay on the main menu.',
];
const refusal = (list) => ['Gra nie jest gotowa do uruchomienia:', ...list.map((problem) => `• ${problem}`)].join('\n');

// Where each line of the strip's text lies: whether it starts a row of its own and lies inside the
// strip's box, at the strip's own scroll and scrolled to the end.
const stripLayout = (ui) => ui.page.$eval('#warning-strip', (strip) => {
  const box = strip.getBoundingClientRect();
  const style = getComputedStyle(strip);
  const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
  const lines = () => {
    const seen = [];
    let start = 0;
    for (const line of strip.textContent.split('\n')) {
      const range = document.createRange();
      range.setStart(strip.firstChild, start);
      range.setEnd(strip.firstChild, start + line.length);
      const rects = [...range.getClientRects()];
      seen.push({
        ownRow: rects.length > 0 && Math.abs(rects[0].left - left) < 1,
        inside: rects.every((r) => r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5),
      });
      start += line.length + 1;
    }
    return seen;
  };
  const atStart = lines();
  const scrolls = strip.scrollHeight > strip.clientHeight;
  strip.scrollTop = strip.scrollHeight;
  const atEnd = lines();
  strip.scrollTop = 0;
  const play = document.getElementById('play-button').getBoundingClientRect();
  return {
    text: strip.innerText,
    atStart,
    lastAtEnd: atEnd.at(-1),
    scrolls,
    stripInWindow: box.bottom <= innerHeight,
    playInWindow: play.top >= 0 && play.bottom <= innerHeight && play.right <= innerWidth,
  };
});

const refusals = [
  { name: 'four problems show whole', list: problems, scrolls: false },
  { name: 'a list past the bound scrolls', list: [...problems, ...problems, ...problems, ...problems], scrolls: true },
];

for (const row of refusals) {
  test(`launch refusal on the strip: ${row.name}, line by line, with Play in the window`, async () => {
    const message = refusal(row.list);
    await withPage({ answers: healthy({ launch_skse: { value: { success: false, error: message } } }) }, async (ui) => {
      await startupSettled(ui);
      await ui.page.click('#play-button');
      await waitForCall(ui, 'install_start');
      await ui.emit('install:complete', { success: true });
      await eventually(() => strip(ui), message);
      await eventually(() => playButton(ui), idle);
      const layout = await stripLayout(ui);
      assert.equal(layout.text, message, 'the line breaks are kept');
      assert.ok(layout.atStart.every((line) => line.ownRow), 'every line starts a row of its own');
      assert.equal(layout.scrolls, row.scrolls);
      if (!row.scrolls) assert.ok(layout.atStart.every((line) => line.inside), 'every line is inside the strip');
      assert.ok(layout.atStart[0].inside && layout.lastAtEnd.inside, 'the first line shows, and the last one once scrolled to');
      assert.ok(layout.stripInWindow && layout.playInWindow, 'the strip and the Play button stay in the window');
    });
  });
}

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
