// Key codes as the game client reads them: DirectInput scan codes (DIK), with the mouse buttons
// after them. The page maps the browser's key codes onto them, with Polish labels.

const KEYBOARD = [
  ['Escape', 1, 'Esc'],
  ['Digit1', 2, '1'], ['Digit2', 3, '2'], ['Digit3', 4, '3'], ['Digit4', 5, '4'], ['Digit5', 6, '5'],
  ['Digit6', 7, '6'], ['Digit7', 8, '7'], ['Digit8', 9, '8'], ['Digit9', 10, '9'], ['Digit0', 11, '0'],
  ['Minus', 12, '-'], ['Equal', 13, '='], ['Backspace', 14, 'Backspace'], ['Tab', 15, 'Tab'],
  ['KeyQ', 16, 'Q'], ['KeyW', 17, 'W'], ['KeyE', 18, 'E'], ['KeyR', 19, 'R'], ['KeyT', 20, 'T'], ['KeyY', 21, 'Y'],
  ['KeyU', 22, 'U'], ['KeyI', 23, 'I'], ['KeyO', 24, 'O'], ['KeyP', 25, 'P'], ['BracketLeft', 26, '['],
  ['BracketRight', 27, ']'], ['Enter', 28, 'Enter'], ['ControlLeft', 29, 'Lewy Ctrl'],
  ['KeyA', 30, 'A'], ['KeyS', 31, 'S'], ['KeyD', 32, 'D'], ['KeyF', 33, 'F'], ['KeyG', 34, 'G'], ['KeyH', 35, 'H'],
  ['KeyJ', 36, 'J'], ['KeyK', 37, 'K'], ['KeyL', 38, 'L'], ['Semicolon', 39, ';'], ['Quote', 40, "'"],
  ['Backquote', 41, 'Tylda (~)'], ['ShiftLeft', 42, 'Lewy Shift'], ['Backslash', 43, '\\'],
  ['KeyZ', 44, 'Z'], ['KeyX', 45, 'X'], ['KeyC', 46, 'C'], ['KeyV', 47, 'V'], ['KeyB', 48, 'B'], ['KeyN', 49, 'N'],
  ['KeyM', 50, 'M'], ['Comma', 51, ','], ['Period', 52, '.'], ['Slash', 53, '/'], ['ShiftRight', 54, 'Prawy Shift'],
  ['NumpadMultiply', 55, 'Num *'], ['AltLeft', 56, 'Lewy Alt'], ['Space', 57, 'Spacja'], ['CapsLock', 58, 'Caps Lock'],
  ['F1', 59, 'F1'], ['F2', 60, 'F2'], ['F3', 61, 'F3'], ['F4', 62, 'F4'], ['F5', 63, 'F5'], ['F6', 64, 'F6'],
  ['F7', 65, 'F7'], ['F8', 66, 'F8'], ['F9', 67, 'F9'], ['F10', 68, 'F10'], ['NumLock', 69, 'Num Lock'],
  ['ScrollLock', 70, 'Scroll Lock'], ['Numpad7', 71, 'Num 7'], ['Numpad8', 72, 'Num 8'], ['Numpad9', 73, 'Num 9'],
  ['NumpadSubtract', 74, 'Num -'], ['Numpad4', 75, 'Num 4'], ['Numpad5', 76, 'Num 5'], ['Numpad6', 77, 'Num 6'],
  ['NumpadAdd', 78, 'Num +'], ['Numpad1', 79, 'Num 1'], ['Numpad2', 80, 'Num 2'], ['Numpad3', 81, 'Num 3'],
  ['Numpad0', 82, 'Num 0'], ['NumpadDecimal', 83, 'Num ,'], ['IntlBackslash', 86, '<'], ['F11', 87, 'F11'],
  ['F12', 88, 'F12'], ['NumpadEnter', 156, 'Num Enter'], ['ControlRight', 157, 'Prawy Ctrl'],
  ['NumpadDivide', 181, 'Num /'], ['PrintScreen', 183, 'Print Screen'], ['AltRight', 184, 'Prawy Alt'],
  ['Pause', 197, 'Pause'], ['Home', 199, 'Home'], ['ArrowUp', 200, 'W górę'], ['PageUp', 201, 'Page Up'],
  ['ArrowLeft', 203, 'W lewo'], ['ArrowRight', 205, 'W prawo'], ['End', 207, 'End'], ['ArrowDown', 208, 'W dół'],
  ['PageDown', 209, 'Page Down'], ['Insert', 210, 'Insert'], ['Delete', 211, 'Usuń'], ['MetaLeft', 219, 'Lewy Win'],
  ['MetaRight', 220, 'Prawy Win'], ['ContextMenu', 221, 'Menu'],
];

export const MOUSE_LEFT = 256;
export const MOUSE_RIGHT = 257;
const MOUSE = [
  [256, 'Lewy przycisk myszy'], [257, 'Prawy przycisk myszy'], [258, 'Środkowy przycisk myszy'],
  [259, 'Przycisk myszy 4'], [260, 'Przycisk myszy 5'], [261, 'Mouse 6'], [262, 'Mouse 7'], [263, 'Mouse 8'],
];

const CODE_OF = new Map(KEYBOARD.map(([browser, dik]) => [browser, dik]));
const LABELS = new Map([...KEYBOARD.map(([, dik, label]) => [dik, label]), ...MOUSE]);

// The DIK code of a browser key code, or undefined for a key outside the table.
export function dikOfKey(browserCode) {
  return CODE_OF.get(browserCode);
}

// The DIK code of a mouse button (the browser's numbering), or undefined.
export function dikOfMouse(button) {
  return { 0: 256, 2: 257, 1: 258, 3: 259, 4: 260 }[button];
}

export function keyLabel(code) {
  if (!Number.isInteger(code) || code <= 0) return '— none —';
  return LABELS.get(code) ?? `0x${code.toString(16).toUpperCase()}`;
}

// Server hotkeys: field, label, default.
export const SERVER_KEYS = [
  { field: 'chatFocus', label: 'Otwórz czat', fallback: 20 },
  { field: 'freeCursor', label: 'Zwolnij kursor', fallback: 64 },
  { field: 'voicePtt', label: 'Mówienie przez mikrofon', fallback: 47 },
  { field: 'hideUi', label: 'Ukryj interfejs', fallback: 59 },
  { field: 'altInteract', label: 'Interakcja / menu', fallback: 45 },
  { field: 'emoteWheel', label: 'Koło gestów', fallback: 48 },
];

// Game hotkeys: row label, control-map event, default (the game's own binding).
export const GAME_KEYS = [
  ['Forward', 'Forward', 17], ['Back', 'Back', 31], ['Left', 'Strafe Left', 30], ['Right', 'Strafe Right', 32],
  ['Lewa ręka', 'Left Attack/Block', 257], ['Prawa ręka', 'Right Attack/Block', 256], ['Activate', 'Activate', 18],
  ['Ready', 'Ready Weapon', 19], ['Menu', 'Tween Menu', 15], ['Zmień widok kamery', 'Toggle POV', 33],
  ['Jump', 'Jump', 57], ['Sprint', 'Sprint', 56], ['Power', 'Shout', 44], ['Sneak', 'Sneak', 29], ['Run', 'Run', 42],
  ['Stały bieg', 'Toggle Always Run', 58], ['Automove', 'Auto-Move', 46], ['Favorites', 'Favorites', 16],
  ['Journal', 'Journal', 36], ['System', 'Pause', 1], ['Inventory', 'Quick Inventory', 23], ['Magic', 'Quick Magic', 25],
  ['Stats', 'Quick Stats', 53], ['Map', 'Quick Map', 50],
].map(([label, event, fallback]) => ({ label, event, fallback }));

const CHAT_ENTER = 28;
const EMOTE_CANCEL = [17, 30, 31, 32, 57, 19];

// The server hotkeys as the dialog shows them, from hotkeys_load's answer.
export function serverKeysFrom(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const keys = {};
  const chat = Array.isArray(a.chatFocus) ? a.chatFocus.filter(Number.isInteger) : [];
  keys.chatFocus = chat.find((code) => code !== CHAT_ENTER) ?? chat[0] ?? 20;
  for (const { field, fallback } of SERVER_KEYS.slice(1)) {
    keys[field] = Number.isInteger(a[field]) && a[field] >= 0 ? a[field] : fallback;
  }
  return keys;
}

// What hotkeys_save gets: Enter always opens the chat too.
export function serverKeysToSave(keys) {
  const out = { chatFocus: [CHAT_ENTER, keys.chatFocus].filter((code) => code > 0) };
  for (const { field } of SERVER_KEYS.slice(1)) out[field] = keys[field];
  return out;
}

// The game hotkeys as the dialog shows them (event → code), from game_hotkeys_load's answer.
export function gameKeysFrom(answer) {
  const loaded = answer && typeof answer === 'object' && answer.keys && typeof answer.keys === 'object' ? answer.keys : {};
  const keys = {};
  for (const { event, fallback } of GAME_KEYS) {
    keys[event] = Number.isInteger(loaded[event]) && loaded[event] > 0 ? loaded[event] : fallback;
  }
  return keys;
}

// What game_hotkeys_save gets: every bound key (a game key cannot be unbound).
export function gameKeysToSave(keys) {
  const out = {};
  for (const { event } of GAME_KEYS) if (keys[event] > 0) out[event] = keys[event];
  return out;
}

function sharedKeys(uses) {
  const entries = [];
  for (const [code, names] of uses) {
    if (names.length > 1) entries.push(`${keyLabel(code)} (${names.join(', ')})`);
  }
  return entries.length ? `Te klawisze wykonują kilka czynności jednocześnie: ${entries.join('; ')}.` : '';
}

function use(uses, code, name) {
  if (!(code > 0)) return;
  if (!uses.has(code)) uses.set(code, []);
  if (!uses.get(code).includes(name)) uses.get(code).push(name);  // the chat on Enter is one action
}

// The warnings under the two key sections: { activate, server, game } (empty when none).
export function duplicateWarnings(server, game) {
  const activate = server.altInteract > 0 && server.altInteract === game.Activate
    ? 'Interakcja / menu ma ten sam klawisz co aktywacja. Aktywacja ma pierwszeństwo, więc menu nieruchomości i menu osobiste nie otworzą się, dopóki nie zmienisz przypisania.'
    : '';
  const serverUses = new Map();
  for (const { field, label } of SERVER_KEYS) use(serverUses, server[field], label);
  use(serverUses, CHAT_ENTER, 'Otwórz czat');
  for (const code of EMOTE_CANCEL) use(serverUses, code, 'emote cancel');
  const gameUses = new Map();
  for (const { label, event } of GAME_KEYS) use(gameUses, game[event], label);
  use(gameUses, CHAT_ENTER, 'Otwórz czat');
  return { activate, server: sharedKeys(serverUses), game: sharedKeys(gameUses) };
}
