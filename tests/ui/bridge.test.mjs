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
