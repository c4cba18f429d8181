import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

test('the page starts by loading the settings and drives the window from its title bar', async () => {
  const ui = await openPage({ answers: { settings_load: { value: { servers: [], skyrimPath: '' } } } });
  try {
    await ui.page.waitForFunction(() => window.__stub.calls.length > 0);
    assert.equal((await ui.commands())[0], 'settings_load');
    await ui.page.click('#win-min');
    await ui.page.click('#win-close');
    assert.deepEqual(await ui.windowOps(), ['minimize', 'close']);
    assert.deepEqual(ui.errors, []);
  } finally {
    await ui.close();
  }
});

test('under WebView2 the bridge talks through window.chrome.webview: calls settle and events arrive', async () => {
  const ui = await openPage({
    transport: 'webview2',
    answers: { settings_load: { value: { servers: [], skyrimPath: '' } }, mo2_status: { value: { installed: true } } },
  });
  try {
    await ui.page.waitForFunction(() => window.__stub.calls.length > 0);
    assert.equal((await ui.commands())[0], 'settings_load');
    const answered = await ui.page.evaluate(() => window.electronAPI.mo2Status());
    assert.deepEqual(answered, { installed: true });
    const rejected = await ui.page.evaluate(() => window.electronAPI.mo2Open().catch((e) => `rejected: ${e}`));
    assert.equal(rejected, 'rejected: command mo2_open not found');
    const seen = await ui.page.evaluate(() => new Promise((resolve) => {
      window.electronAPI.onInstallProgress(resolve);
      window.__stub.deliver({ kind: 'event', event: 'install:progress', payload: { phase: 'mods', index: 2 } });
    }));
    assert.deepEqual(seen, { phase: 'mods', index: 2 });
    assert.deepEqual(ui.errors, []);
  } finally {
    await ui.close();
  }
});

test('pressing at the frameless window\'s edges asks the launcher to resize from that edge', async () => {
  const ui = await openPage({ answers: { settings_load: { value: { servers: [], skyrimPath: '' } } } });
  try {
    await ui.page.waitForFunction(() => window.__stub.calls.length > 0);
    const cases = [[1, 1, 'nw'], [640, 1, 'n'], [1278, 1, 'ne'], [1, 360, 'w'], [1278, 360, 'e'], [1, 718, 'sw'],
      [640, 718, 's'], [1278, 718, 'se']];
    for (const [x, y] of cases) {
      await ui.page.mouse.move(x, y);
      await ui.page.mouse.down();
      await ui.page.mouse.up();
    }
    assert.deepEqual(await ui.windowOps(), cases.map(([, , edge]) => `resize:${edge}`));
    // Away from the edges a press is the page's own.
    await ui.page.mouse.click(640, 400);
    assert.equal((await ui.windowOps()).length, cases.length);
    assert.deepEqual(ui.errors, []);
  } finally {
    await ui.close();
  }
});
