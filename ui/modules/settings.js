// The settings dialog: install options, player settings and troubleshooting. Loaded and built the
// first time it opens, so the window's first paint never waits for it. Every change is saved at
// once; outside text (paths, errors, log lines, device names) is only ever set as text.

import { state, changed } from './state.js';
import { el } from './dom.js';
import { api, command, failed } from './command.js';
import { displayName, errorText } from './texts.js';
import { logLine, logLive, onInstallLogChange } from './install-log.js';
import { refreshPlayState, runInstall } from './play.js';
import { activeTab, h, saveSettings as save } from './dialog.js';
import { applyManagerToGraphics, buildPlayerTab, cancelKeyCapture, loadGameSettings, setMicTestWanted } from './settings-player.js';

const ui = {};  // the dialog's controls, once built
let built = false;

// ---------------------------------------------------------------------------------------------
// Opening and closing

// The dialog's own styles, loaded with it (a failure to load them leaves it plain, never closed).
function loadStyles() {
  return new Promise((resolve) => {
    const link = h('link', { rel: 'stylesheet', href: 'settings.css' });
    link.addEventListener('load', resolve);
    link.addEventListener('error', resolve);
    document.head.append(link);
  });
}

let styles = null;
export async function openSettings() {
  const dialog = el.settingsDialog;
  styles ??= loadStyles();
  await styles;
  if (!built) build(dialog);
  if (!dialog.open) dialog.showModal();
  setMicTestWanted();
  await loadFields();
  loadGameSettings();
  setMicTestWanted();
}

export function closeSettings() {
  cancelKeyCapture();
  if (el.settingsDialog.open) el.settingsDialog.close();
  setMicTestWanted();
}

function build(dialog) {
  built = true;
  dialog.replaceChildren();
  dialog.classList.add('settings-built');
  const tabs = [
    ['install', 'Opcje instalacji', buildInstallTab()],
    ['player', 'Ustawienia', buildPlayerTab()],
    ['repair', 'Rozwiązywanie problemów', buildRepairTab()],
  ];
  ui.tabButtons = {};
  ui.panes = {};
  const bar = h('div', { class: 'settings-tabs', role: 'tablist' });
  for (const [id, label, pane] of tabs) {
    ui.tabButtons[id] = h('button', { type: 'button', class: 'settings-tab', role: 'tab', text: label, onclick: () => chooseTab(id) });
    bar.append(ui.tabButtons[id]);
    pane.classList.add('settings-pane');
    ui.panes[id] = pane;
  }
  dialog.append(
    h('div', { class: 'settings-head' },
      h('h2', { text: '⚙ Ustawienia' }),
      h('button', { type: 'button', class: 'settings-x', id: 'settings-close', title: 'Zamknij', text: '✕', onclick: closeSettings })),
    bar,
    h('div', { class: 'settings-body' }, tabs.map(([, , pane]) => pane)),
  );
  // A click on the dark overlay (outside the box) closes, as the ✕ does; Esc too. A press inside
  // the box that ends outside it (a text selection, an arrow dragged) is no such click.
  let pressedOutside = false;
  const outside = (event) => {
    const box = dialog.getBoundingClientRect();
    return event.target === dialog && (event.clientX < box.left || event.clientX > box.right ||
      event.clientY < box.top || event.clientY > box.bottom);
  };
  dialog.addEventListener('mousedown', (event) => { pressedOutside = outside(event); });
  dialog.addEventListener('click', (event) => {
    if (pressedOutside && outside(event)) closeSettings();
    pressedOutside = false;
  });
  // The game has ended: the launcher took over what it saved (the field of view, say).
  dialog.addEventListener('morvik:game-stopped', () => loadGameSettings());
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();  // Esc closes as the ✕ does (a running key capture takes it first)
    closeSettings();
  });
  onInstallLogChange(renderLog);
  chooseTab(activeTab.id);
  renderLog();
}

function chooseTab(id) {
  activeTab.id = id;
  for (const [name, button] of Object.entries(ui.tabButtons)) {
    button.classList.toggle('active', name === id);
    button.setAttribute('aria-selected', String(name === id));
    ui.panes[name].classList.toggle('hidden', name !== id);
  }
  // The game or MO2 may have changed the game's settings files meanwhile.
  if (id === 'player') loadGameSettings();
  setMicTestWanted();
  if (id === 'repair') renderLog();
}

// ---------------------------------------------------------------------------------------------
// Install options

const NO_SKYRIM = 'Nie udało się wykryć Skyrima — wskaż folder ręcznie';

function pathRow(label, placeholder, buttons) {
  const input = h('input', { type: 'text', class: 'path-input', placeholder, spellcheck: 'false' });
  return { input, row: h('div', { class: 'field' }, h('label', { class: 'field-label', text: label }), h('div', { class: 'path-row' }, input, buttons)) };
}

function statusRow() {
  const dot = h('span', { class: 'dot' });
  const text = h('span', { class: 'status-text', text: 'Sprawdzanie…' });
  const row = h('div', { class: 'status-line' }, dot, text);
  return { row, set(kind, value) { dot.className = `dot ${kind}`; text.textContent = value; } };
}

function buildInstallTab() {
  const skyrim = pathRow('Folder instalacji Skyrima', 'C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyrim Special Edition', [
    h('button', { type: 'button', class: 'small-button', text: 'Wykryj', onclick: detectSkyrim }),
    h('button', { type: 'button', class: 'small-button', text: 'Przeglądaj…', onclick: browseSkyrim }),
  ]);
  ui.skyrimPath = skyrim.input;
  ui.skyrimWarning = h('div', { class: 'field-warning hidden' });
  skyrim.input.addEventListener('change', () => setSkyrimPath(skyrim.input.value));

  const base = pathRow('Miejsce instalacji', 'C:\\Morvik', [
    h('button', { type: 'button', class: 'small-button', text: 'Przeglądaj…', onclick: browseBase }),
  ]);
  ui.basePath = base.input;
  base.input.addEventListener('change', () => save({ baseDirPath: base.input.value.trim() }));

  const archives = pathRow('Folder pobranych archiwów Vortex', 'Automatycznie: Pobrane i folder Vortex', [
    h('button', { type: 'button', class: 'small-button', text: 'Wskaż folder…', onclick: browseArchives }),
  ]);
  ui.archivesPath = archives.input;
  archives.input.addEventListener('change', () => save({ archivesPath: archives.input.value.trim() }));

  ui.managers = {};
  const managers = h('div', { class: 'choice-row' });
  for (const [value, label] of [['mo2', 'Mod Organizer 2'], ['vortex', 'Vortex'], ['none', 'Brak']]) {
    const radio = h('input', { type: 'radio', name: 'mod-manager', value, disabled: value === 'vortex' });
    radio.addEventListener('change', () => chooseManager(value));
    ui.managers[value] = radio;
    managers.append(h('label', { class: 'choice' }, radio, label));
  }
  ui.managerHint = h('p', { class: 'hint' });
  ui.openMo2 = h('button', { type: 'button', class: 'small-button', text: 'Otwórz i skonfiguruj menedżer modów', onclick: openMo2 });

  ui.isolated = h('input', { type: 'checkbox' });
  ui.isolated.addEventListener('change', () => {
    save({ isolatedGame: ui.isolated.checked }).then(() => {
      refreshStatuses();
      refreshPlayState({ force: true });
    });
  });
  ui.rows = { copy: statusRow(), mo2: statusRow(), skse: statusRow(), masters: statusRow(), modlist: statusRow() };

  return h('div', { class: 'tab-install' },
    skyrim.row, ui.skyrimWarning, base.row, archives.row,
    h('p', { class: 'hint', text: 'Wskaż folder z plikami ZIP, 7Z lub RAR, jeśli Vortex zapisuje je na innym dysku. Pliki pozostają na miejscu.' }),
    h('div', { class: 'field' }, h('span', { class: 'field-label', text: 'Menedżer modów' }), managers, ui.managerHint, ui.openMo2),
    h('div', { class: 'field' },
      h('label', { class: 'choice' }, ui.isolated, 'Oddzielna instalacja gry'),
      h('p', { class: 'hint', text: 'Launcher kopiuje grę do miejsca instalacji i uruchamia kopię: oryginalny folder Skyrima zostaje bez zmian.' }),
      Object.values(ui.rows).map((row) => row.row)),
  );
}

async function loadFields() {
  const settings = await command('loadSettings');
  if (failed(settings) || !settings || typeof settings !== 'object') return;
  state.settings = { ...(state.settings || {}), ...settings };
  ui.skyrimPath.value = typeof settings.skyrimPath === 'string' ? settings.skyrimPath : '';
  ui.basePath.value = typeof settings.baseDirPath === 'string' ? settings.baseDirPath : '';
  ui.archivesPath.value = typeof settings.archivesPath === 'string' ? settings.archivesPath : '';
  showManager(settings.mo2Enabled !== false, settings.isolatedGame === true);
  checkSkyrim();
  refreshStatuses();
}

async function checkSkyrim() {
  const path = ui.skyrimPath.value.trim();
  let warning = NO_SKYRIM;
  if (path) {
    const answer = await command('checkSkyrimPath', path);
    warning = !failed(answer) && answer && typeof answer.warning === 'string' ? answer.warning : failed(answer) ? answer.error : '';
  }
  ui.skyrimWarning.textContent = warning || '';
  ui.skyrimWarning.classList.toggle('hidden', !warning);
}

async function setSkyrimPath(path) {
  const trimmed = String(path ?? '').trim();
  ui.skyrimPath.value = trimmed;
  await save({ skyrimPath: trimmed });
  await checkSkyrim();
  refreshPlayState({ force: true });
}

async function detectSkyrim() {
  const answer = await command('detectSkyrimPath');
  if (!failed(answer) && answer && typeof answer.path === 'string' && answer.path) {
    await setSkyrimPath(answer.path);
    return;
  }
  ui.skyrimWarning.textContent = NO_SKYRIM;
  ui.skyrimWarning.classList.remove('hidden');
}

async function pick(title) {
  const chosen = await command('openFolder', title);
  return typeof chosen === 'string' && chosen ? chosen : null;
}

async function browseSkyrim() {
  const chosen = await pick(null);
  if (chosen) await setSkyrimPath(chosen);
}

async function browseBase() {
  const chosen = await pick('Wybierz miejsce instalacji Morvik (około 16 GB: MO2 i kopia gry)');
  if (!chosen) return;
  ui.basePath.value = chosen;
  save({ baseDirPath: chosen });
}

async function browseArchives() {
  const chosen = await pick('Wskaż folder pobranych archiwów Vortex (ZIP/7Z/RAR)');
  if (!chosen) return;
  ui.archivesPath.value = chosen;
  await save({ archivesPath: chosen });
  logLine('Wybrano archiwa Vortex. Launcher sprawdzi je bez ponownego pobierania.');
}

function showManager(mo2, isolated) {
  ui.managers.mo2.checked = mo2;
  ui.managers.none.checked = !mo2;
  ui.isolated.checked = mo2 && isolated;
  ui.isolated.disabled = !mo2;
  ui.openMo2.disabled = !mo2 || ui.openMo2.dataset.running === '1';
  ui.managerHint.textContent = mo2
    ? 'Gra uruchamia się przez MO2, dzięki czemu mody nie zmieniają folderu Skyrima.'
    : 'Mody są instalowane bezpośrednio w folderze Skyrima, a gra uruchamia się przez SKSE.';
}

async function chooseManager(value) {
  const mo2 = value === 'mo2';
  const isolated = mo2 && ui.isolated.checked;
  showManager(mo2, isolated);
  await save({ mo2Enabled: mo2, isolatedGame: isolated });
  refreshStatuses();
  refreshPlayState({ force: true });
  applyManagerToGraphics(mo2);
}

async function openMo2() {
  ui.openMo2.dataset.running = '1';
  ui.openMo2.disabled = true;
  ui.openMo2.textContent = 'Uruchamianie MO2…';
  try {
    const answer = await command('mo2Open');
    if (answer && answer.success === false) alert(`Nie udało się otworzyć MO2: ${answer.error || ''}`);
  } finally {
    delete ui.openMo2.dataset.running;
    ui.openMo2.textContent = 'Otwórz i skonfiguruj menedżer modów';
    ui.openMo2.disabled = !ui.managers.mo2.checked;
  }
}

// The five status rows, and what depends on the copy being there.
export async function refreshStatuses() {
  if (!built) return;
  const mo2Chosen = ui.managers.mo2.checked;
  const ticked = ui.isolated.checked;
  const [copy, mo2, install] = await Promise.all([command('isolatedStatus'), command('mo2Status'), command('installStatus')]);

  const copyReady = !failed(copy) && copy && copy.ready === true;
  if (failed(copy) || !copy) ui.rows.copy.set('', 'Sprawdzanie…');
  else if (!copyReady) ui.rows.copy.set('bad', 'Brak kopii gry — naciśnij GRAJ lub wybierz Skopiuj grę w sekcji Rozwiązywanie problemów');
  else if (!ticked) ui.rows.copy.set('warn', 'Istnieje instalacja Morvik — gra zostanie uruchomiona z oryginalnego folderu Skyrima');
  else ui.rows.copy.set('ok', `Morvik jest zainstalowana w ${copy.base || copy.dir || ''}`);
  // Unticked, the row shows only to say a copy exists and goes unused.
  ui.rows.copy.row.classList.toggle('hidden', !ticked && !copyReady);
  for (const button of [ui.steps.copy, ui.steps.repairCopy]) button.classList.toggle('hidden', !ticked);

  if (!failed(mo2) && mo2) {
    if (!mo2.installed) ui.rows.mo2.set('bad', 'Brak MO2 — naciśnij GRAJ lub wybierz Zainstaluj MO2 w sekcji Rozwiązywanie problemów');
    else if (!mo2Chosen) ui.rows.mo2.set('warn', `MO2 ${mo2.version ?? ''} gotowy (${mo2.modCount ?? 0} modów) — uruchamianie bez MO2`);
    else ui.rows.mo2.set('ok', `MO2 ${mo2.version ?? ''} aktywny (${mo2.modCount ?? 0} modów)`);
  }
  if (!failed(install) && install) {
    ui.rows.skse.set(install.skse ? 'ok' : 'bad', install.skse ? 'SKSE installed' : 'Brak SKSE — naciśnij GRAJ, aby je zainstalować');
    if (install.runtime === 'steam-1.7.104') {
      ui.rows.masters.set(install.masters ? 'ok' : 'bad', install.masters
        ? 'Pliki podstawowe Skyrim Steam 1.7.104 są zainstalowane'
        : 'Brakuje plików podstawowych Skyrim. Sprawdź spójność plików w Steam.');
    } else {
      ui.rows.masters.set(install.masters ? 'ok' : 'bad', install.masters
        ? 'Oczyszczone pliki główne są zainstalowane'
        : 'Pliki główne nie są oczyszczone — naciśnij GRAJ, aby je oczyścić');
    }
    const version = typeof install.filesVersion === 'string' && install.filesVersion ? ` (client ${install.filesVersion})` : '';
    ui.rows.modlist.set(install.modlist ? 'ok' : 'bad', install.modlist ? `Modlist installed${version}` : 'Brak listy modów — naciśnij GRAJ, aby ją zainstalować');
  }

  // The mod-list steps need the copy when the copy is in use; they are left alone while running.
  if (!state.repairRunning) {
    const allowed = !ticked || copyReady;
    for (const button of [ui.steps.mods, ui.steps.repairMods]) {
      button.disabled = !allowed;
      button.title = allowed ? '' : 'Najpierw skopiuj grę albo wyłącz oddzielną instalację w opcjach instalacji.';
    }
  }
  return mo2Chosen;
}

// ---------------------------------------------------------------------------------------------
// Troubleshooting

function buildRepairTab() {
  const open = (kind) => async () => {
    const answer = await command('openFolderOf', kind);
    if (answer && typeof answer === 'object' && answer.success === false) logLine(`Nie udało się otworzyć folderu: ${answer.error || ''}`);
  };
  const collection = () => {
    const id = state.community && typeof state.community.nexusCollection === 'string' ? state.community.nexusCollection : '';
    if (id) command('openExternal', `https://www.nexusmods.com/games/skyrimspecialedition/collections/${encodeURIComponent(id)}`);
  };
  const step = (label, run) => h('button', { type: 'button', class: 'small-button step-button', text: label, onclick: () => runStep(run) });
  ui.steps = {
    mo2: step('Zainstaluj MO2', STEPS.mo2),
    copy: step('Skopiuj grę', STEPS.copy),
    masters: step('Oczyść pliki główne', STEPS.masters),
    skse: step('Zainstaluj SKSE', STEPS.skse),
    mods: step('Pobierz mody', STEPS.mods),
    repairMods: step('Napraw listę modów', STEPS.repairMods),
    repairCopy: step('Napraw pliki gry', STEPS.repairCopy),
  };
  ui.log = h('div', { class: 'install-log', role: 'log' });
  return h('div', { class: 'tab-repair' },
    h('h3', { text: 'Szybkie odnośniki' }),
    h('div', { class: 'button-row' },
      h('button', { type: 'button', class: 'small-button', text: 'Otwórz folder Morvik', onclick: open('install') }),
      h('button', { type: 'button', class: 'small-button', text: 'Otwórz folder Skyrima', onclick: open('skyrim') }),
      h('button', { type: 'button', class: 'small-button', text: 'Otwórz folder logów', onclick: open('logs') }),
      h('button', { type: 'button', class: 'small-button', text: 'Kolekcja Nexus', title: 'Otwórz oficjalną paczkę modów na Nexus Mods', onclick: collection })),
    h('h3', { text: 'Instalacja' }),
    h('div', { class: 'button-row' }, ui.steps.mo2, ui.steps.copy, ui.steps.masters, ui.steps.skse, ui.steps.mods),
    h('h3', { text: 'Naprawa' }),
    h('div', { class: 'button-row' }, ui.steps.repairMods, ui.steps.repairCopy),
    h('p', { class: 'hint', text: 'Przy włączonej oddzielnej instalacji i MO2 przycisk GRAJ usuwa z kopii gry pliki, których launcher nie instaluje, w tym ENB i ReShade. Oryginalna instalacja Skyrima pozostaje bez zmian.' }),
    h('p', { class: 'hint', text: 'Oczyszczanie plików głównych korzysta z poprawek i narzędzia xdelta3 z moda Simple Cleaned Masters. Dziękujemy jego autorowi.' }),
    h('h3', { text: 'Komunikaty konsoli' }),
    ui.log,
  );
}

function renderLog() {
  if (!built) return;
  const lines = state.installLog.map((line) => h('div', { class: 'log-line', text: line }));
  if (state.installLiveLine) lines.push(h('div', { class: 'log-line live', text: state.installLiveLine }));
  ui.log.replaceChildren(...lines);
  ui.log.scrollTop = ui.log.scrollHeight;
}

function failureOf(answer) {
  return answer && typeof answer === 'object' && answer.success === false ? (answer.error || 'nieznany błąd') : null;
}

async function copyStep(force) {
  const stopListening = api.onIsolatedProgress((line) => {
    if (line != null) logLive(displayName(String(line)));
  });
  try {
    const answer = await command('createIsolated', force ? null : ui.basePath.value.trim(), { force });
    const error = failureOf(answer);
    if (error) return { error };
    if (answer && typeof answer.dir === 'string' && answer.dir) {
      ui.basePath.value = answer.dir;  // the base may have been nested under a "MorvikRP" folder
    }
    refreshPlayState({ force: true });
    return { lines: ['Kopia gry gotowa ✓'] };
  } finally {
    stopListening();
  }
}

async function modListStep(force, button) {
  if (state.installCompleteHandler) return { error: 'Instalacja już trwa.' };
  const label = button.textContent;
  button.textContent = 'Anuluj';
  button.disabled = false;
  button.dataset.cancels = '1';
  try {
    const result = await runInstall('modlist', { force }, null);
    refreshPlayState({ force: true });
    const error = result.success ? null : (result.error || 'nieznany błąd');
    if (error) return { error };
    return { lines: [result.warning ? `⚠ ${result.warning}` : `Modlist ready ✓ - ${result.modsTotal ?? 0} mods`] };
  } finally {
    button.textContent = label;
    delete button.dataset.cancels;
  }
}

const STEPS = {
  mo2: { start: 'Instalowanie Mod Organizer 2…', async run() {
    const error = failureOf(await command('installMo2Only', { force: true }));
    return error ? { error } : { lines: ['MO2 zainstalowany ✓'] };
  } },
  masters: { start: 'Oczyszczanie plików głównych…', async run() {
    const answer = await command('installMasters', { force: true });
    const error = failureOf(answer);
    if (error) return { error };
    const lines = [];
    if (answer && typeof answer.warning === 'string' && answer.warning) lines.push(`⚠ ${answer.warning}`);
    lines.push(`Pliki główne gotowe ✓ (oczyszczono: ${answer && answer.cleaned != null ? answer.cleaned : 0})`);
    return { lines };
  } },
  skse: { start: 'Instalowanie SKSE…', async run() {
    const error = failureOf(await command('installSkse', { force: true }));
    return error ? { error } : { lines: ['SKSE zainstalowane ✓'] };
  } },
  copy: { start: 'Kopiowanie gry…', run: () => copyStep(false) },
  repairCopy: { start: 'Naprawianie plików gry…', run: () => copyStep(true) },
  mods: { start: 'Pobieranie modów…', modList: true, run: (button) => modListStep(false, button) },
  repairMods: { start: 'Naprawianie listy modów…', modList: true, run: (button) => modListStep(true, button) },
};

// Every step runs under one lock; an install that owns the install events refuses them too.
async function runStep(step) {
  const button = Object.entries(ui.steps).find(([name]) => STEPS[name] === step)?.[1];
  if (button && button.dataset.cancels === '1') {
    logLine('Cancelling…');
    command('cancelInstall');
    return;
  }
  if (state.repairRunning) {
    logLine('A repair is already running.');
    return;
  }
  // Play's install owns the install events, and Play's game copy comes before it.
  if (state.installCompleteHandler || state.playBusy) {
    logLine('Instalacja już trwa.');
    return;
  }
  state.repairRunning = true;
  for (const each of Object.values(ui.steps)) each.disabled = true;
  changed('repairRunning');
  logLine(step.start);
  try {
    const outcome = await step.run(button);
    if (outcome.error) logLine(`Błąd: ${outcome.error}`);
    for (const line of outcome.lines || []) logLine(line);
  } catch (error) {
    logLine(`Błąd: ${errorText(error)}`);
  } finally {
    state.repairRunning = false;
    for (const each of Object.values(ui.steps)) each.disabled = false;
    changed('repairRunning');
    await refreshStatuses();
  }
}
