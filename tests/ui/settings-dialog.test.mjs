// The settings dialog: built when it first opens, saving as fields change, key capture, the
// duplicate-key warnings, the repair lock and the shared install log.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { healthy, settings, withPage, eventually, waitForCall, startupSettled, sleep } from './fixtures.mjs';

const graphics = {
  ok: true, exists: true, windowMode: 'windowed', width: 2560, height: 1200, texQuality: 'high', aa: 'taa', shadowQuality: 'high',
  decals: 'high', godrays: 'medium', distantDetail: 'high', objectFade: 'high', ssr: true, ao: false, precip: true, snow: true,
  lensFlare: false, hdr64: true, invertY: false, fov: 90,
};
const hotkeys = { ok: true, exists: true, chatFocus: [28, 20], freeCursor: 64, voicePtt: 47, hideUi: 59, altInteract: 45, emoteWheel: 48 };
const gameHotkeys = { ok: true, exists: true, keys: { Activate: 18 } };

function dialogAnswers(extra = {}) {
  return healthy({
    settings_load: { value: settings({ mo2Enabled: true, baseDirPath: '/home/ragnar/Morvik', voice: { voiceInputDevice: 'USB Mic (unplugged)', voiceActivation: 7 } }) },
    graphics_load: { value: graphics },
    graphics_save: { value: { ok: true } },
    graphics_save_fov: { value: { ok: false, error: 'read-only' } },
    hotkeys_load: { value: hotkeys },
    hotkeys_save: { value: { ok: true } },
    game_hotkeys_load: { value: gameHotkeys },
    game_hotkeys_save: { value: { ok: true } },
    game_check_path: { value: { warning: null } },
    mo2_status: { value: { installed: true, version: '2.5.2', modCount: 3 } },
    install_status: { value: { skse: true, masters: false, modlist: true, runtime: null, filesVersion: '2.4.0' } },
    ...extra,
  });
}

async function openDialog(ui, tab) {
  await startupSettled(ui);
  await ui.page.click('#settings-button');
  await ui.page.waitForSelector('#settings-dialog.settings-built[open]');
  if (tab) await ui.page.click(`.settings-tab >> text="${tab}"`);
}

const saves = async (ui, command) => (await ui.calls()).filter((c) => c.command === command).map((c) => c.args);
const shown = (ui, selector) => ui.page.$eval(selector, (n) => !n.closest('.hidden') && n.getClientRects().length > 0);

test('the dialog is built when it first opens, and the overlay closes it', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await startupSettled(ui);
    const loaded = () => ui.page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name.split('/').pop()));
    assert.ok(!(await loaded()).includes('settings.js'), 'nothing of the dialog at start-up');
    assert.equal(await ui.page.$eval('#settings-dialog', (d) => d.children.length), 0);
    await openDialog(ui);
    assert.ok((await loaded()).includes('settings.css'));
    assert.equal(await ui.page.textContent('.settings-head h2'), '⚙ Ustawienia');
    assert.deepEqual(await ui.page.$$eval('.settings-tab', (t) => t.map((b) => b.textContent)),
      ['Opcje instalacji', 'Ustawienia', 'Rozwiązywanie problemów']);
    await eventually(() => ui.page.inputValue('.tab-install .path-input >> nth=1'), '/home/ragnar/Morvik');
    await ui.page.mouse.click(5, 5);  // the dark overlay outside the box
    await eventually(() => ui.page.$eval('#settings-dialog', (d) => d.open), false);
  });
});

test('choosing no mod manager unticks, disables and saves the separate copy with it', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await openDialog(ui);
    await eventually(() => ui.page.isChecked('.tab-install input[type=checkbox]'), true);
    await ui.page.check('input[name=mod-manager][value=none]');
    await eventually(async () => (await saves(ui, 'settings_save')).at(-1), { data: { mo2Enabled: false, isolatedGame: false } });
    assert.equal(await ui.page.isChecked('.tab-install input[type=checkbox]'), false);
    assert.equal(await ui.page.isDisabled('.tab-install input[type=checkbox]'), true);
    assert.equal(await ui.page.isDisabled('input[name=mod-manager][value=vortex]'), true);
    assert.equal(await ui.page.textContent('.tab-install .hint >> nth=1'),
      'Mody są instalowane bezpośrednio w folderze Skyrima, a gra uruchamia się przez SKSE.');
  });
});

test('graphics: an odd resolution leads its nearest aspect, changes save the set, the field of view its own', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await openDialog(ui, 'Ustawienia');
    await ui.page.click('summary >> text="Grafika"');
    // 2560x1200 (2.13) lies nearer 21:9 (2.33) than 16:9 (1.78).
    const resolution = '.graphics-grid select >> nth=2';
    await eventually(() => ui.page.$$eval(`${resolution} >> option`, (o) => o.map((x) => x.value)),
      ['2560x1200', '2560x1080', '3440x1440', '3840x1600', '5120x2160']);
    assert.equal(await ui.page.inputValue(resolution), '2560x1200');
    assert.equal(await ui.page.inputValue('.graphics-grid select >> nth=1'), '21:9');
    // Another aspect: its own list, the largest chosen; the change is saved.
    await ui.page.selectOption('.graphics-grid select >> nth=1', '16:9');
    await eventually(() => ui.page.inputValue(resolution), '3840x2160');
    await eventually(async () => (await saves(ui, 'graphics_save')).length, 1);

    await ui.page.selectOption('.graphics-grid select >> nth=0', 'fullscreen');
    await eventually(async () => (await saves(ui, 'graphics_save')).length, 2);
    const sent = (await saves(ui, 'graphics_save'))[1];
    assert.equal(sent.g.windowMode, 'fullscreen');
    assert.equal(sent.g.width, 3840);
    assert.equal(sent.g.height, 2160);
    assert.equal(sent.g.godrays, 'medium');

    // The slider saves on release alone; an answer without ok shows the error line.
    await ui.page.$eval('.fov-row input', (s) => {
      s.value = '100';
      s.dispatchEvent(new Event('input'));
      s.dispatchEvent(new Event('change'));
    });
    await eventually(async () => (await saves(ui, 'graphics_save_fov')), [{ v: 100 }]);
    await eventually(() => shown(ui, '.graphics-grid .field-warning'), true);
    assert.equal((await saves(ui, 'graphics_save')).length, 2, 'the field of view is not saved with the set');
  });
});

test('key capture: Esc, Backspace, unknown keys, mouse buttons and focus loss', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await openDialog(ui, 'Ustawienia');
    await ui.page.click('summary >> text="Skróty serwera"');
    const chat = '.key-row:has-text("Otwórz czat") .key-button';
    const menu = '.key-row:has-text("Interakcja / menu") .key-button';
    await eventually(() => ui.page.textContent(chat), 'T');

    await ui.page.click(chat);
    assert.equal(await ui.page.textContent(chat), 'Naciśnij klawisz lub przycisk myszy… (Esc anuluje, Backspace usuwa)');
    await ui.page.keyboard.press('Escape');
    assert.equal(await ui.page.textContent(chat), 'T');
    assert.equal(await ui.page.$eval('#settings-dialog', (d) => d.open), true, 'Esc ends the capture only');

    await ui.page.click(chat);
    await ui.page.keyboard.press('AudioVolumeMute');
    assert.equal(await ui.page.textContent(chat), 'Nieobsługiwany klawisz');
    await ui.page.keyboard.press('KeyY');
    assert.equal(await ui.page.textContent(chat), 'Y');
    await eventually(async () => (await saves(ui, 'hotkeys_save')).at(-1)?.h.chatFocus, [28, 21]);

    await ui.page.click(chat);
    await ui.page.keyboard.press('Backspace');
    assert.equal(await ui.page.textContent(chat), '— none —');
    await eventually(async () => (await saves(ui, 'hotkeys_save')).at(-1)?.h.chatFocus, [28]);

    await ui.page.click(menu);
    assert.equal(await ui.page.textContent(menu), 'Naciśnij klawisz lub przycisk myszy… (Esc anuluje)');
    await ui.page.keyboard.press('Backspace');
    assert.equal(await ui.page.textContent(menu), 'X', 'Backspace cancels on Interakcja / menu');

    await ui.page.click(menu);
    await ui.page.mouse.down({ button: 'middle' });
    await ui.page.mouse.up({ button: 'middle' });
    assert.equal(await ui.page.textContent(menu), 'Środkowy przycisk myszy');
    await ui.page.click(menu);
    await ui.page.mouse.down({ button: 'right' });
    await ui.page.mouse.up({ button: 'right' });
    assert.equal(await ui.page.textContent(menu), 'Środkowy przycisk myszy', 'the right button is for game keys only');

    await ui.page.click(menu);
    await ui.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await ui.page.textContent(menu), 'Środkowy przycisk myszy');
    await ui.page.click(menu);
    await ui.page.click('#settings-close');
    assert.equal(await ui.page.textContent(menu), 'Środkowy przycisk myszy', 'closing restores the key');
  });
});

test('the left button binds a game key without pressing what lies below', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await openDialog(ui, 'Ustawienia');
    await ui.page.click('summary >> text="Skróty gry"');
    const activate = '.key-row:has-text("Activate") .key-button';
    await eventually(() => ui.page.textContent(activate), 'E');
    await ui.page.click(activate);
    await ui.page.click(activate);  // the release binds; its click must not start a new capture
    assert.equal(await ui.page.textContent(activate), 'Lewy przycisk myszy');
    await eventually(async () => (await saves(ui, 'game_hotkeys_save')).at(-1)?.keys.Activate, 256);
  });
});

test('a section whose file could not be read saves nothing over it', async () => {
  const answers = dialogAnswers({ graphics_load: { reject: 'brak pliku' }, game_hotkeys_load: { reject: 'brak pliku' } });
  await withPage({ answers }, async (ui) => {
    await openDialog(ui, 'Ustawienia');
    await ui.page.click('summary >> text="Grafika"');
    await ui.page.click('summary >> text="Skróty gry"');
    await ui.page.selectOption('.graphics-grid select >> nth=0', 'fullscreen');
    await ui.page.click('.key-row:has-text("Jump") .key-button');
    await ui.page.keyboard.press('KeyJ');
    await sleep(200);
    assert.deepEqual(await saves(ui, 'graphics_save'), []);
    assert.deepEqual(await saves(ui, 'game_hotkeys_save'), []);
  });
});

test('shared keys are warned about and still saved', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await openDialog(ui, 'Ustawienia');
    await ui.page.click('summary >> text="Skróty serwera"');
    const menu = '.key-row:has-text("Interakcja / menu") .key-button';
    await eventually(() => ui.page.textContent(menu), 'X');
    await ui.page.click(menu);
    await ui.page.keyboard.press('KeyE');  // the game's Activate
    await ui.page.click('.key-row:has-text("Zwolnij kursor") .key-button');
    await ui.page.keyboard.press('KeyW');  // an emote cancel key
    const warnings = await ui.page.$$eval('.tab-player .field-warning:not(.hidden)', (n) => n.map((x) => x.textContent));
    assert.deepEqual(warnings, [
      'Interakcja / menu ma ten sam klawisz co aktywacja. Aktywacja ma pierwszeństwo, więc menu nieruchomości i menu osobiste nie otworzą się, dopóki nie zmienisz przypisania.',
      'Te klawisze wykonują kilka czynności jednocześnie: W (Zwolnij kursor, emote cancel).',
    ]);
    await eventually(async () => (await saves(ui, 'hotkeys_save')).at(-1)?.h.altInteract, 18);
  });
});

test('the repair steps share one lock, refuse while an install owns the events, and log as text', async () => {
  const answers = dialogAnswers({ install_skse: { hold: true }, install_masters: { value: { success: true, cleaned: 2 } } });
  await withPage({ answers }, async (ui) => {
    await openDialog(ui, 'Rozwiązywanie problemów');
    await ui.page.click('button >> text="Zainstaluj SKSE"');
    await waitForCall(ui, 'install_skse');
    assert.equal(await ui.page.isDisabled('button >> text="Oczyść pliki główne"'), true);
    await ui.page.$eval('button.step-button >> nth=2', (b) => { b.disabled = false; b.click(); });
    await eventually(() => ui.page.$$eval('.log-line', (n) => n.map((x) => x.textContent)), ['Instalowanie SKSE…', 'A repair is already running.']);
    await ui.settleHeld('install_skse', true, { success: false, error: '<b>brak</b>' });
    await eventually(() => ui.page.$$eval('.log-line', (n) => n.at(-1).textContent), 'Błąd: <b>brak</b>');
    assert.equal(await ui.page.$$eval('.log-line b', (n) => n.length), 0, 'never as HTML');
    assert.equal(await ui.page.isDisabled('button >> text="Oczyść pliki główne"'), false);

    // Play's install owns the install events: a mod-list step refuses.
    await ui.page.evaluate(() => { window.__morvikPage.state.installCompleteHandler = () => {}; });
    await ui.page.click('button >> text="Pobierz mody"');
    await eventually(() => ui.page.$$eval('.log-line', (n) => n.at(-1).textContent), 'Instalacja już trwa.');
    assert.equal((await saves(ui, 'install_start')).length, 0);
  });
});

test('the install log keeps 300 lines and one live line, drawn once a frame', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await openDialog(ui, 'Rozwiązywanie problemów');
    for (let i = 0; i < 305; i += 1) await ui.emit('install:progress', { phase: 'mods', file: `linia ${i}`, index: 0, total: 0 });
    await ui.emit('install:progress', { phase: 'mods', file: 'plik 1/2', index: 1, total: 2 });
    await ui.emit('install:progress', { phase: 'mods', file: 'plik 2/2', index: 2, total: 2 });
    await eventually(() => ui.page.$$eval('.log-line', (n) => [n.length, n[0].textContent, n.at(-1).textContent]), [301, 'linia 5', 'plik 2/2']);
    await ui.emit('install:progress', { phase: 'mods', file: 'gotowe', index: 0, total: 0 });
    await eventually(() => ui.page.$$eval('.log-line', (n) => n.slice(-2).map((x) => x.textContent)), ['plik 2/2', 'gotowe']);
    await sleep(50);
    assert.equal(await ui.page.$$eval('.log-line.live', (n) => n.length), 0, 'the live line settled into the log');
  });
});

test('an unplugged microphone chosen before stays listed and selected', async () => {
  await withPage({ answers: dialogAnswers() }, async (ui) => {
    await openDialog(ui, 'Ustawienia');
    const mic = '.settings-section:has(summary:text("Czat głosowy")) select >> nth=0';
    await eventually(() => ui.page.inputValue(mic), 'USB Mic (unplugged)');
    assert.equal(await ui.page.inputValue('.settings-section:has(summary:text("Czat głosowy")) select >> nth=2'), 'ptt',
      'a field of the wrong type takes its default');
    assert.deepEqual(await ui.page.$$eval(`${mic} >> option`, (o) => o.map((x) => x.textContent)),
      ['Domyślne urządzenie systemowe', 'USB Mic (unplugged)']);
  });
});

// Each Discord and voice field saves its own value the moment it changes, and the page's copy of
// the settings follows (the voice fields under `voice`, as the load gives them).
const voiceSection = '.settings-section:has(summary:text("Czat głosowy"))';
const storedVoice = {
  voiceInputDevice: 'USB Mic (unplugged)', voiceOutputDevice: 'Słuchawki USB (odłączone)', voiceActivation: 'vad',
  voiceThresholdDb: -40, voiceGainDb: 0, voiceOutputVolume: 100,
};

// Drags a meter arrow to a fraction of its track's width.
const dragArrow = (arrow, track, fraction) => async (page) => {
  await page.locator(`${voiceSection} ${track}`).scrollIntoViewIfNeeded();
  const from = await page.locator(`${voiceSection} ${arrow}`).boundingBox();
  const to = await page.locator(`${voiceSection} ${track}`).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width * fraction, to.y + to.height / 2, { steps: 4 });
  await page.mouse.up();
};

const playerFields = [
  { field: 'Status gry na Discordzie', section: 'Discord', sent: { discordPresence: false },
    change: (page) => page.uncheck('label.choice:has-text("Status gry na Discordzie") input') },
  { field: 'Mikrofon', sent: { voiceInputDevice: '' }, change: (page) => page.selectOption(`${voiceSection} select >> nth=0`, '') },
  { field: 'Głośniki', sent: { voiceOutputDevice: '' }, change: (page) => page.selectOption(`${voiceSection} select >> nth=1`, '') },
  { field: 'the activation list', sent: { voiceActivation: 'ptt' }, change: (page) => page.selectOption(`${voiceSection} select >> nth=2`, 'ptt') },
  { field: 'the threshold arrow', sent: { voiceThresholdDb: -45 }, change: dragArrow('.meter-arrow.threshold', '.meter', 0.25) },
  { field: 'the gain arrow', sent: { voiceGainDb: -10 }, change: dragArrow('.meter-arrow.gain', '.meter-track', 0.25) },
  { field: 'Głośność innych graczy', sent: { voiceOutputVolume: 35 }, change: (page) => page.$eval(`${voiceSection} input[type=range]`, (s) => {
    s.value = '35';
    s.dispatchEvent(new Event('input'));
    s.dispatchEvent(new Event('change'));
  }) },
];

for (const row of playerFields) {
  test(`player settings: ${row.field} is saved as it changes`, async () => {
    const answers = dialogAnswers({ settings_load: { value: settings({ voice: storedVoice }) } });
    await withPage({ answers }, async (ui) => {
      await openDialog(ui, 'Ustawienia');
      await ui.page.click(`summary >> text="${row.section ?? 'Czat głosowy'}"`);
      await eventually(() => ui.page.inputValue(`${voiceSection} select >> nth=2`), 'vad', 'the stored voice settings are shown');
      await row.change(ui.page);
      await eventually(() => saves(ui, 'settings_save'), [{ data: row.sent }]);
      const copy = await ui.page.evaluate(() => window.__morvikPage.state.settings);
      for (const [key, value] of Object.entries(row.sent)) {
        assert.equal(key.startsWith('voice') ? copy.voice[key] : copy[key], value, `the page's copy of ${key}`);
      }
    });
  });
}
