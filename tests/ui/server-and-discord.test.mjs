// Server status, server info and the Discord session as the top bar, status row and footer show them.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  healthy, settings, allowed, online, player, withPage, eventually, count, waitForCall, startupSettled,
  playButton, strip, text, visible, sleep,
} from './fixtures.mjs';

const expiredNotice = 'Sesja Discord wygasła. Zaloguj się ponownie.';
const lockedWarning = 'Serwer jest zablokowany dla tego konta Discord.';
const signedIn = `✦Discord: ${player.tag}✕`;  // no avatar: the placeholder stands in
const discordSlot = (ui) => ui.page.$eval('#discord-slot', (slot) => {
  const button = slot.querySelector('button.account-button');
  return { text: slot.textContent, title: button ? button.title : null };
});

const servers = [
  { id: 'kveld', name: 'Kveld', staffOnly: false, up: true, online: 10, maxPlayers: 100 },
  { id: 'kveld-test', name: 'Kveld Test', staffOnly: true, up: true, online: 2, maxPlayers: 20 },
];

// The first server-info answer is held until the player has moved to the test server and that
// server's answer has been shown; then the old answer arrives and must change nothing.
const staleAnswers = [
  {
    name: 'an old "allowed" does not unlock a server that is locked for the player',
    fresh: { name: 'Kveld Test', locked: true, sessionValid: true, allowed: false },
    stale: { name: 'Kveld', locked: false, sessionValid: true, allowed: true },
    shown: {
      locked: true, slot: 'Zmień konto Discord', warning: lockedWarning,
      button: { label: '► GRAJ', disabled: true, title: lockedWarning },
    },
  },
  {
    name: 'an old "session expired" does not log the player out',
    fresh: { name: 'Kveld Test', locked: false, sessionValid: true, allowed: true },
    stale: { name: 'Kveld', locked: true, sessionValid: false, allowed: false },
    shown: { locked: false, slot: signedIn, warning: '', button: { label: '► GRAJ', disabled: false, title: '' } },
  },
];

for (const row of staleAnswers) {
  test(`server info that arrives after a server switch is dropped: ${row.name}`, async () => {
    const answers = healthy({
      settings_load: { value: settings({ servers, activeServerId: 'kveld' }) },
      api_serverinfo: { sequence: [{ hold: true }], then: { value: row.fresh } },
    });
    await withPage({ answers }, async (ui) => {
      await startupSettled(ui);
      assert.equal(await text(ui, '#picker-name'), 'Kveld');
      await ui.page.click('#picker-button');
      await ui.page.click('#picker-list li[data-server-id="kveld-test"]');
      await waitForCall(ui, 'api_serverinfo', 2);
      const saves = (await ui.calls()).filter((c) => c.command === 'settings_save');
      assert.deepEqual(saves.map((c) => c.args), [{ data: { activeServerId: 'kveld-test' } }]);

      const shown = async () => ({
        picker: await text(ui, '#picker-name'),
        locked: await visible(ui, '#locked-badge'),
        slot: (await discordSlot(ui)).text,
        warning: await strip(ui),
        button: await playButton(ui),
      });
      const expected = { picker: 'Kveld Test', ...row.shown };
      await eventually(shown, expected, 'the test server\'s own answer');

      assert.ok(await ui.settleHeld('api_serverinfo', true, row.stale));
      await sleep(300);
      assert.deepEqual(await shown(), expected, 'after the old answer came in');
      assert.equal(await count(ui, 'discord_logout'), 0);
    });
  });
}

// When the server calls the Discord session invalid, the player shown in the top bar is logged out.
const sessionCases = [
  {
    name: 'an invalid session at start-up logs the player out with the expiry notice',
    answers: { api_serverinfo: { value: { sessionValid: false, allowed: false } } },
    logouts: 1, warning: expiredNotice, slot: { text: 'Zaloguj przez Discord', title: expiredNotice },
  },
  {
    name: 'a session that expires while signed in is noticed by the periodic check',
    fakeClock: true,
    answers: { api_serverinfo: { sequence: [{ value: allowed }], then: { value: { sessionValid: false } } } },
    before: { text: signedIn, title: null },
    act: (ui) => ui.page.clock.runFor(20000),
    logouts: 1, warning: expiredNotice, slot: { text: 'Zaloguj przez Discord', title: expiredNotice },
  },
  {
    name: 'a session that expired before Play stops Play with the expiry notice',
    answers: { api_serverinfo: { sequence: [{ value: allowed }], then: { value: { sessionValid: false } } } },
    before: { text: signedIn, title: null },
    act: (ui) => ui.page.click('#play-button'),
    logouts: 1, warning: expiredNotice, slot: { text: 'Zaloguj przez Discord', title: expiredNotice },
    button: { label: '► GRAJ', disabled: false, title: expiredNotice },
  },
  {
    name: 'a logout that the launcher cannot complete asks to log in again',
    answers: { api_serverinfo: { value: { sessionValid: false } }, discord_logout: { reject: 'keyring locked' } },
    logouts: 1,
    warning: 'Nie udało się wyczyścić sesji Discord. Zaloguj się ponownie.',
    slot: { text: 'Zaloguj przez Discord', title: 'Nie udało się wyczyścić sesji Discord. Zaloguj się ponownie.' },
  },
  {
    name: 'a session the server cannot confirm keeps the player signed in as unavailable',
    answers: { api_serverinfo: { value: { name: 'Kveld', allowed: true } } },
    logouts: 0,
    warning: 'Nie można potwierdzić dostępu przez Discord. Spróbuj ponownie za chwilę.',
    slot: { text: 'Zmień konto Discord', title: '' },
  },
  {
    name: 'an invalid session without a player shown logs nobody out',
    answers: {
      settings_load: { value: settings({ discordUser: null }) },
      api_serverinfo: { value: { sessionValid: false } },
    },
    logouts: 0, warning: '', slot: { text: 'Zaloguj przez Discord', title: '' },
  },
];

for (const row of sessionCases) {
  test(`Discord session: ${row.name}`, async () => {
    await withPage({ answers: healthy(row.answers), fakeClock: !!row.fakeClock }, async (ui) => {
      await startupSettled(ui);
      if (row.before) await eventually(() => discordSlot(ui), row.before, 'signed in before');
      if (row.act) await row.act(ui);
      await eventually(() => discordSlot(ui), row.slot);
      await eventually(() => strip(ui), row.warning);
      await sleep(200);
      assert.equal(await count(ui, 'discord_logout'), row.logouts);
      if (row.button) {
        await eventually(() => playButton(ui), row.button);
        assert.equal(await count(ui, 'install_start'), 0, 'Play stopped before installing');
      }
    });
  });
}

// The strip follows the Discord session while the game runs: the check that was under way when
// the game started gives way to what the server answered.
const sessionWhilePlaying = [
  { name: 'an expired session shows the expiry notice', answer: { sessionValid: false }, slot: 'Zaloguj przez Discord', warning: expiredNotice },
  { name: 'a confirmed session clears the check', answer: allowed, slot: signedIn, warning: '' },
];

for (const row of sessionWhilePlaying) {
  test(`Discord session while the game runs: ${row.name}`, async () => {
    const answers = healthy({
      api_serverinfo: { sequence: [{ hold: true }], then: { value: row.answer } },
      game_is_running: { sequence: [{ value: false }], then: { value: true } },
    });
    await withPage({ answers, fakeClock: true }, async (ui) => {
      await startupSettled(ui);
      await eventually(() => strip(ui), 'Trwa sprawdzanie połączenia z Discordem.');
      await ui.page.clock.runFor(10000);
      await eventually(() => playButton(ui), { label: '⏳ GRA JEST URUCHOMIONA', disabled: true, title: 'Skyrim jest obecnie uruchomiony.' });
      assert.ok(await ui.settleHeld('api_serverinfo', true, row.answer));
      await eventually(() => discordSlot(ui).then((slot) => slot.text), row.slot);
      await eventually(() => strip(ui), row.warning);
    });
  });
}

const newsItem = { title: 'Nowy sezon', tag: '', body: 'Start w piątek o 20:00.', image: '' };
const mods = [
  { name: 'SkyUI', enabled: true, required: true, source: 'nexus', nexusId: 12604, version: '5.2' },
  { name: 'Kveld Weather', enabled: false, required: false, source: 'backend' },
];

test('with the backend down both panels show error cards, and they reload once the status poll finds it again', async () => {
  const answers = healthy({
    api_status: { sequence: [{ value: { ok: false } }], then: { value: online } },
    api_news: { sequence: [{ value: { ok: false } }], then: { value: { ok: true, items: [newsItem] } } },
    api_modlist: { sequence: [{ reject: 'connection refused' }], then: { value: { ok: true, items: mods } } },
  });
  await withPage({ answers, fakeClock: true }, async (ui) => {
    await startupSettled(ui);
    const panels = () => ui.page.evaluate(() => {
      const read = (id) => [...document.getElementById(id).children].map((card) => ({
        kind: card.className,
        text: (card.querySelector('p, h3') || card).textContent,
        retry: card.querySelector('.retry-button') ? card.querySelector('.retry-button').textContent : null,
      }));
      return {
        news: read('news-grid'),
        mods: read('mod-list').map(({ kind, text, retry }) => ({ kind, text, retry })),
        count: document.getElementById('mod-count').textContent,
        status: document.getElementById('status-label').textContent,
      };
    });
    await eventually(panels, {
      news: [{ kind: 'info-card error', text: 'Nie udało się połączyć z serwerem — aktualności są niedostępne.', retry: 'Spróbuj ponownie' }],
      mods: [{ kind: 'info-card error', text: 'Nie udało się połączyć z serwerem — lista modów jest niedostępna.', retry: 'Spróbuj ponownie' }],
      count: '—',
      status: 'NIEDOSTĘPNY',
    });
    assert.equal(await visible(ui, '#players-badge'), false);

    await ui.page.clock.runFor(10000);
    await eventually(panels, {
      news: [{ kind: 'news-card', text: 'Nowy sezon', retry: null }],
      mods: [
        { kind: 'mod-row', text: 'SkyUIWYM.Nexusv5.2', retry: null },
        { kind: 'mod-row', text: 'Kveld WeatherOPCJ.AUTO', retry: null },
      ],
      count: 'Włączone: 1 / 2',
      status: 'DOSTĘPNY',
    });
    assert.equal(await text(ui, '.news-tag'), 'AKTUALIZACJA');
    assert.equal(await text(ui, '#players-badge'), 'GRACZE: 12');
    const reloads = { news: await count(ui, 'api_news'), mods: await count(ui, 'api_modlist'), info: await count(ui, 'api_serverinfo') };
    assert.deepEqual(reloads, { news: 2, mods: 2, info: 2 });

    // A backend that stays up does not reload the panels on every poll.
    await ui.page.clock.runFor(10000);
    await sleep(200);
    assert.deepEqual([await count(ui, 'api_news'), await count(ui, 'api_modlist')], [2, 2]);
  });
});

test('the retry button of an error card reloads its panel and waits while it does', async () => {
  const answers = healthy({
    api_news: { sequence: [{ value: { ok: false } }, { hold: true }], then: { value: { ok: true, items: [] } } },
    api_modlist: { sequence: [{ value: { ok: false } }, { hold: true }], then: { value: { ok: true, items: [] } } },
  });
  await withPage({ answers }, async (ui) => {
    await startupSettled(ui);
    for (const [panel, command, emptyText] of [
      ['#news-grid', 'api_news', 'Brak aktualności.'],
      ['#mod-list', 'api_modlist', 'Nie opublikowano jeszcze modów.'],
    ]) {
      await ui.page.click(`${panel} .retry-button`);
      await waitForCall(ui, command, 2);
      assert.deepEqual(await ui.page.$eval(`${panel} .retry-button`, (b) => [b.textContent, b.disabled]), ['Ponawianie…', true]);
      assert.ok(await ui.settleHeld(command, true, { ok: true, items: [] }));
      await eventually(() => text(ui, panel), emptyText);
    }
    assert.equal(await text(ui, '#mod-count'), 'Brak modów');
  });
});
