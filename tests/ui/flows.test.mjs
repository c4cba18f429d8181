// What one area starts and others finish, as the player sees it: a Discord login going on to the
// server's answer and the Play button, Play sending the player to the settings when no Skyrim
// folder is known, and the background resting while the game runs.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  healthy, settings, player, withPage, eventually, count, waitForCall, startupSettled, playButton, strip, sleep,
} from './fixtures.mjs';

const denied = 'To konto Discord nie ma dostępu do serwera.';
const refused = 'Logowanie Discord nie powiodło się: anulowano w przeglądarce';
const discordSlot = (ui) => ui.page.$eval('#discord-slot', (slot) => {
  const button = slot.querySelector('button.account-button');
  return { text: slot.textContent, title: button ? button.title : null };
});

// Each row starts signed out and clicks the login button once.
const logins = [
  {
    name: 'an account with access unlocks Play',
    answers: { discord_login: { value: { success: true, user: player } } },
    slot: { text: `✦Discord: ${player.tag}✕`, title: null },
    warning: '',
    button: { label: '► GRAJ', disabled: false, title: '' },
    serverInfoAsked: 2,
  },
  {
    name: 'an account without access locks Play and says why',
    answers: {
      discord_login: { value: { success: true, user: player } },
      api_serverinfo: { value: { name: 'Kveld', sessionValid: true, allowed: false } },
    },
    slot: { text: 'Zmień konto Discord', title: '' },
    warning: denied,
    button: { label: '► GRAJ', disabled: true, title: denied },
    serverInfoAsked: 2,
  },
  {
    name: 'a refused login keeps the player signed out and asks the server nothing more',
    answers: { discord_login: { reject: 'anulowano w przeglądarce' } },
    slot: { text: 'Zaloguj przez Discord', title: refused },
    warning: refused,
    button: { label: '► GRAJ', disabled: false, title: refused },
    serverInfoAsked: 1,
  },
];

for (const row of logins) {
  test(`Discord login: ${row.name}`, async () => {
    const answers = healthy({ settings_load: { value: settings({ discordUser: null }) }, ...row.answers });
    await withPage({ answers }, async (ui) => {
      await startupSettled(ui);
      await ui.page.click('#discord-login');
      await waitForCall(ui, 'discord_login');
      await eventually(() => discordSlot(ui), row.slot);
      await eventually(() => strip(ui), row.warning);
      await eventually(() => playButton(ui), row.button);
      await sleep(200);
      assert.equal(await count(ui, 'api_serverinfo'), row.serverInfoAsked);
      assert.equal(await count(ui, 'install_start'), 0);
    });
  });
}

test('Play without a Skyrim folder says so and opens the settings, installing nothing', async () => {
  await withPage({ answers: healthy({ settings_load: { value: settings({ skyrimPath: '' }) } }) }, async (ui) => {
    await startupSettled(ui);
    await ui.page.click('#play-button');
    await ui.page.waitForSelector('#settings-dialog.settings-built[open]');
    assert.equal(await strip(ui), 'Nie udało się wykryć Skyrima — wskaż folder ręcznie w ustawieniach.');
    await eventually(() => playButton(ui), { label: '► GRAJ', disabled: false, title: '' });
    assert.equal(await count(ui, 'install_start'), 0);
  });
});

test('the background video rests while the game runs and plays again once it has ended', async () => {
  const answers = healthy({ game_is_running: { sequence: [{ value: false }, { value: true }], then: { value: false } } });
  await withPage({ answers, fakeClock: true }, async (ui) => {
    await startupSettled(ui);
    await ui.page.clock.runFor(100);  // the video is made after the first frame
    const paused = () => ui.page.$eval('video.backdrop-video', (video) => video.paused);
    await eventually(paused, false, 'playing before the game starts');
    await ui.page.clock.runFor(10000);
    await eventually(() => playButton(ui).then((b) => b.label), '⏳ GRA JEST URUCHOMIONA');
    assert.equal(await paused(), true, 'at rest while the game runs');
    await ui.page.clock.runFor(10000);
    await eventually(() => playButton(ui).then((b) => b.label), '► GRAJ');
    await eventually(paused, false, 'playing again after the game');
  });
});
