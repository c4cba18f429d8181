// Shared answers and small readers for the page tests: a launcher whose backend, game copy and
// Discord account are all in order, so that each test only scripts what it is about.

import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { openPage } from './harness.mjs';

export { sleep };

export const player = { username: 'ragnar', tag: 'ragnar#0001' };

export const settings = (extra = {}) => ({
  skyrimPath: 'C:\\Games\\Skyrim Special Edition',
  servers: [],
  activeServerId: '',
  discordUser: player,
  isolatedGame: true,
  ...extra,
});

export const online = { ok: true, status: 'online', players: 12, queued: 0 };
export const allowed = { name: 'Kveld', locked: false, sessionValid: true, allowed: true };

// Everything answers as on a good day; `extra` replaces single commands.
export function healthy(extra = {}) {
  return {
    settings_load: { value: settings() },
    settings_save: { value: true },
    api_status: { value: online },
    api_serverinfo: { value: allowed },
    api_news: { value: { ok: true, items: [] } },
    api_modlist: { value: { ok: true, items: [] } },
    app_check_update: { value: { hasUpdate: false, current: '1.4.0', latest: '1.4.0' } },
    game_isolated_status: { value: { enabled: true, ready: true, base: 'C:\\Games\\Skyrim Special Edition', dir: 'C:\\Morvik\\game' } },
    files_update_check: { value: { updateAvailable: false, autoUpdateAvailable: false, serverVersion: '0.10.0-v5.2-steam17104' } },
    game_is_running: { value: false },
    nexus_get_user: { value: null },
    discord_logout: { value: { success: true } },
    install_start: { value: { started: true } },
    ...extra,
  };
}

// Opens a page, runs the body and always closes it; the page must not have thrown meanwhile.
export async function withPage(options, body) {
  const ui = await openPage(options);
  try {
    await body(ui);
    assert.deepEqual(ui.errors, [], 'the page threw');
  } finally {
    await ui.close();
  }
}

// Polls `read` until it gives `expected` or the time is up, then compares once more for the report.
export async function eventually(read, expected, message, timeout = 3000) {
  const deadline = Date.now() + timeout;
  let actual = await read();
  while (!isDeepStrictEqual(actual, expected) && Date.now() < deadline) {
    await sleep(25);
    actual = await read();
  }
  assert.deepEqual(actual, expected, message);
}

export const count = async (ui, command) => (await ui.commands()).filter((c) => c === command).length;

export const waitForCall = (ui, command, times = 1) =>
  ui.page.waitForFunction(([c, n]) => window.__stub.calls.filter((x) => x.command === c).length >= n, [command, times], { timeout: 5000 });

// The start-up has asked everything the Play button depends on; a short pause lets the answers land.
export async function startupSettled(ui) {
  for (const command of ['settings_load', 'api_serverinfo', 'api_status', 'files_update_check', 'game_is_running']) {
    await waitForCall(ui, command);
  }
  await sleep(150);
}

export const playButton = (ui) => ui.page.$eval('#play-button', (b) => ({ label: b.textContent, disabled: b.disabled, title: b.title }));
export const strip = (ui) => ui.page.textContent('#warning-strip');
export const text = (ui, selector) => ui.page.textContent(selector);
export const visible = (ui, selector) => ui.page.$eval(selector, (node) => !node.classList.contains('hidden'));
