// Loads the launcher page from ui/ in headless Chromium with the real bridge.js, behind a scripted
// transport: each command answers from a table the test gives (or rejects like the shell does for
// a command it does not know), and the test can emit events as the launcher would.

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

const uiRoot = fileURLToPath(new URL('../../ui/', import.meta.url));
const types = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript', '.json': 'application/json',
  '.png': 'image/png', '.gif': 'image/gif', '.mp4': 'video/mp4',
};

// Serves ui/ on a loopback port, as the launcher's own scheme serves the packed copy.
async function serveUi() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = await readFile(join(uiRoot, path === '/' ? 'index.html' : path));
      res.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic'];

// Installed in the page before any of its scripts: stands where WebKit's script message handler is
// (the Linux window) or, with kind 'webview2', where WebView2's window.chrome.webview is (Windows).
function installTransport([answers, kind]) {
  const stub = { calls: [], windowOps: [], answers, pending: [] };
  window.__stub = stub;
  const reply = (message) => {
    const answer = stub.answers[message.command];
    if (answer === undefined) return [false, `command ${message.command} not found`];
    const chosen = Array.isArray(answer.sequence) ? (answer.sequence.shift() ?? answer.then) : answer;
    if (chosen && chosen.hold) return null;  // the test settles it later
    return chosen && 'reject' in chosen ? [false, chosen.reject] : [true, chosen ? chosen.value : null];
  };
  const deliver = kind === 'webview2'
    ? (message) => webviewListeners.forEach((listener) => listener({ data: message }))
    : (message) => window.__morvikNative.receive(message);
  const webviewListeners = [];
  stub.deliver = deliver;
  const postMessage = (text) => {
    if (typeof text !== 'string') throw new Error('the bridge sends text only');
    const message = JSON.parse(text);
    if (message.kind === 'window') { stub.windowOps.push(message.edge ? `${message.op}:${message.edge}` : message.op); return; }
    if (message.kind !== 'invoke') return;
    stub.calls.push({ command: message.command, args: message.args, at: Date.now() });
    const result = reply(message);
    if (result === null) { stub.pending.push(message); return; }
    setTimeout(() => deliver({ kind: 'settle', id: message.id, ok: result[0], value: result[1] }), 0);
  };
  if (kind === 'webview2') {
    window.chrome = { webview: { postMessage, addEventListener(type, listener) { if (type === 'message') webviewListeners.push(listener); } } };
  } else {
    window.webkit = { messageHandlers: { morvik: { postMessage } } };
  }
  stub.settleHeld = (command, ok, value) => {
    const index = stub.pending.findIndex((m) => m.command === command);
    if (index < 0) return false;
    const [message] = stub.pending.splice(index, 1);
    deliver({ kind: 'settle', id: message.id, ok, value });
    return true;
  };
}

// One browser per test file; every page gets a context of its own (own clock, own storage), so
// tests stay independent while paying for the browser start once.
let browserStarted = null;
function sharedBrowser() {
  browserStarted ??= chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: chromiumArgs });
  return browserStarted;
}
after(async () => {
  if (browserStarted) await (await browserStarted).close();
});

export async function openPage({ answers = {}, fakeClock = false, transport = 'webkit' } = {}) {
  const server = await serveUi();
  const browser = await sharedBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  // No remote fonts here: the page must fall back to local ones without waiting.
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  if (fakeClock) await page.clock.install();
  await page.addInitScript(installTransport, [answers, transport]);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  return {
    page,
    errors,
    calls: () => page.evaluate(() => window.__stub.calls.map(({ command, args }) => ({ command, args }))),
    commands: async () => (await page.evaluate(() => window.__stub.calls.map((c) => c.command))),
    windowOps: () => page.evaluate(() => window.__stub.windowOps),
    answer: (command, answer) => page.evaluate(([c, a]) => { window.__stub.answers[c] = a; }, [command, answer]),
    settleHeld: (command, ok, value) => page.evaluate(([c, o, v]) => window.__stub.settleHeld(c, o, v), [command, ok, value]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__stub.deliver({ kind: 'event', event: e, payload: p }), [event, payload]),
    async close() {
      await context.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
