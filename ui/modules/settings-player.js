// The player's settings tab: Discord status, voice chat with its microphone test, graphics, and
// the server and game hotkeys with key capture.

import { state } from './state.js';
import { command, failed } from './command.js';
import { h, saveSettings, settingsTabActive } from './dialog.js';
import {
  GAME_KEYS, MOUSE_LEFT, MOUSE_RIGHT, SERVER_KEYS, dikOfKey, dikOfMouse, duplicateWarnings, gameKeysFrom, gameKeysToSave,
  keyLabel, serverKeysFrom, serverKeysToSave,
} from './keys.js';

const ui = {};

// Saves fields through the dialog's settings save and keeps the page's copy of the settings
// current (the voice fields live under `voice` there, as settings_load gives them).
function save(fields) {
  const settings = state.settings || (state.settings = {});
  for (const [key, value] of Object.entries(fields)) {
    if (key.startsWith('voice')) settings.voice = { ...(settings.voice || {}), [key]: value };
    else settings[key] = value;
  }
  return saveSettings(fields);
}

function section(title, ...content) {
  const details = h('details', { class: 'settings-section' }, h('summary', { text: title }), h('div', { class: 'section-body' }, content));
  details.addEventListener('toggle', () => setMicTestWanted());
  return details;
}

function select(options, onChange) {
  const node = h('select', {});
  for (const [value, label] of options) node.append(h('option', { value, text: label }));
  node.addEventListener('change', onChange);
  return node;
}

export function buildPlayerTab() {
  return h('div', { class: 'tab-player' },
    buildDiscord(), buildVoice(), buildGraphics(), buildServerKeys(), buildGameKeys());
}

// ---------------------------------------------------------------------------------------------
// Discord

function buildDiscord() {
  ui.presence = h('input', { type: 'checkbox' });
  ui.presence.addEventListener('change', () => save({ discordPresence: ui.presence.checked }));
  return section('Discord',
    h('label', { class: 'choice' }, ui.presence, 'Status gry na Discordzie'),
    h('p', { class: 'hint', text: 'Wyświetla „Gra w Morvik Kveld” oraz liczbę graczy na Twoim profilu Discord podczas działania gry i launchera. Wymaga aplikacji Discord oraz włączonego udostępniania wykrytych aktywności.' }));
}

// ---------------------------------------------------------------------------------------------
// Voice chat

export const VOICE_DEFAULTS = Object.freeze({ voiceInputDevice: '', voiceOutputDevice: '', voiceActivation: 'ptt', voiceThresholdDb: -40, voiceGainDb: 0, voiceOutputVolume: 100 });

// The voice fields of the settings, each only when it has the right type and range.
export function voiceFrom(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const whole = (value, low, high, fallback) => (Number.isInteger(value) && value >= low && value <= high ? value : fallback);
  return {
    voiceInputDevice: typeof s.voiceInputDevice === 'string' ? s.voiceInputDevice : '',
    voiceOutputDevice: typeof s.voiceOutputDevice === 'string' ? s.voiceOutputDevice : '',
    voiceActivation: s.voiceActivation === 'vad' || s.voiceActivation === 'ptt' ? s.voiceActivation : 'ptt',
    voiceThresholdDb: whole(s.voiceThresholdDb, -60, 0, -40),
    voiceGainDb: whole(s.voiceGainDb, -20, 20, 0),
    voiceOutputVolume: whole(s.voiceOutputVolume, 0, 100, 100),
  };
}

let voice = { ...VOICE_DEFAULTS };

function buildVoice() {
  ui.input = select([['', 'Domyślne urządzenie systemowe']], () => {
    voice.voiceInputDevice = ui.input.value;
    save({ voiceInputDevice: voice.voiceInputDevice });
    restartMicTest();
  });
  ui.output = select([['', 'Domyślne urządzenie systemowe']], () => {
    voice.voiceOutputDevice = ui.output.value;
    save({ voiceOutputDevice: voice.voiceOutputDevice });
  });
  ui.activation = select([['ptt', 'Mówienie po naciśnięciu klawisza'], ['vad', 'Wykrywanie głosu']], () => {
    voice.voiceActivation = ui.activation.value;
    save({ voiceActivation: voice.voiceActivation });
    renderVoice();
  });
  ui.meterFill = h('div', { class: 'meter-fill' });
  ui.meterText = h('span', { class: 'meter-text' });
  ui.threshold = h('div', { class: 'meter-arrow threshold', title: 'Próg wykrywania głosu' });
  ui.thresholdText = h('span', { class: 'meter-readout' });
  ui.gain = h('div', { class: 'meter-arrow gain' });
  ui.meter = h('div', { class: 'meter' }, ui.meterFill, ui.threshold);
  ui.gainTrack = h('div', { class: 'meter-track' }, ui.gain);
  dragArrow(ui.threshold, ui.meter, (p) => { voice.voiceThresholdDb = Math.round(-60 * (1 - p)); renderVoice(); },
    () => save({ voiceThresholdDb: voice.voiceThresholdDb }));
  dragArrow(ui.gain, ui.gainTrack, (p) => { voice.voiceGainDb = Math.round(40 * p - 20); renderVoice(); applyGain(); },
    () => save({ voiceGainDb: voice.voiceGainDb }));
  ui.volume = h('input', { type: 'range', min: '0', max: '100', step: '1' });
  ui.volumeLabel = h('span', {});
  ui.volume.addEventListener('input', () => { voice.voiceOutputVolume = Number(ui.volume.value); renderVoice(); });
  ui.volume.addEventListener('change', () => save({ voiceOutputVolume: voice.voiceOutputVolume }));
  ui.micError = h('div', { class: 'field-warning hidden' });
  ui.voiceSection = section('Czat głosowy',
    h('label', { class: 'field-label', text: 'Mikrofon' }), ui.input,
    h('label', { class: 'field-label', text: 'Głośniki' }), ui.output,
    ui.activation,
    h('div', { class: 'meter-row' }, ui.meter, ui.thresholdText, ui.meterText),
    ui.gainTrack,
    h('label', { class: 'field-label' }, ui.volumeLabel), ui.volume,
    ui.micError);
  return ui.voiceSection;
}

function dragArrow(arrow, track, move, release) {
  arrow.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    arrow.setPointerCapture(event.pointerId);
    const follow = (e) => {
      const box = track.getBoundingClientRect();
      move(Math.min(1, Math.max(0, (e.clientX - box.left) / (box.width || 1))));
    };
    follow(event);
    const up = (e) => {
      arrow.removeEventListener('pointermove', follow);
      arrow.removeEventListener('pointerup', up);
      arrow.removeEventListener('pointercancel', up);
      if (e.type === 'pointerup') follow(e);
      release();
    };
    arrow.addEventListener('pointermove', follow);
    arrow.addEventListener('pointerup', up);
    arrow.addEventListener('pointercancel', up);
  });
}

function renderVoice() {
  ui.activation.value = voice.voiceActivation;
  const vad = voice.voiceActivation === 'vad';
  ui.threshold.classList.toggle('hidden', !vad);
  ui.thresholdText.classList.toggle('hidden', !vad);
  ui.threshold.style.left = `${((voice.voiceThresholdDb + 60) / 60) * 100}%`;
  ui.thresholdText.textContent = `${voice.voiceThresholdDb} dB`;
  ui.gain.style.left = `${((voice.voiceGainDb + 20) / 40) * 100}%`;
  ui.gain.title = `Głośność mikrofonu ${voice.voiceGainDb > 0 ? '+' : ''}${voice.voiceGainDb} dB`;
  ui.volume.value = String(voice.voiceOutputVolume);
  ui.volumeLabel.textContent = `Głośność innych graczy ${voice.voiceOutputVolume}%`;
}

// The device lists: the system's distinct labels (not its "default" and "communications"
// entries), and a stored device that is not present stays listed and selected.
async function fillDevices() {
  let devices = [];
  try {
    devices = navigator.mediaDevices ? await navigator.mediaDevices.enumerateDevices() : [];
  } catch {
    devices = [];
  }
  for (const [list, kind, stored] of [[ui.input, 'audioinput', voice.voiceInputDevice], [ui.output, 'audiooutput', voice.voiceOutputDevice]]) {
    const labels = [];
    for (const device of devices) {
      if (device.kind !== kind || device.deviceId === 'default' || device.deviceId === 'communications') continue;
      if (device.label && !labels.includes(device.label)) labels.push(device.label);
    }
    if (stored && !labels.includes(stored)) labels.push(stored);
    list.replaceChildren(h('option', { value: '', text: 'Domyślne urządzenie systemowe' }), ...labels.map((label) => h('option', { value: label, text: label })));
    list.value = stored;
  }
}

// The microphone test runs only while its section is open, the dialog shown and the tab active.
const mic = { running: false, stream: null, context: null, gain: null, analyser: null, frame: 0, token: 0 };

export function setMicTestWanted() {
  const wanted = !!ui.voiceSection && settingsTabActive('player') && ui.voiceSection.open;
  if (wanted && !mic.running) startMicTest();
  else if (!wanted && mic.running) stopMicTest();
}

function restartMicTest() {
  if (!mic.running) return;
  stopMicTest();
  setMicTestWanted();
}

function applyGain() {
  if (mic.gain) mic.gain.gain.value = 10 ** (voice.voiceGainDb / 20);
}

async function startMicTest() {
  mic.running = true;
  const token = ++mic.token;
  ui.micError.classList.add('hidden');
  try {
    const devices = navigator.mediaDevices ? await navigator.mediaDevices.enumerateDevices() : [];
    const chosen = devices.find((d) => d.kind === 'audioinput' && voice.voiceInputDevice && d.label === voice.voiceInputDevice);
    const audio = chosen ? { deviceId: { exact: chosen.deviceId } } : true;
    const stream = await navigator.mediaDevices.getUserMedia({ audio });
    if (token !== mic.token) {
      stream.getTracks().forEach((track) => track.stop());
      return;
    }
    mic.stream = stream;
    mic.context = new AudioContext();
    const source = mic.context.createMediaStreamSource(stream);
    mic.gain = mic.context.createGain();
    mic.analyser = mic.context.createAnalyser();
    mic.analyser.fftSize = 1024;
    applyGain();
    source.connect(mic.gain);
    mic.gain.connect(mic.analyser);  // nothing is played back
    const samples = new Float32Array(mic.analyser.fftSize);
    const tick = () => {
      if (token !== mic.token) return;
      mic.analyser.getFloatTimeDomainData(samples);
      let sum = 0;
      for (const x of samples) sum += x * x;
      const rms = Math.sqrt(sum / samples.length) || 1e-8;
      const level = Math.max(-60, 20 * Math.log10(rms));
      ui.meterFill.style.width = `${((level + 60) / 60) * 100}%`;
      ui.meter.classList.toggle('open', voice.voiceActivation === 'vad' && level >= voice.voiceThresholdDb);
      ui.meterText.textContent = `${Math.round(level)} dB`;
      mic.frame = requestAnimationFrame(tick);
    };
    mic.frame = requestAnimationFrame(tick);
    fillDevices();  // the names are readable once the microphone is allowed
    if (!chosen && voice.voiceInputDevice) {
      // The default device was opened only because the names could not be read before.
      const named = (await navigator.mediaDevices.enumerateDevices())
        .some((d) => d.kind === 'audioinput' && d.label === voice.voiceInputDevice);
      if (named && token === mic.token) restartMicTest();
    }
  } catch (error) {
    if (token !== mic.token) return;
    mic.running = false;
    ui.micError.textContent = `Nie udało się uruchomić mikrofonu: ${error && error.message ? error.message : String(error)}`;
    ui.micError.classList.remove('hidden');
  }
}

function stopMicTest() {
  mic.running = false;
  mic.token += 1;
  cancelAnimationFrame(mic.frame);
  if (mic.stream) mic.stream.getTracks().forEach((track) => track.stop());
  if (mic.context) mic.context.close().catch(() => {});
  Object.assign(mic, { stream: null, context: null, gain: null, analyser: null, frame: 0 });
}

// ---------------------------------------------------------------------------------------------
// Graphics

const RESOLUTIONS = {
  '16:9': ['1280x720', '1366x768', '1600x900', '1920x1080', '2560x1440', '3200x1800', '3840x2160'],
  '16:10': ['1280x800', '1440x900', '1680x1050', '1920x1200', '2560x1600'],
  '21:9': ['2560x1080', '3440x1440', '3840x1600', '5120x2160'],
  '32:9': ['3840x1080', '5120x1440'],
  '4:3': ['1024x768', '1280x960', '1600x1200'],
};
const ASPECT_RATIO = { '16:9': 16 / 9, '16:10': 16 / 10, '21:9': 21 / 9, '32:9': 32 / 9, '4:3': 4 / 3 };
const QUALITY = { ultra: 'Ultra', high: 'Wysoka', medium: 'Średnia', low: 'Niska', off: 'Wyłączone' };
const CHOICES = {
  texQuality: ['high', 'medium', 'low'],
  shadowQuality: ['ultra', 'high', 'medium', 'low'],
  decals: ['high', 'medium', 'off'],
  godrays: ['high', 'medium', 'low', 'off'],
  distantDetail: ['ultra', 'high', 'medium', 'low'],
  objectFade: ['high', 'medium', 'low'],
};
const CHOICE_LABELS = {
  texQuality: 'Jakość tekstur', shadowQuality: 'Jakość cieni', decals: 'Naklejki', godrays: 'Promienie światła',
  distantDetail: 'Szczegóły w oddali', objectFade: 'Zanikanie obiektów',
};
const BOXES = [
  ['ssr', 'Odbicia w przestrzeni ekranu'], ['ao', 'Okluzja otoczenia w przestrzeni ekranu'], ['precip', 'Przesłanianie opadów'],
  ['snow', 'Efekty śniegu'], ['lensFlare', 'Flara obiektywu'], ['hdr64', 'Renderowanie 64-bitowe'],
];

// The aspect closest to width/height (the first listed wins ties).
export function nearestAspect(width, height) {
  const ratio = width / height;
  let best = '16:9';
  let bestDiff = Infinity;
  for (const [name, value] of Object.entries(ASPECT_RATIO)) {
    const diff = Math.abs(value - ratio);
    if (diff < bestDiff) {
      best = name;
      bestDiff = diff;
    }
  }
  return best;
}

// The resolution list of an aspect: the current size first when it has this aspect but is not a
// standard one; which entry is selected.
export function resolutionChoices(aspect, width, height) {
  const current = `${width}x${height}`;
  const list = [...RESOLUTIONS[aspect]];
  if (Number.isInteger(width) && Number.isInteger(height) && width > 0 && height > 0 &&
      nearestAspect(width, height) === aspect && !list.includes(current)) list.unshift(current);
  return { list, selected: list.includes(current) ? current : list[list.length - 1] };
}

// Bumped by every change the player makes: a load answer asked for before it is stale.
let graphicsChanged = 0;
let keysChanged = 0;

let graphicsEnabled = true;
let graphicsLoaded = false;  // nothing is saved before the player's own values are shown
let loadedSize = { width: 0, height: 0 };

function buildGraphics() {
  ui.g = {};
  ui.g.windowMode = select([['borderless', 'Okno bez ramek'], ['windowed', 'W oknie'], ['fullscreen', 'Pełny ekran']], saveGraphics);
  ui.g.aspect = select(Object.keys(RESOLUTIONS).map((a) => [a, a]), () => {
    fillResolutions(ui.g.aspect.value, loadedSize.width, loadedSize.height);
    saveGraphics();
  });
  ui.g.resolution = select([], saveGraphics);
  for (const [field, values] of Object.entries(CHOICES)) ui.g[field] = select(values.map((v) => [v, QUALITY[v]]), saveGraphics);
  ui.g.aa = select([['taa', 'TAA'], ['fxaa', 'FXAA'], ['off', 'Wyłączone']], saveGraphics);
  for (const [field] of BOXES) {
    ui.g[field] = h('input', { type: 'checkbox' });
    ui.g[field].addEventListener('change', saveGraphics);
  }
  ui.fov = h('input', { type: 'range', min: '60', max: '140', step: '1', value: '80' });
  ui.fovText = h('span', { class: 'fov-value', text: '80' });
  ui.fovError = h('div', { class: 'field-warning hidden', text: 'Nie udało się zapisać pola widzenia. Spróbuj ponownie.' });
  ui.fov.addEventListener('input', () => { ui.fovText.textContent = ui.fov.value; });
  ui.fov.addEventListener('change', async () => {
    const answer = await command('graphicsSaveFov', Number(ui.fov.value));
    ui.fovError.classList.toggle('hidden', !!(answer && answer.ok));
  });
  const row = (label, control) => h('label', { class: 'grid-row' }, h('span', { text: label }), control);
  ui.graphicsGrid = h('div', { class: 'graphics-grid' },
    row('Tryb wyświetlania', ui.g.windowMode), row('Proporcje', ui.g.aspect), row('Rozdzielczość', ui.g.resolution),
    Object.keys(CHOICES).map((field) => row(CHOICE_LABELS[field], ui.g[field])), row('Wygładzanie krawędzi', ui.g.aa),
    BOXES.map(([field, label]) => h('label', { class: 'choice' }, ui.g[field], label)),
    h('div', { class: 'grid-row fov-row' }, h('span', { text: 'Pole widzenia' }), ui.fov, ui.fovText), ui.fovError,
    h('p', { class: 'hint', text: 'Zmiana pola widzenia w ustawieniach czatu w grze aktualizuje ten suwak.' }));
  ui.graphicsMissing = h('p', { class: 'hint hidden', text: 'Najpierw zainstaluj MO2.' });
  ui.graphicsNote = h('p', { class: 'hint hidden', text: 'Z wyjątkiem pola widzenia ustawienia są zapisywane w profilu MO2 i działają przy uruchamianiu gry przez MO2. Aby je zmienić, wybierz Mod Organizer 2 w opcjach instalacji.' });
  return section('Grafika', ui.graphicsMissing, ui.graphicsNote, ui.graphicsGrid,
    h('p', { class: 'hint', text: 'Zmiany zaczną działać po ponownym uruchomieniu gry.' }));
}

function fillResolutions(aspect, width, height) {
  const { list, selected } = resolutionChoices(aspect, width, height);
  ui.g.resolution.replaceChildren(...list.map((r) => h('option', { value: r, text: r.replace('x', ' × ') })));
  ui.g.resolution.value = selected;
}

export function applyManagerToGraphics(mo2) {
  graphicsEnabled = mo2;
  for (const control of Object.values(ui.g || {})) control.disabled = !mo2;
  if (ui.invertY) ui.invertY.disabled = !mo2;
  if (ui.graphicsNote) ui.graphicsNote.classList.toggle('hidden', mo2);
}

function saveGraphics() {
  if (!graphicsEnabled || !graphicsLoaded) return;
  const [width, height] = ui.g.resolution.value.split('x').map(Number);
  if (!(Number.isInteger(width) && width > 0 && Number.isInteger(height) && height > 0)) return;
  graphicsChanged += 1;
  const g = { windowMode: ui.g.windowMode.value, width, height, aa: ui.g.aa.value, invertY: ui.invertY.checked };
  for (const field of Object.keys(CHOICES)) g[field] = ui.g[field].value;
  for (const [field] of BOXES) g[field] = ui.g[field].checked;
  command('graphicsSave', g);
}

function applyGraphics(g) {
  ui.graphicsMissing.classList.toggle('hidden', g.exists !== false);
  ui.graphicsGrid.classList.toggle('hidden', g.exists === false);
  ui.g.windowMode.value = ['borderless', 'windowed', 'fullscreen'].includes(g.windowMode) ? g.windowMode : 'borderless';
  for (const field of Object.keys(CHOICES)) if (CHOICES[field].includes(g[field])) ui.g[field].value = g[field];
  if (['taa', 'fxaa', 'off'].includes(g.aa)) ui.g.aa.value = g.aa;
  for (const [field] of BOXES) if (typeof g[field] === 'boolean') ui.g[field].checked = g[field];
  if (typeof g.invertY === 'boolean') ui.invertY.checked = g.invertY;
  const width = Number.isInteger(g.width) ? g.width : 1920;
  const height = Number.isInteger(g.height) && g.height > 0 ? g.height : 1080;
  loadedSize = { width, height };
  ui.g.aspect.value = nearestAspect(width, height);
  fillResolutions(ui.g.aspect.value, width, height);
  if (Number.isInteger(g.fov)) {
    ui.fov.value = String(g.fov);
    ui.fovText.textContent = String(g.fov);
  }
  graphicsLoaded = true;
}

// ---------------------------------------------------------------------------------------------
// Hotkeys and key capture

let serverKeys = serverKeysFrom(null);
let gameKeys = gameKeysFrom(null);
// A section's keys are saved only once its file was read: defaults never overwrite the player's.
const keysLoaded = { server: false, game: false };
let capture = null;  // { button, restore, set, unbind }

function keyButton(get, set, unbind, allowLeftRight) {
  const button = h('button', { type: 'button', class: 'key-button' });
  const show = () => { button.textContent = keyLabel(get()); button.classList.remove('capturing'); };
  show();
  button.addEventListener('click', () => startCapture({ button, show, set, unbind, allowLeftRight }));
  return { button, show };
}

// One labelled key button of a section: `keys` holds the section's codes, `name` this key's; a
// change is saved whole through `save`, once the section's file was read.
function keyRow(section, keys, name, label, options) {
  const key = keyButton(() => keys()[name], (code) => {
    keys()[name] = code;
    keysChanged += 1;
    if (keysLoaded[section.loaded]) command(section.save, section.shape(keys()));
  }, options.unbind, options.allowLeftRight);
  section.buttons[name] = key;
  return h('div', { class: 'key-row' }, h('span', { text: label }), key.button);
}

function buildServerKeys() {
  ui.serverKeyButtons = {};
  const server = { loaded: 'server', save: 'hotkeysSave', shape: serverKeysToSave, buttons: ui.serverKeyButtons };
  const rows = SERVER_KEYS.map(({ field, label }) =>
    keyRow(server, () => serverKeys, field, label, { unbind: field !== 'altInteract', allowLeftRight: false }));
  ui.activateClash = h('div', { class: 'field-warning hidden' });
  ui.serverDuplicates = h('div', { class: 'field-warning hidden' });
  ui.serverMissing = h('p', { class: 'hint hidden', text: 'Najpierw zainstaluj mody.' });
  ui.serverKeys = h('div', {}, rows, ui.activateClash, ui.serverDuplicates);
  return section('Skróty serwera', ui.serverMissing, ui.serverKeys);
}

function buildGameKeys() {
  ui.gameKeyButtons = {};
  ui.invertY = h('input', { type: 'checkbox' });
  ui.invertY.addEventListener('change', saveGraphics);
  const game = { loaded: 'game', save: 'gameHotkeysSave', shape: gameKeysToSave, buttons: ui.gameKeyButtons };
  const rows = GAME_KEYS.map(({ label, event }) =>
    keyRow(game, () => gameKeys, event, label, { unbind: false, allowLeftRight: true }));
  ui.gameDuplicates = h('div', { class: 'field-warning hidden' });
  ui.gameMissing = h('p', { class: 'hint hidden', text: 'Najpierw zainstaluj mody.' });
  ui.gameKeys = h('div', {}, h('label', { class: 'choice' }, ui.invertY, 'Odwróć oś Y'), rows, ui.gameDuplicates);
  return section('Skróty gry', ui.gameMissing, ui.gameKeys);
}

function renderKeys() {
  for (const key of Object.values(ui.serverKeyButtons)) key.show();
  for (const key of Object.values(ui.gameKeyButtons)) key.show();
  const warnings = duplicateWarnings(serverKeys, gameKeys);
  for (const [node, text] of [[ui.activateClash, warnings.activate], [ui.serverDuplicates, warnings.server], [ui.gameDuplicates, warnings.game]]) {
    node.textContent = text;
    node.classList.toggle('hidden', !text);
  }
}

function startCapture(next) {
  cancelKeyCapture();
  capture = next;
  next.button.classList.add('capturing');
  next.button.textContent = next.unbind
    ? 'Naciśnij klawisz lub przycisk myszy… (Esc anuluje, Backspace usuwa)'
    : 'Naciśnij klawisz lub przycisk myszy… (Esc anuluje)';
  next.prompt = next.button.textContent;
}

// Ends a running capture and shows the key it had.
export function cancelKeyCapture() {
  if (!capture) return;
  const ending = capture;
  capture = null;
  clearTimeout(ending.notice);
  ending.show();
}

function finishCapture(code) {
  const ending = capture;
  capture = null;
  clearTimeout(ending.notice);
  ending.set(code);
  renderKeys();
}

document.addEventListener('keydown', (event) => {
  if (!capture) return;
  event.preventDefault();
  event.stopPropagation();
  if (event.code === 'Escape') return cancelKeyCapture();
  if (event.code === 'Backspace') return capture.unbind ? finishCapture(0) : cancelKeyCapture();
  const code = dikOfKey(event.code);
  if (code === undefined) {
    const current = capture;
    current.button.textContent = 'Nieobsługiwany klawisz';
    clearTimeout(current.notice);
    current.notice = setTimeout(() => { if (capture === current) current.button.textContent = current.prompt; }, 1000);
    return;
  }
  finishCapture(code);
}, true);

// Mouse buttons count on release, so that the back and forward buttons never navigate the page.
for (const type of ['mousedown', 'auxclick']) {
  document.addEventListener(type, (event) => { if (capture && event.button !== 0) event.preventDefault(); }, true);
}
document.addEventListener('mouseup', (event) => {
  if (!capture) return;
  const code = dikOfMouse(event.button);
  const leftOrRight = code === MOUSE_LEFT || code === MOUSE_RIGHT;
  event.preventDefault();
  event.stopPropagation();
  // The click that follows this release is part of the capture, not a press of what lies below.
  const swallow = (click) => {
    click.preventDefault();
    click.stopPropagation();
  };
  document.addEventListener('click', swallow, true);
  setTimeout(() => document.removeEventListener('click', swallow, true), 0);
  if (code === undefined || (leftOrRight && !capture.allowLeftRight)) return cancelKeyCapture();
  finishCapture(code);
}, true);
window.addEventListener('blur', () => cancelKeyCapture());

// ---------------------------------------------------------------------------------------------
// Loading the tab (best effort: a failure leaves the controls as they were)

export async function loadGameSettings() {
  if (!ui.g) return;
  const marks = { graphics: graphicsChanged, keys: keysChanged };
  const settings = state.settings || {};
  voice = voiceFrom(settings.voice);
  ui.presence.checked = settings.discordPresence !== false;
  renderVoice();
  fillDevices();
  applyManagerToGraphics(settings.mo2Enabled !== false);
  const [graphics, hotkeys, game] = await Promise.all([command('graphicsLoad'), command('hotkeysLoad'), command('gameHotkeysLoad')]);
  const fresh = (answer) => !failed(answer) && answer && typeof answer === 'object' && answer.ok !== false;
  if (fresh(graphics) && marks.graphics === graphicsChanged) applyGraphics(graphics);
  const keysCurrent = marks.keys === keysChanged && !capture;
  if (fresh(hotkeys) && keysCurrent) {
    ui.serverMissing.classList.toggle('hidden', hotkeys.exists !== false);
    ui.serverKeys.classList.toggle('hidden', hotkeys.exists === false);
    serverKeys = serverKeysFrom(hotkeys);
    keysLoaded.server = true;
  }
  if (fresh(game) && keysCurrent) {
    ui.gameMissing.classList.toggle('hidden', game.exists !== false);
    ui.gameKeys.classList.toggle('hidden', game.exists === false);
    gameKeys = gameKeysFrom(game);
    keysLoaded.game = true;
  }
  if (!capture) renderKeys();
}
