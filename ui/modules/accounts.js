// The two account slots of the top bar: Discord, which decides access to the server, and Nexus
// Mods, which decides how mods are downloaded.

import { state, changed } from './state.js';
import { el, make, setWarning, currentWarning } from './dom.js';
import { api, command, failed } from './command.js';
import { TEXT } from './texts.js';
import { deriveDiscordState } from './derive.js';

// What the Play button and the strip follow of the Discord session.
const SESSION_FIELDS = ['discordState', 'discordBusy', 'discordNotice'];

// A login goes on to ask the server about the new account, which is not this area's to do: the
// page hands in the whole login when it starts.
let loginWanted = () => {};
export function onDiscordLogin(login) {
  loginWanted = login;
}

export function renderDiscordSlot() {
  const slot = el.discordSlot;
  const user = state.discordUser;
  if (user && state.discordState === 'allowed') {
    const avatar = typeof user.avatar === 'string' && /^(https?:|data:|asset:)/i.test(user.avatar) ? user.avatar : '';
    const picture = avatar ? Object.assign(make('img', 'account-avatar'), { src: avatar, alt: '' }) : make('span', 'account-placeholder', '✦');
    const name = make('span', 'account-name', `Discord: ${user.tag || user.username || ''}`);
    name.title = name.textContent;
    const logout = make('button', 'account-logout', '✕');
    logout.type = 'button';
    logout.title = 'Wyloguj';
    logout.id = 'discord-logout';
    logout.addEventListener('click', () => logoutDiscord(''));
    slot.replaceChildren(picture, name, logout);
    return;
  }
  const button = make('button', 'account-button');
  button.type = 'button';
  button.id = 'discord-login';
  button.disabled = state.discordBusy || state.discordState === 'checking';
  if (state.discordBusy) button.textContent = 'Oczekiwanie na Discord…';
  else if (state.discordState === 'checking') button.textContent = 'Sprawdzanie Discorda…';
  else if (user) button.textContent = 'Zmień konto Discord';
  else button.textContent = 'Zaloguj przez Discord';
  if (state.discordNotice) button.title = state.discordNotice;
  button.addEventListener('click', () => loginWanted());
  slot.replaceChildren(button);
}

// Discord's own part of a login; true when it gave an account, whose access is still to be asked.
export async function signInDiscord() {
  if (state.discordBusy) return false;
  const previousUser = state.discordUser;
  const previousState = state.discordState;
  state.discordBusy = true;
  state.serverInfoRequest += 1;
  state.discordNotice = '';
  if (!state.playBusy) setWarning('');
  renderDiscordSlot();
  changed(...SESSION_FIELDS);

  const result = await command('discordLogin');
  state.discordBusy = false;

  if (result && result.success && result.user && typeof result.user === 'object') {
    state.discordUser = result.user;
    state.discordState = 'checking';
    renderDiscordSlot();
    changed(...SESSION_FIELDS);
    return true;
  }
  state.discordUser = previousUser;
  state.discordState = previousState;
  state.discordNotice = `Logowanie Discord nie powiodło się: ${(result && result.error) || 'Spróbuj ponownie.'}`;
  renderDiscordSlot();
  if (!state.playBusy) setWarning(state.discordNotice);
  changed(...SESSION_FIELDS);
  return false;
}

async function logoutDiscord(notice) {
  state.discordUser = null;
  state.discordState = 'signedOut';
  state.discordNotice = notice || '';
  state.discordBusy = true;
  state.serverInfoRequest += 1;
  renderDiscordSlot();
  // A refusal and a lost answer leave the same doubt about the stored session: one notice for both.
  try {
    const result = await api.discordLogout();
    if (result && typeof result === 'object' && result.success === false) throw new Error('logout refused');
  } catch {
    state.discordNotice = TEXT.logoutFailed;
  }
  state.discordBusy = false;
  renderDiscordSlot();
  changed(...SESSION_FIELDS);
}

// What the server's answer says about the account; a session the server no longer knows is ended.
export async function applyDiscordAccess(info) {
  const next = deriveDiscordState(state.discordUser, info);
  if (state.discordUser && next === 'signedOut') {
    await logoutDiscord(TEXT.sessionExpired);
    return;
  }
  state.discordState = next;
  renderDiscordSlot();
  changed(...SESSION_FIELDS);
}

export function renderNexusSlot() {
  const slot = el.nexusSlot;
  const user = state.nexusUser;
  if (user) {
    const children = [];
    if (typeof user.profileUrl === 'string' && /^(https?:|data:)/i.test(user.profileUrl)) {
      children.push(Object.assign(make('img', 'account-avatar'), { src: user.profileUrl, alt: '' }));
    }
    const name = make('span', 'account-name', `Nexus: ${user.name ?? ''}${user.isPremium ? ' ★' : ''}`);
    name.title = user.isPremium
      ? 'Nexus Premium — automatyczne pobieranie modów jest włączone'
      : 'Darmowe konto Nexus — pobieranie otwiera się w przeglądarce';
    const logout = make('button', 'account-logout', '✕');
    logout.type = 'button';
    logout.id = 'nexus-logout';
    logout.title = 'Wyloguj z Nexus';
    logout.addEventListener('click', () => logoutNexus());
    children.push(name, logout);
    slot.replaceChildren(...children);
  } else {
    const button = make('button', 'account-button');
    button.type = 'button';
    button.id = 'nexus-login';
    if (state.nexusBusy) {
      button.disabled = true;
      button.textContent = 'Oczekiwanie na Nexus…';
      button.title = 'Kliknij Authorise na otwartej stronie Nexus.';
    } else {
      button.textContent = 'Zaloguj do Nexus';
    }
    button.addEventListener('click', () => loginNexus());
    slot.replaceChildren(button);
  }
  el.premiumNotice.classList.toggle('hidden', !!(user && user.isPremium));
}

export async function loadNexusUser() {
  const user = await command('nexusGetUser');
  // Keep whatever the slot showed: a failed look-up says nothing about the account.
  if (!failed(user)) state.nexusUser = user && typeof user === 'object' ? user : null;
  renderNexusSlot();
}

async function loginNexus() {
  if (state.nexusBusy) return;
  state.nexusBusy = true;
  if (currentWarning().startsWith('Logowanie Nexus nie powiodło się:')) setWarning('');
  renderNexusSlot();
  const result = await command('nexusLogin');
  state.nexusBusy = false;
  if (result && result.success && result.user) {
    state.nexusUser = result.user;
  } else {
    setWarning(`Logowanie Nexus nie powiodło się: ${(result && result.error) || 'Spróbuj ponownie.'}`);
  }
  renderNexusSlot();
}

async function logoutNexus() {
  const result = await command('nexusLogout');
  if (failed(result)) setWarning(result.error);
  else state.nexusUser = null;
  renderNexusSlot();
}
