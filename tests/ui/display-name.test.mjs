// The old server name never reaches the player: mod names and install progress lines show
// "Morvik Kveld" wherever "harvenal" appears, in any case.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { healthy, withPage, eventually, waitForCall, startupSettled, playButton, strip } from './fixtures.mjs';

const names = [
  ['Harvenal Core', 'Morvik Kveld Core'],
  ['HARVENAL - Patch', 'Morvik Kveld - Patch'],
  ['harvenal', 'Morvik Kveld'],
  ['hArVeNaL Armory', 'Morvik Kveld Armory'],
  ['HarvenalFixes.esp', 'Morvik KveldFixes.esp'],
  ['Harvenal & HARVENAL textures', 'Morvik Kveld & Morvik Kveld textures'],
  ['SkyUI', 'SkyUI'],
  ['Harven al Maps', 'Harven al Maps'],
];

test('mod names show the community name in place of the old one, in any case', async () => {
  const items = names.map(([name], i) => ({ name, enabled: true, required: i % 2 === 0, source: 'backend' }));
  await withPage({ answers: healthy({ api_modlist: { value: { ok: true, items } } }) }, async (ui) => {
    await startupSettled(ui);
    const shown = () => ui.page.$$eval('#mod-list .mod-name', (nodes) => nodes.map((n) => [n.textContent, n.title]));
    await eventually(shown, names.map(([, display]) => [display, display]));
  });
});

// Progress lines of an install started by Play: the strip shows the line, the button its phase.
const progress = [
  [{ phase: 'mods', file: 'Instalowanie HARVENAL-Core.esp', index: 1, total: 4 }, 'Instalowanie Morvik Kveld-Core.esp', 'INSTALOWANIE…'],
  [{ phase: 'download', file: 'Pobieranie 45% Harvenal Textures.7z', index: 2, total: 4 }, 'Pobieranie 45% Morvik Kveld Textures.7z', 'POBIERANIE 45%'],
  [{ phase: 'download', file: 'harvenal-maps.7z' }, 'Morvik Kveld-maps.7z', 'POBIERANIE…'],
  [{ phase: 'check', file: 'Oczekiwanie na pobrane pliki: HarVenal Armory.zip' }, 'Oczekiwanie na pobrane pliki: Morvik Kveld Armory.zip', 'OCZEKIWANIE NA PLIKI…'],
  [{ phase: 'verify', file: 'Sprawdzanie SkyUI_5_2_SE.7z' }, 'Sprawdzanie SkyUI_5_2_SE.7z', 'INSTALOWANIE…'],
];

test('install progress lines show the community name in place of the old one, in any case', async () => {
  await withPage({ answers: healthy() }, async (ui) => {
    await startupSettled(ui);
    await ui.page.click('#play-button');
    await waitForCall(ui, 'install_start');
    for (const [payload, line, label] of progress) {
      await ui.emit('install:progress', payload);
      await eventually(async () => [await strip(ui), (await playButton(ui)).label], [line, label], payload.file);
    }
    assert.equal((await playButton(ui)).disabled, true);
  });
});
