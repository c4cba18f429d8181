// The bridge between the page and the launcher: every native command becomes a method of
// window.electronAPI returning a promise, every native event an on… subscription.
(() => {
  'use strict';

  // WebKit (the Linux window) gives the page a message handler; WebView2 (Windows) gives it
  // window.chrome.webview. Both carry the same JSON texts.
  const webkitChannel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvik;
  const webview = !webkitChannel && window.chrome && window.chrome.webview;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function post(message) {
    const text = JSON.stringify(message);
    if (webkitChannel) webkitChannel.postMessage(text);
    else if (webview) webview.postMessage(text);
    else throw new Error('launcher bridge unavailable');
  }

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ kind: 'invoke', id, command, args });
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }

  // Listeners are kept per event name so that one flow can drop a whole channel before it
  // subscribes again. Each callback receives the event's payload.
  function on(event, callback) {
    if (typeof callback !== 'function') return () => {};
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(callback);
    };
  }

  function off(event) {
    listeners.delete(event);
  }

  // The native side settles calls and delivers events through this object.
  const native = Object.freeze({
    settle(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of [...set]) {
        try {
          callback(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
    // One message of the launcher: {kind: 'settle', id, ok, value} or {kind: 'event', event, payload}.
    receive(message) {
      if (!message || typeof message !== 'object') return;
      if (message.kind === 'settle') native.settle(message.id, message.ok === true, message.value);
      else if (message.kind === 'event' && typeof message.event === 'string') native.emit(message.event, message.payload);
    },
  });
  Object.defineProperty(window, '__morvikNative', { value: native, writable: false, configurable: false });
  if (webview) webview.addEventListener('message', (event) => native.receive(event.data));

  const options = (value) => (value && typeof value === 'object' ? value : {});
  const windowOp = (op) => () => post({ kind: 'window', op });

  window.electronAPI = Object.freeze({
    minimize: windowOp('minimize'),
    maximize: windowOp('toggle-maximize'),
    close: windowOp('close'),

    loadSettings: () => invoke('settings_load'),
    saveSettings: (data) => invoke('settings_save', { data }),
    openFolder: (title) => invoke('dialog_open_folder', { title: title ?? null }),
    detectSkyrimPath: () => invoke('game_detect_path'),
    checkSkyrimPath: (dir) => invoke('game_check_path', { dir }),
    graphicsLoad: () => invoke('graphics_load'),
    graphicsSave: (g) => invoke('graphics_save', { g }),
    graphicsSaveFov: (v) => invoke('graphics_save_fov', { v: Number(v) }),
    hotkeysLoad: () => invoke('hotkeys_load'),
    hotkeysSave: (h) => invoke('hotkeys_save', { h }),
    gameHotkeysLoad: () => invoke('game_hotkeys_load'),
    gameHotkeysSave: (keys) => invoke('game_hotkeys_save', { keys }),
    fetchStatus: () => invoke('api_status'),
    fetchNews: () => invoke('api_news'),
    fetchServerInfo: () => invoke('api_serverinfo'),
    fetchModlist: () => invoke('api_modlist'),
    discordLogin: () => invoke('discord_login'),
    discordLogout: () => invoke('discord_logout'),
    checkUpdate: () => invoke('app_check_update'),
    installUpdate: () => invoke('app_install_update'),
    onUpdateProgress: (callback) => on('update:progress', callback),
    openExternal: (url) => invoke('open_external', { url }),
    launchSkse: () => invoke('launch_skse'),
    cancelLaunchQueue: () => invoke('cancel_launch_queue'),
    onLaunchQueue: (callback) => on('launch:queue', callback),
    filesUpdateCheck: () => invoke('files_update_check'),
    gameIsRunning: () => invoke('game_is_running'),
    startInstall: (mode, opts) => invoke('install_start', { mode, opts: options(opts) }),
    cancelInstall: () => invoke('install_cancel'),
    installMo2Only: (opts) => invoke('install_mo2_only', { opts: options(opts) }),
    installSkse: (opts) => invoke('install_skse', { opts: options(opts) }),
    installMasters: (opts) => invoke('install_masters', { opts: options(opts) }),
    onInstallProgress: (callback) => on('install:progress', callback),
    onInstallComplete: (callback) => on('install:complete', callback),
    nexusGetUser: () => invoke('nexus_get_user'),
    nexusLogout: () => invoke('nexus_logout'),
    nexusLogin: () => invoke('nexus_login'),
    isolatedStatus: () => invoke('game_isolated_status'),
    installStatus: () => invoke('install_status'),
    createIsolated: (baseDir, opts) => invoke('game_create_isolated', { baseDir: baseDir ? baseDir : null, opts: options(opts) }),
    onIsolatedProgress: (callback) => on('isolated:progress', callback),
    removeIsolatedListeners: () => off('isolated:progress'),
    mo2Status: () => invoke('mo2_status'),
    mo2Open: () => invoke('mo2_open'),
    openFolderOf: (kind) => invoke('folder_open', { kind }),
    off,
  });

  // Tell the launcher once the page has painted for the first time (not waiting for web fonts or
  // the background video, which may never arrive offline).
  document.addEventListener('DOMContentLoaded', () => {
    requestAnimationFrame(() => requestAnimationFrame(() => post({ kind: 'shown' })));
  });

  // The page draws its own title bar: pressing on an element marked data-drag-region moves the
  // window, a double click toggles maximize. Controls inside the bar keep their clicks.
  // The window has no frame of its own either: pressing within a few pixels of its edge resizes it
  // (the launcher ignores that while the window is maximized).
  const interactive = 'button, a, input, select, textarea, [data-no-drag]';
  const edgeZone = 5;
  function edgeAt(x, y) {
    const vertical = y < edgeZone ? 'n' : y >= window.innerHeight - edgeZone ? 's' : '';
    const horizontal = x < edgeZone ? 'w' : x >= window.innerWidth - edgeZone ? 'e' : '';
    return vertical + horizontal;
  }
  const edgeCursors = { n: 'ns-resize', s: 'ns-resize', e: 'ew-resize', w: 'ew-resize', ne: 'nesw-resize', sw: 'nesw-resize', nw: 'nwse-resize', se: 'nwse-resize' };
  let cursorSet = false;
  let swallowClick = false;  // the press that began a resize is not also a click on what lies there
  document.addEventListener('mousemove', (event) => {
    const edge = edgeAt(event.clientX, event.clientY);
    if (!edge && !cursorSet) return;
    document.documentElement.style.cursor = edge ? edgeCursors[edge] : '';
    cursorSet = Boolean(edge);
  });
  document.addEventListener('click', (event) => {
    if (!swallowClick) return;
    swallowClick = false;
    event.preventDefault();
    event.stopPropagation();
  }, true);
  // Seen before any control under the pointer (capture), so an edge press reaches nothing else.
  document.addEventListener('mousedown', (event) => {
    swallowClick = false;
    if (event.button !== 0) return;
    const edge = edgeAt(event.clientX, event.clientY);
    if (!edge) return;
    event.preventDefault();
    event.stopPropagation();
    swallowClick = true;
    post({ kind: 'window', op: 'resize', edge });
  }, true);
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || swallowClick || !event.target.closest) return;
    if (!event.target.closest('[data-drag-region]') || event.target.closest(interactive)) return;
    if (event.detail === 2) post({ kind: 'window', op: 'toggle-maximize' });
    else post({ kind: 'window', op: 'drag' });
  });
})();
