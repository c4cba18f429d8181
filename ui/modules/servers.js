// Server status, the server picker and the server's own information, which also carries the
// Discord account's access to it.

import { state, changed } from './state.js';
import { el, make } from './dom.js';
import { command } from './command.js';
import { playersText, pickerLoadText } from './texts.js';

// Another server means asking everything about it again, across the page: the page hands in the
// whole switch when it starts.
let switchWanted = () => {};
export function onServerChoice(switchServer) {
  switchWanted = switchServer;
}

export function applySettings(settings) {
  if (!settings || typeof settings !== 'object') return;
  state.settings = settings;
  const servers = Array.isArray(settings.servers) ? settings.servers.filter((entry) => entry && typeof entry === 'object') : [];
  const previous = new Map(state.pickerServers.map((server) => [server.id, server]));
  state.pickerServers = servers.map((server) => {
    const known = previous.get(server.id);
    // The status poll is fresher than the cached list for the selected server.
    return known && known.statusSeen ? { ...server, up: known.up, online: known.online, queued: known.queued, statusSeen: true } : { ...server };
  });
  state.pickerActiveId = typeof settings.activeServerId === 'string' ? settings.activeServerId : '';
  renderServer();
}

function activeServer() {
  return state.pickerServers.find((server) => server.id === state.pickerActiveId) || null;
}

function renderServer() {
  const usePicker = state.pickerServers.length > 0;
  el.serverName.classList.toggle('hidden', usePicker);
  el.picker.classList.toggle('hidden', !usePicker);
  el.serverName.textContent = state.serverName || '—';
  el.serverName.title = state.serverName || '';
  if (!usePicker) return;
  const active = activeServer();
  el.pickerName.textContent = active ? String(active.name ?? active.id ?? '') : '—';
  el.pickerButton.classList.toggle('online', !!(active && active.up));
  el.pickerButton.classList.toggle('offline', !!active && !active.up);
  if (!el.pickerList.classList.contains('hidden')) renderPickerList();
}

function renderPickerList() {
  el.pickerList.replaceChildren(...state.pickerServers.map((server) => {
    const entry = make('li', 'picker-entry');
    entry.setAttribute('role', 'option');
    entry.dataset.serverId = String(server.id ?? '');
    entry.classList.toggle('online', !!server.up);
    entry.classList.toggle('offline', !server.up);
    entry.classList.toggle('active', server.id === state.pickerActiveId);
    entry.append(make('span', 'dot'), make('span', 'picker-entry-name', String(server.name ?? server.id ?? '')));
    if (server.staffOnly) entry.append(make('span', 'picker-tag', 'ADMINISTRACJA'));
    entry.append(make('span', 'picker-load', pickerLoadText(server)));
    entry.addEventListener('click', (event) => {
      event.stopPropagation();
      closePicker();
      switchWanted(server.id);
    });
    return entry;
  }));
}

export function openPicker() {
  renderPickerList();
  el.pickerList.classList.remove('hidden');
  el.pickerButton.setAttribute('aria-expanded', 'true');
}

export function closePicker() {
  el.pickerList.classList.add('hidden');
  el.pickerButton.setAttribute('aria-expanded', 'false');
}

// The picker's side of a switch, up to the saved choice; null when the server stays the same.
export function chooseServer(id) {
  if (typeof id !== 'string' || id === state.pickerActiveId) return null;
  state.pickerActiveId = id;
  // Answers still on their way belong to the old server.
  state.serverInfoRequest += 1;
  if (state.settings) state.settings.activeServerId = id;
  setLockedBadge(false);
  renderServer();
  renderStatusChecking();
  return command('saveSettings', { activeServerId: id });
}

function renderStatusChecking() {
  el.statusBadge.classList.remove('online', 'offline');
  el.statusBadge.classList.add('checking');
  el.statusLabel.textContent = 'SPRAWDZANIE';
  el.playersBadge.classList.add('hidden');
}

// True when the backend answers again after it could not be reached.
export async function updateStatus() {
  const serverId = state.pickerActiveId;
  // A lost answer is not "ok", so it counts as an unreachable backend.
  const answer = await command('fetchStatus');
  if (serverId !== state.pickerActiveId) return false;
  const reachable = !!(answer && typeof answer === 'object' && answer.ok);
  const online = reachable && answer.status === 'online';
  const players = reachable && answer.players != null ? answer.players : null;
  const queued = reachable ? answer.queued : undefined;

  const server = activeServer();
  if (server) {
    server.up = online;
    server.online = players;
    server.queued = queued;
    server.statusSeen = true;
    renderServer();
  }

  el.statusBadge.classList.remove('checking', 'online', 'offline');
  el.statusBadge.classList.add(online ? 'online' : 'offline');
  el.statusLabel.textContent = online ? 'DOSTĘPNY' : 'NIEDOSTĘPNY';
  const playersLine = online ? playersText(players, queued) : null;
  el.playersBadge.textContent = playersLine || '';
  el.playersBadge.classList.toggle('hidden', !playersLine);

  const wasOnline = state.serverOnline;
  state.serverOnline = online;
  if (wasOnline !== online) changed('serverOnline');

  const wasReachable = state.backendReachable;
  state.backendReachable = reachable;
  return reachable && wasReachable === false;
}

function setLockedBadge(locked) {
  el.lockedBadge.classList.toggle('hidden', !locked);
}

// The server's part of its information; the account's part is the Discord area's.
export function showServerInfo(info) {
  if (info.error) return;
  if (typeof info.name === 'string' && info.name) state.serverName = info.name;
  setLockedBadge(!!info.locked);
  renderServer();
}
