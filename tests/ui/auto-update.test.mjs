// The automatic update of the client files: started by the play-state refresh, retried once a
// minute after a deferral, never again for the same version.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { healthy, withPage, eventually, count, waitForCall, startupSettled, playButton, strip, sleep } from './fixtures.mjs';

const version = '0.10.0-v5.3-steam17104';
const newer = '0.10.0-v5.4-steam17104';
const pending = (serverVersion) => ({ value: { updateAvailable: true, autoUpdateAvailable: true, serverVersion } });
const updating = { label: '⤓ AKTUALIZOWANIE…', disabled: true };
const labelOf = async (ui) => { const { label, disabled } = await playButton(ui); return { label, disabled }; };
const updateOffered = { label: '⤓ AKTUALIZUJ', disabled: false, title: 'Dostępna jest aktualizacja plików klienta.' };
const deferred = { success: false, deferred: true, error: 'Mod Organizer 2 jest otwarty — aktualizacja odłożona.' };

const installs = async (ui) => (await ui.calls()).filter((c) => c.command === 'install_start').map((c) => c.args);

// Advances the page clock and then gives the answers time to land.
async function runFor(ui, ms) {
  await ui.page.clock.runFor(ms);
  await sleep(150);
}

async function firstAttempt(ui) {
  await startupSettled(ui);
  await waitForCall(ui, 'install_start');
  await eventually(() => labelOf(ui), updating);
  assert.equal(await strip(ui), 'Aktualizuję mody do wersji v5.3 · 1.7.104…');
  assert.deepEqual(await installs(ui), [{ mode: 'auto', opts: { backgroundVersion: version } }]);
}

test('a deferred automatic update is tried once more after 60 s and then not again for that version', async () => {
  const answers = healthy({ files_update_check: pending(version) });
  await withPage({ answers, fakeClock: true }, async (ui) => {
    await firstAttempt(ui);
    await ui.emit('install:complete', deferred);
    await eventually(() => playButton(ui), updateOffered);
    assert.equal(await strip(ui), deferred.error);

    await runFor(ui, 58000);
    assert.equal(await count(ui, 'install_start'), 1, 'not before the minute is up');
    await runFor(ui, 4000);
    assert.equal(await count(ui, 'install_start'), 2, 'once the minute is up');
    await eventually(() => labelOf(ui), updating);

    await ui.emit('install:complete', deferred);
    await eventually(() => playButton(ui), updateOffered);
    await runFor(ui, 180000);
    assert.equal(await count(ui, 'install_start'), 2, 'a second deferral is final for this version');
    assert.deepEqual(await playButton(ui), updateOffered);

    // A newer version is a new start.
    await ui.answer('files_update_check', pending(newer));
    await runFor(ui, 30000);
    assert.deepEqual((await installs(ui)).map((args) => args.opts.backgroundVersion), [version, version, newer]);
  });
});

// Outcomes that are not a deferral close the door for that version at once.
const finalOutcomes = [
  {
    name: 'a failed automatic update waits for the player',
    answers: {},
    complete: { success: false },
    warning: 'Aktualizacja nie powiodła się. Naciśnij AKTUALIZUJ, aby ponowić próbę.',
  },
  {
    name: 'a finished automatic update with a warning shows it',
    answers: {},
    complete: { success: true, warning: 'Pominięto 1 opcjonalny mod.' },
    warning: '⚠ Pominięto 1 opcjonalny mod.',
  },
  {
    name: 'an automatic update in a build without the install command says so and gives the button back',
    answers: { install_start: { reject: 'command install_start not found' } },
    warning: 'Ta funkcja nie jest jeszcze dostępna w tej wersji launchera (install_start).',
  },
];

for (const row of finalOutcomes) {
  test(row.name, async () => {
    const answers = healthy({ files_update_check: pending(version), ...row.answers });
    await withPage({ answers, fakeClock: true }, async (ui) => {
      await startupSettled(ui);
      await waitForCall(ui, 'install_start');
      if (row.complete) await ui.emit('install:complete', row.complete);
      await eventually(() => strip(ui), row.warning);
      await eventually(() => playButton(ui), updateOffered);
      await runFor(ui, 150000);
      assert.equal(await count(ui, 'install_start'), 1);
      assert.equal(await strip(ui), row.warning);
    });
  });
}
