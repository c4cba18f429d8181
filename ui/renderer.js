// The main window: top bar, server status, news, mod list and the one-click Play flow.
// Everything native goes through window.electronAPI; the page never talks to the bridge itself.
(() => {
  'use strict';

  const api = window.electronAPI;

  // The web fonts' style sheet arrives print-only so that it can never hold up the first paint
  // (offline it never arrives at all); once it has loaded it applies to the screen.
  const webFonts = document.getElementById('web-fonts');
  if (webFonts) {
    if (webFonts.sheet) webFonts.media = 'all';
    else webFonts.addEventListener('load', () => { webFonts.media = 'all'; });
  }

  const LAUNCH_WATCH_TIMEOUT_MS = 30000;
  const LAUNCH_WATCH_POLL_MS = 2000;
  const AUTO_UPDATE_RETRY_DELAY_MS = 60000;
  const INSTALL_LOG_MAX_LINES = 300;
  const STATUS_POLL_MS = 10000;
  const SERVER_INFO_POLL_MS = 20000;
  const LAUNCHER_CHECK_MS = 30000;
  const PLAY_STATE_MS = 30000;
  const GAME_POLL_MS = 10000;

  const NEXUS_SITE = 'https://www.nexusmods.com';
  const NEXUS_PREMIUM_URL = 'https://www.nexusmods.com/premium';

  const TEXT = Object.freeze({
    sessionExpired: 'Sesja Discord wygasła. Zaloguj się ponownie.',
    accessLocked: 'Serwer jest zablokowany dla tego konta Discord.',
    accessDenied: 'To konto Discord nie ma dostępu do serwera.',
    accessUnavailable: 'Nie można potwierdzić dostępu przez Discord. Spróbuj ponownie za chwilę.',
    accessChecking: 'Trwa sprawdzanie połączenia z Discordem.',
    loginHint: 'Najpierw zaloguj się przez Discord przyciskiem na górnym pasku.',
    logoutFailed: 'Nie udało się wyczyścić sesji Discord. Zaloguj się ponownie.',
    noSkyrim: 'Nie udało się wykryć Skyrima — wskaż folder ręcznie w ustawieniach.',
    repairRunning: 'Trwa naprawa. Poczekaj na jej zakończenie.',
    installBusy: 'Instalacja już trwa — poczekaj na jej zakończenie.',
    installFailed: 'Instalacja nie powiodła się.',
    updateFailed: 'Aktualizacja nie powiodła się.',
    autoUpdateFailed: 'Aktualizacja nie powiodła się. Naciśnij AKTUALIZUJ, aby ponowić próbę.',
    serverOffline: 'Serwer jest niedostępny.',
    cancelFailed: 'Nie udało się anulować oczekiwania. Spróbuj ponownie.',
    launchTimeout: 'Skyrim się nie uruchomił. Sprawdź błąd w MO2 i ponownie naciśnij GRAJ.',
    launchFailed: 'Nie udało się uruchomić gry.',
    updateNotice: '⬆ DOSTĘPNA AKTUALIZACJA',
  });

  // Page state: one object so that tests and the settings dialog see the same truth.
  const state = {
    gameRunning: false,
    playBusy: false,
    launchQueueWaiting: false,
    launchQueueCancelling: false,
    isoReady: true,
    updateAvailable: false,
    launcherUpdateReady: false,
    launcherUpdateChecked: false,
    serverOnline: true,
    launchStartedAt: 0,
    autoUpdateRetryAt: new Map(),
    discordUser: null,
    discordState: 'signedOut',
    discordBusy: false,
    discordNotice: '',
    serverInfoRequest: 0,
    nexusUser: null,
    pickerServers: [],
    pickerActiveId: '',
    installCompleteHandler: null,
    installProgressMirror: null,

    // Beyond the table above: what the page needs to remember between answers.
    settings: null,
    community: {},
    serverName: '',
    serverVersion: '',
    autoUpdateAvailable: false,
    clientShowsUpdate: false,
    launcherUpdating: false,
    launcherLatest: '',
    launcherCurrent: '',
    backendReachable: null,
    lastAccessWarning: '',
    nexusBusy: false,
    repairRunning: false,
    installLog: [],
    installLiveLine: '',
  };

  // ---------------------------------------------------------------------------------------------
  // Pure decisions

  function displayName(text) {
    return typeof text === 'string' ? text.replace(/harvenal/gi, 'Morvik Kveld') : text;
  }

  function clientVersionLabel(version) {
    const text = version == null ? '' : String(version);
    const match = /^0\.10\.0-(v5\.\d+)(?:-(steam17104)(?:[.-][a-z0-9]+)*)?$/.exec(text);
    if (match) return match[2] ? `${match[1]} · 1.7.104` : match[1];
    return text.startsWith('v') ? text : `v${text}`;
  }

  function deriveDiscordState(user, info) {
    const answer = info && typeof info === 'object' ? info : {};
    if (!user || answer.sessionValid === false) return 'signedOut';
    if (answer.sessionValid !== true || answer.error || answer.accessReason === 'discordUnavailable') return 'unavailable';
    if (answer.allowed === true) return 'allowed';
    if (answer.allowed !== false) return 'unavailable';
    return answer.locked ? 'locked' : 'denied';
  }

  function accessWarning(discordState, notice) {
    switch (discordState) {
      case 'locked': return TEXT.accessLocked;
      case 'denied': return TEXT.accessDenied;
      case 'unavailable': return TEXT.accessUnavailable;
      case 'checking': return TEXT.accessChecking;
      default: return notice || '';
    }
  }

  function isLaunchWatched(s) {
    return s.launchStartedAt > 0;
  }

  // Null means "leave the button alone": a running sequence owns it.
  function playButtonState(s) {
    if (s.gameRunning) return { enabled: false, label: '⏳ GRA JEST URUCHOMIONA', title: 'Skyrim jest obecnie uruchomiony.', lock: false };
    if (isLaunchWatched(s)) return { enabled: false, label: '► URUCHAMIANIE GRY…', title: 'Skyrim się uruchamia. MO2 może potrzebować chwili.', lock: false };
    if (s.playBusy) return null;
    if (s.launcherUpdateReady) return { enabled: true, label: '⤓ AKTUALIZUJ LAUNCHER', title: 'Instaluje aktualizację launchera i uruchamia go ponownie.', lock: false };
    if (!s.isoReady) return { enabled: true, label: '⚙ ZAINSTALUJ', title: 'Automatycznie instaluje Morvik, a następnie uruchamia grę.', lock: false };
    if (s.updateAvailable) return { enabled: true, label: '⤓ AKTUALIZUJ', title: 'Dostępna jest aktualizacja plików klienta.', lock: false };
    if (!s.serverOnline) return { enabled: false, label: 'NIEDOSTĘPNY', title: 'Wybrany serwer jest niedostępny.', lock: false };
    return { enabled: true, label: '► GRAJ', title: '', lock: true };
  }

  function updatePillVisible(s) {
    return (s.launcherUpdateReady || (s.updateAvailable && s.isoReady)) && !s.gameRunning && !isLaunchWatched(s);
  }

  // A version may be tried again only once its retry time has passed; a version never tried is free.
  function autoUpdateRetryAllowed(retryAt, version, now) {
    if (!retryAt.has(version)) return true;
    return retryAt.get(version) <= now;
  }

  // Every attempt first closes the door for good; only the first deferral of a version reopens it,
  // so a player who keeps MO2 open is not pestered every minute.
  function markAutoUpdateAttempt(retryAt, version) {
    const firstTry = !retryAt.has(version);
    retryAt.set(version, Infinity);
    return firstTry;
  }

  function autoUpdateRetryAfter(retryAt, version, firstTry, result, now) {
    if (firstTry && result && result.deferred) {
      retryAt.set(version, now + AUTO_UPDATE_RETRY_DELAY_MS);
      return true;
    }
    return false;
  }

  function shouldStartAutoUpdate(s, check, now) {
    if (!check || !check.autoUpdateAvailable) return false;
    const version = typeof check.serverVersion === 'string' ? check.serverVersion : '';
    if (!version) return false;
    if (!s.isoReady || !s.launcherUpdateChecked || s.launcherUpdateReady) return false;
    if (s.gameRunning || isLaunchWatched(s) || s.playBusy || s.repairRunning || s.installCompleteHandler) return false;
    return autoUpdateRetryAllowed(s.autoUpdateRetryAt, version, now);
  }

  function installProgressLabel(payload) {
    const message = payload && typeof payload.file === 'string' ? payload.file : '';
    if (message.startsWith('Oczekiwanie na pobrane pliki:')) return 'OCZEKIWANIE NA PLIKI…';
    if ((payload && payload.phase === 'download') || message.startsWith('Pobieranie ')) {
      const percent = /(\d+(?:[.,]\d+)?)\s*%/.exec(message);
      return percent ? `POBIERANIE ${percent[1]}%` : 'POBIERANIE…';
    }
    return 'INSTALOWANIE…';
  }

  function updateProgressText(payload) {
    const phase = payload && payload.phase;
    if (phase === 'download') {
      const total = Number(payload.total);
      const received = Number(payload.received);
      if (total > 0 && Number.isFinite(received)) {
        return `Pobieranie aktualizacji… ${Math.round((received / total) * 100)}%`;
      }
      return 'Pobieranie aktualizacji…';
    }
    if (phase === 'extract') return 'Rozpakowywanie aktualizacji…';
    if (phase === 'install') return 'Instalowanie — launcher uruchomi się ponownie…';
    return null;
  }

  function playersText(players, queued) {
    if (players == null) return null;
    const waiting = Number(queued) > 0 ? ` · ${queued} W KOLEJCE` : '';
    return `GRACZE: ${players}${waiting}`;
  }

  function pickerLoadText(server) {
    if (!server || !server.up) return 'niedostępny';
    const count = (value) => (value == null || value === '' ? '?' : String(value));
    return `${count(server.online)} / ${count(server.maxPlayers)}`;
  }

  function modLinkUrl(mod) {
    if (!mod) return '';
    if (mod.source === 'collection' && typeof mod.url === 'string' && mod.url) return mod.url;
    if (mod.source === 'nexus' && mod.nexusId != null && mod.nexusId !== '') {
      return `${NEXUS_SITE}/skyrimspecialedition/mods/${encodeURIComponent(String(mod.nexusId))}`;
    }
    return '';
  }

  function modCountText(items) {
    const enabled = items.filter((item) => item && item.enabled).length;
    return `Włączone: ${enabled} / ${items.length}`;
  }

  // The shell rejects commands that this build does not have yet with "command … not found";
  // the player should read that the feature is missing rather than a raw bridge message.
  function errorText(error) {
    const text = typeof error === 'string' ? error : error && error.message ? error.message : String(error ?? '');
    const missing = /^command (\S+) not found$/.exec(text);
    if (missing) return `Ta funkcja nie jest jeszcze dostępna w tej wersji launchera (${missing[1]}).`;
    return text || 'Nieznany błąd.';
  }

  // ---------------------------------------------------------------------------------------------
  // DOM helpers

  const $ = (id) => document.getElementById(id);
  const el = {};

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function setWarning(text) {
    const strip = el.warning;
    const value = text == null ? '' : String(text);
    strip.textContent = value;
    strip.title = value;
    strip.classList.toggle('empty', value === '');
  }

  function currentWarning() {
    return el.warning.textContent;
  }

  function setPlayButton(enabled, label, title) {
    el.play.disabled = !enabled;
    if (label != null) el.play.textContent = label;
    if (title != null) el.play.title = title;
  }

  function openExternal(url) {
    if (typeof url !== 'string' || !/^https?:\/\//i.test(url)) return;
    api.openExternal(url).catch(() => {});
  }

  function call(promiseFactory) {
    try {
      return Promise.resolve(promiseFactory());
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Play button and lock state

  function renderUpdatePill() {
    el.updatePill.classList.toggle('hidden', !updatePillVisible(state));
  }

  function evaluatePlayButton() {
    renderUpdatePill();
    const decision = playButtonState(state);
    if (!decision) return;
    setPlayButton(decision.enabled, decision.label, decision.title);
    if (decision.lock) applyLockState();
  }

  function applyLockState() {
    if (state.gameRunning || isLaunchWatched(state) || state.playBusy || !state.serverOnline) return;
    const warning = accessWarning(state.discordState, state.discordNotice);
    if (!state.launcherUpdateReady && state.isoReady && !state.updateAvailable) {
      el.play.disabled = state.discordState === 'denied' || state.discordState === 'locked' || state.discordBusy;
      el.play.title = warning;
    }
    const strip = currentWarning();
    if (warning) {
      if (!strip || strip === state.lastAccessWarning) setWarning(warning);
    } else if (state.lastAccessWarning && strip === state.lastAccessWarning) {
      setWarning('');
    }
    state.lastAccessWarning = warning;
  }

  // ---------------------------------------------------------------------------------------------
  // Settings and server picker

  function applySettings(settings) {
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
        chooseServer(server.id);
      });
      return entry;
    }));
  }

  function openPicker() {
    renderPickerList();
    el.pickerList.classList.remove('hidden');
    el.pickerButton.setAttribute('aria-expanded', 'true');
  }

  function closePicker() {
    el.pickerList.classList.add('hidden');
    el.pickerButton.setAttribute('aria-expanded', 'false');
  }

  function chooseServer(id) {
    if (typeof id !== 'string' || id === state.pickerActiveId) return;
    state.pickerActiveId = id;
    // Answers still on their way belong to the old server.
    state.serverInfoRequest += 1;
    if (state.settings) state.settings.activeServerId = id;
    setLockedBadge(false);
    renderServer();
    renderStatusChecking();
    call(() => api.saveSettings({ activeServerId: id }))
      .catch(() => {})
      .then(() => {
        refreshStatus();
        loadServerInfo();
        loadModlist();
        refreshPlayState({ force: true });
      });
  }

  // ---------------------------------------------------------------------------------------------
  // Server status

  function renderStatusChecking() {
    el.statusBadge.classList.remove('online', 'offline');
    el.statusBadge.classList.add('checking');
    el.statusLabel.textContent = 'SPRAWDZANIE';
    el.playersBadge.classList.add('hidden');
  }

  async function refreshStatus() {
    const serverId = state.pickerActiveId;
    let answer = null;
    try {
      answer = await api.fetchStatus();
    } catch {
      answer = null;
    }
    if (serverId !== state.pickerActiveId) return;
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
    if (wasOnline !== online) evaluatePlayButton();

    const wasReachable = state.backendReachable;
    state.backendReachable = reachable;
    if (reachable && wasReachable === false) {
      loadNews();
      loadModlist();
      loadServerInfo();
      refreshPlayState({ force: true });
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Server info and Discord

  function setLockedBadge(locked) {
    el.lockedBadge.classList.toggle('hidden', !locked);
  }

  async function loadServerInfo() {
    const request = ++state.serverInfoRequest;
    const serverId = state.pickerActiveId;
    let info;
    try {
      info = await api.fetchServerInfo();
    } catch (error) {
      info = { error: errorText(error) };
    }
    if (request !== state.serverInfoRequest || serverId !== state.pickerActiveId) return false;
    if (!info || typeof info !== 'object') info = { error: 'no answer' };

    if (!info.error) {
      if (typeof info.name === 'string' && info.name) state.serverName = info.name;
      setLockedBadge(!!info.locked);
      renderServer();
    }

    const next = deriveDiscordState(state.discordUser, info);
    if (state.discordUser && next === 'signedOut') {
      await logoutDiscord(TEXT.sessionExpired);
      return true;
    }
    state.discordState = next;
    renderDiscordSlot();
    applyLockState();
    return true;
  }

  function renderDiscordSlot() {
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
    button.addEventListener('click', () => loginDiscord());
    slot.replaceChildren(button);
  }

  async function loginDiscord() {
    if (state.discordBusy) return;
    const previousUser = state.discordUser;
    const previousState = state.discordState;
    state.discordBusy = true;
    state.serverInfoRequest += 1;
    state.discordNotice = '';
    if (!state.playBusy) setWarning('');
    renderDiscordSlot();
    applyLockState();

    let result;
    try {
      result = await api.discordLogin();
    } catch (error) {
      result = { success: false, error: errorText(error) };
    }
    state.discordBusy = false;

    if (result && result.success && result.user && typeof result.user === 'object') {
      state.discordUser = result.user;
      state.discordState = 'checking';
      renderDiscordSlot();
      applyLockState();
      await loadServerInfo();
      return;
    }
    state.discordUser = previousUser;
    state.discordState = previousState;
    state.discordNotice = `Logowanie Discord nie powiodło się: ${(result && result.error) || 'Spróbuj ponownie.'}`;
    renderDiscordSlot();
    if (!state.playBusy) setWarning(state.discordNotice);
    applyLockState();
  }

  async function logoutDiscord(notice) {
    state.discordUser = null;
    state.discordState = 'signedOut';
    state.discordNotice = notice || '';
    state.discordBusy = true;
    state.serverInfoRequest += 1;
    renderDiscordSlot();
    try {
      const result = await api.discordLogout();
      if (result && typeof result === 'object' && result.success === false) throw new Error('logout refused');
    } catch {
      state.discordNotice = TEXT.logoutFailed;
    }
    state.discordBusy = false;
    renderDiscordSlot();
    applyLockState();
  }

  // ---------------------------------------------------------------------------------------------
  // Nexus Mods

  function renderNexusSlot() {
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

  async function loadNexusUser() {
    try {
      const user = await api.nexusGetUser();
      state.nexusUser = user && typeof user === 'object' ? user : null;
    } catch {
      // Keep whatever the slot showed: a failed look-up says nothing about the account.
    }
    renderNexusSlot();
  }

  async function loginNexus() {
    if (state.nexusBusy) return;
    state.nexusBusy = true;
    if (currentWarning().startsWith('Logowanie Nexus nie powiodło się:')) setWarning('');
    renderNexusSlot();
    let result;
    try {
      result = await api.nexusLogin();
    } catch (error) {
      result = { success: false, error: errorText(error) };
    }
    state.nexusBusy = false;
    if (result && result.success && result.user) {
      state.nexusUser = result.user;
    } else {
      setWarning(`Logowanie Nexus nie powiodło się: ${(result && result.error) || 'Spróbuj ponownie.'}`);
    }
    renderNexusSlot();
  }

  async function logoutNexus() {
    try {
      await api.nexusLogout();
      state.nexusUser = null;
    } catch (error) {
      setWarning(errorText(error));
    }
    renderNexusSlot();
  }

  // ---------------------------------------------------------------------------------------------
  // News and mod list

  function errorCard(text, reload) {
    const card = make('div', 'info-card error');
    const retry = make('button', 'retry-button', 'Spróbuj ponownie');
    retry.type = 'button';
    retry.addEventListener('click', () => {
      retry.disabled = true;
      retry.textContent = 'Ponawianie…';
      reload();
    });
    card.append(make('p', null, text), retry);
    return card;
  }

  // News and mod list load the same way: only the newest request for a list may render, a failed
  // one becomes an error card with a retry, and only object items count.
  const listRequests = { news: 0, modlist: 0 };
  async function fetchLatestList(kind, fetcher) {
    const request = ++listRequests[kind];
    let answer;
    try {
      answer = await fetcher();
    } catch {
      answer = null;
    }
    if (request !== listRequests[kind]) return { stale: true };
    if (!answer || !answer.ok) return { failed: true };
    return { items: Array.isArray(answer.items) ? answer.items.filter((item) => item && typeof item === 'object') : [] };
  }

  async function loadNews() {
    const { stale, failed, items } = await fetchLatestList('news', () => api.fetchNews());
    if (stale) return;
    if (failed) {
      el.newsGrid.replaceChildren(errorCard('Nie udało się połączyć z serwerem — aktualności są niedostępne.', loadNews));
      return;
    }
    if (items.length === 0) {
      el.newsGrid.replaceChildren(make('div', 'info-card', 'Brak aktualności.'));
      return;
    }
    el.newsGrid.replaceChildren(...items.map((item) => {
      const card = make('article', 'news-card');
      if (typeof item.image === 'string' && item.image) {
        const image = make('img');
        image.src = item.image;
        image.alt = '';
        image.loading = 'lazy';
        image.addEventListener('error', () => image.remove());
        card.append(image);
      }
      const body = make('div', 'news-card-body');
      body.append(
        make('span', 'news-tag', typeof item.tag === 'string' && item.tag ? item.tag : 'AKTUALIZACJA'),
        make('h3', null, String(item.title ?? '')),
        make('p', null, String(item.body ?? '')),
      );
      card.append(body);
      return card;
    }));
  }

  async function loadModlist() {
    const { stale, failed, items } = await fetchLatestList('modlist', () => api.fetchModlist());
    if (stale) return;
    if (failed) {
      el.modCount.textContent = '—';
      el.modList.replaceChildren(errorCard('Nie udało się połączyć z serwerem — lista modów jest niedostępna.', loadModlist));
      return;
    }
    if (items.length === 0) {
      el.modCount.textContent = 'Brak modów';
      el.modList.replaceChildren(make('div', 'info-card', 'Nie opublikowano jeszcze modów.'));
      return;
    }
    el.modCount.textContent = modCountText(items);
    el.modList.replaceChildren(...items.map((mod) => {
      const row = make('div', 'mod-row');
      const name = displayName(String(mod.name ?? ''));
      const label = make('span', 'mod-name', name);
      label.title = name;
      row.append(make('span', `dot ${mod.enabled ? 'enabled' : 'disabled'}`), label);
      row.append(mod.required ? make('span', 'mod-badge required', 'WYM.') : make('span', 'mod-badge', 'OPCJ.'));
      if (mod.source === 'backend') {
        const auto = make('span', 'mod-badge auto', 'AUTO');
        auto.title = 'Instalowany automatycznie przez launcher';
        row.append(auto);
      }
      const url = modLinkUrl(mod);
      if (url) {
        const link = make('a', 'mod-link', 'Nexus');
        link.href = '#';
        link.title = 'Otwórz w Nexus Mods';
        link.addEventListener('click', (event) => {
          event.preventDefault();
          openExternal(url);
        });
        row.append(link);
      }
      if (mod.version != null && mod.version !== '') row.append(make('span', 'mod-version', `v${mod.version}`));
      return row;
    }));
  }

  // ---------------------------------------------------------------------------------------------
  // Launcher update

  function renderLauncherVersion() {
    const label = el.launcherVersion;
    label.classList.remove('updating');
    if (state.launcherUpdateReady) {
      label.textContent = TEXT.updateNotice;
      label.classList.add('update-available');
      label.title = `Dostępna jest wersja ${state.launcherLatest} — naciśnij GRAJ, aby zaktualizować`;
    } else {
      label.classList.remove('update-available');
      label.textContent = state.launcherCurrent ? `v${state.launcherCurrent}` : '—';
      label.title = '';
    }
  }

  async function checkLauncherUpdate() {
    if (state.launcherUpdating) return;
    let answer;
    try {
      answer = await api.checkUpdate();
    } catch {
      return;
    }
    if (state.launcherUpdating) return;
    state.launcherUpdateChecked = true;
    if (!answer || typeof answer !== 'object') return;
    state.launcherUpdateReady = !!answer.hasUpdate;
    state.launcherLatest = answer.latest != null ? String(answer.latest) : '';
    if (answer.current != null) state.launcherCurrent = String(answer.current);
    renderLauncherVersion();
    evaluatePlayButton();
  }

  async function installLauncherUpdate() {
    if (!state.launcherUpdateReady || state.launcherUpdating) return;
    state.launcherUpdating = true;
    state.playBusy = true;
    setPlayButton(false, '⤓ AKTUALIZOWANIE LAUNCHERA…');
    el.launcherVersion.classList.add('updating');
    el.launcherVersion.textContent = 'Pobieranie aktualizacji…';
    setWarning('');
    renderUpdatePill();
    let result;
    try {
      result = await api.installUpdate();
    } catch (error) {
      result = { ok: false, error: errorText(error) };
    }
    // On success the installer takes the launcher down and starts it again: nothing to undo.
    if (result && result.ok) return;
    state.launcherUpdating = false;
    state.playBusy = false;
    renderLauncherVersion();
    setWarning(`Aktualizacja nie powiodła się: ${(result && result.error) || 'Nieznany błąd.'}`);
    evaluatePlayButton();
  }

  function onUpdateProgress(payload) {
    if (!state.launcherUpdating) return;
    const text = updateProgressText(payload);
    if (text) el.launcherVersion.textContent = text;
  }

  // ---------------------------------------------------------------------------------------------
  // Play state and the automatic update

  function renderClientVersion() {
    const label = el.clientVersion;
    if (state.updateAvailable) {
      label.textContent = TEXT.updateNotice;
      label.classList.add('update-available');
      label.title = `Dostępna jest wersja ${state.serverVersion}`;
      state.clientShowsUpdate = true;
      return;
    }
    label.classList.remove('update-available');
    if (state.serverVersion) {
      label.textContent = clientVersionLabel(state.serverVersion);
      label.title = state.serverVersion;
    } else if (state.clientShowsUpdate) {
      label.textContent = '—';
      label.title = '';
    }
    state.clientShowsUpdate = false;
  }

  async function refreshCopyStatus() {
    try {
      const copy = await api.isolatedStatus();
      if (copy && typeof copy === 'object') state.isoReady = !copy.enabled || !!copy.ready;
    } catch {
      // The previous answer stays: a failed probe is no reason to offer an install.
    }
  }

  async function refreshPlayStateOnce() {
    await refreshCopyStatus();
    let check = null;
    try {
      check = await api.filesUpdateCheck();
    } catch {
      check = null;
    }
    if (check && typeof check === 'object') {
      state.updateAvailable = !!check.updateAvailable;
      state.autoUpdateAvailable = !!check.autoUpdateAvailable;
      state.serverVersion = typeof check.serverVersion === 'string' ? check.serverVersion : '';
      renderClientVersion();
    } else {
      check = null;
    }
    evaluatePlayButton();
    if (shouldStartAutoUpdate(state, check, Date.now())) runAutoUpdate(check.serverVersion);
  }

  // Never two at once: a forced refresh that arrives mid-run queues one more run, because the
  // answer in flight may predate the install or copy that asked for it.
  let playStateRun = null;
  let playStateAgain = false;
  function refreshPlayState(options) {
    const force = !!(options && options.force);
    if (playStateRun) {
      if (force) playStateAgain = true;
      return playStateRun;
    }
    playStateRun = (async () => {
      do {
        playStateAgain = false;
        await refreshPlayStateOnce();
      } while (playStateAgain);
    })().finally(() => {
      playStateRun = null;
    });
    return playStateRun;
  }

  async function runAutoUpdate(version) {
    const firstTry = markAutoUpdateAttempt(state.autoUpdateRetryAt, version);
    state.playBusy = true;
    setPlayButton(false, '⤓ AKTUALIZOWANIE…');
    setWarning(`Aktualizuję mody do wersji ${clientVersionLabel(version)}…`);
    let result;
    try {
      result = await runInstall('auto', { backgroundVersion: version }, mirrorInstallOntoPlay);
      if (autoUpdateRetryAfter(state.autoUpdateRetryAt, version, firstTry, result, Date.now())) {
        // The 30 s refresh would get there too; this keeps the retry close to its minute.
        setTimeout(() => refreshPlayState({ force: true }), AUTO_UPDATE_RETRY_DELAY_MS);
      }
      if (!result.success) setWarning(result.error || TEXT.autoUpdateFailed);
      else if (result.warning) setWarning(`⚠ ${result.warning}`);
      else setWarning('');
    } finally {
      state.playBusy = false;
      await refreshPlayState({ force: true });
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Install flow: one owner of the install events at a time

  function appendInstallLog(payload) {
    if (!payload || typeof payload.file !== 'string' || payload.file === '') return;
    state.installLiveLine = payload.file;
    state.installLog.push(payload.file);
    if (state.installLog.length > INSTALL_LOG_MAX_LINES) state.installLog.splice(0, state.installLog.length - INSTALL_LOG_MAX_LINES);
  }

  function onInstallProgress(raw) {
    if (!raw || typeof raw !== 'object') return;
    const payload = { ...raw, file: displayName(raw.file) };
    if (state.installProgressMirror) {
      try {
        state.installProgressMirror(payload);
      } catch (error) {
        console.error(error);
      }
    }
    appendInstallLog(payload);
  }

  function onInstallComplete(result) {
    const handler = state.installCompleteHandler;
    if (handler) handler(result);
  }

  function mirrorInstallOntoPlay(payload) {
    setPlayButton(false, installProgressLabel(payload));
    if (typeof payload.file === 'string' && payload.file) setWarning(payload.file);
  }

  function runInstall(mode, opts, mirror) {
    if (state.installCompleteHandler) return Promise.resolve({ success: false, error: TEXT.installBusy });
    return new Promise((resolve) => {
      const finish = (result) => {
        if (state.installCompleteHandler !== finish) return;
        state.installCompleteHandler = null;
        state.installProgressMirror = null;
        resolve(result && typeof result === 'object' ? result : { success: false });
      };
      state.installCompleteHandler = finish;
      state.installProgressMirror = mirror || null;
      call(() => api.startInstall(mode, opts || {})).then(
        (answer) => {
          // The outcome normally comes as install:complete; an answer that already carries a
          // failure would otherwise leave the flow waiting for an event that never comes.
          if (answer && typeof answer === 'object' && answer.success === false) finish(answer);
        },
        (error) => finish({ success: false, error: errorText(error) }),
      );
    });
  }

  // ---------------------------------------------------------------------------------------------
  // The Play click

  function openSettingsDialog() {
    if (!el.settingsDialog.open) el.settingsDialog.showModal();
  }

  async function cancelQueue() {
    state.launchQueueCancelling = true;
    setPlayButton(false, 'ANULOWANIE…');
    try {
      const tookEffect = await api.cancelLaunchQueue();
      if (tookEffect !== true && state.launchQueueWaiting) setPlayButton(false, '► URUCHAMIANIE GRY…');
    } catch {
      if (state.launchQueueWaiting) {
        state.launchQueueCancelling = false;
        setPlayButton(true, 'ANULUJ OCZEKIWANIE');
        setWarning(TEXT.cancelFailed);
      }
    }
  }

  async function onPlayClick() {
    if (state.launchQueueWaiting) {
      if (!state.launchQueueCancelling) await cancelQueue();
      return;
    }
    if (state.gameRunning || isLaunchWatched(state) || state.playBusy) return;
    if (state.repairRunning) {
      setWarning(TEXT.repairRunning);
      return;
    }
    if (state.launcherUpdateReady) {
      await installLauncherUpdate();
      return;
    }

    // Taken before the first await so that a second click finds the sequence running.
    state.playBusy = true;
    const copyMissing = !state.isoReady;
    const clientUpdate = state.updateAvailable;
    setPlayButton(false, copyMissing ? '⚙ INSTALOWANIE…' : clientUpdate ? '⤓ AKTUALIZOWANIE…' : '⚙ SPRAWDZANIE PLIKÓW…');
    renderUpdatePill();

    try {
      await playSequence(copyMissing, clientUpdate);
    } catch (error) {
      setWarning(errorText(error));
    } finally {
      state.launchQueueWaiting = false;
      state.launchQueueCancelling = false;
      state.playBusy = false;
      await refreshPlayState({ force: true });
      // The refresh re-evaluates too, but not when it was skipped for a failed probe.
      evaluatePlayButton();
    }
  }

  function accessWarningOrHint() {
    return accessWarning(state.discordState, state.discordNotice) || TEXT.loginHint;
  }

  async function playSequence(copyMissing, clientUpdate) {
    let settings;
    try {
      settings = await api.loadSettings();
    } catch (error) {
      setWarning(errorText(error));
      return;
    }
    applySettings(settings);
    if (!settings || !settings.skyrimPath) {
      setWarning(TEXT.noSkyrim);
      openSettingsDialog();
      return;
    }

    if (!clientUpdate && !copyMissing) {
      await loadServerInfo();
      if (state.discordState !== 'allowed') {
        setWarning(accessWarningOrHint());
        return;
      }
    }

    setWarning('');
    if (copyMissing) {
      setPlayButton(false, '⚙ INSTALOWANIE…');
      api.removeIsolatedListeners();
      api.onIsolatedProgress((line) => {
        if (line != null) setWarning(displayName(String(line)));
      });
      let copy;
      try {
        copy = await api.createIsolated(null, {});
      } catch (error) {
        copy = { success: false, error: errorText(error) };
      } finally {
        api.removeIsolatedListeners();
      }
      if (!copy || !copy.success) {
        setWarning((copy && copy.error) || TEXT.installFailed);
        return;
      }
      if (state.settings) state.settings.isolatedGame = true;
      await call(() => api.saveSettings({ isolatedGame: true })).catch(() => {});
      await refreshCopyStatus();
      state.isoReady = true;
    }

    const install = await runInstall('auto', {}, mirrorInstallOntoPlay);
    if (!install.success) {
      setWarning(install.error || TEXT.updateFailed);
      return;
    }
    const installWarned = !!install.warning;
    if (installWarned) setWarning(`⚠ ${install.warning}`);

    await loadServerInfo();
    if (!state.serverOnline) {
      setWarning(TEXT.serverOffline);
      return;
    }
    if (state.discordState !== 'allowed') {
      setWarning(accessWarningOrHint());
      return;
    }

    setPlayButton(false, '► URUCHAMIANIE GRY…');
    if (!installWarned) setWarning('');
    let launch;
    try {
      launch = await api.launchSkse();
    } catch (error) {
      launch = { success: false, error: errorText(error) };
    }
    if (launch && launch.success) {
      startLaunchWatch();
      return;
    }
    const error = (launch && launch.error) || '';
    if (launch && launch.cancelled) {
      setWarning(error);
      return;
    }
    await loadServerInfo();
    if (state.discordState === 'allowed') setWarning(error || TEXT.launchFailed);
    else setWarning(accessWarning(state.discordState, state.discordNotice) || error || TEXT.launchFailed);
  }

  function onLaunchQueue(payload) {
    if (!state.playBusy) return;
    if (payload && typeof payload === 'object' && payload.position != null) {
      state.launchQueueWaiting = true;
      setWarning(`Kolejka do Kveld. Miejsce ${payload.position} z ${payload.total ?? '?'}.`);
      if (state.launchQueueCancelling) setPlayButton(false, 'ANULOWANIE…', 'Opuść kolejkę do serwera.');
      else setPlayButton(true, 'ANULUJ OCZEKIWANIE', 'Opuść kolejkę do serwera.');
      return;
    }
    state.launchQueueWaiting = false;
    setPlayButton(false, '► URUCHAMIANIE GRY…', '');
  }

  // ---------------------------------------------------------------------------------------------
  // Game-running poll and the launch watch

  let gamePollTimer = 0;
  let gamePollInFlight = false;

  function scheduleGamePoll() {
    clearInterval(gamePollTimer);
    gamePollTimer = setInterval(pollGameRunning, isLaunchWatched(state) ? LAUNCH_WATCH_POLL_MS : GAME_POLL_MS);
  }

  function startLaunchWatch() {
    state.launchStartedAt = Date.now();
    scheduleGamePoll();
    evaluatePlayButton();
  }

  async function pollGameRunning() {
    if (gamePollInFlight) return;
    gamePollInFlight = true;
    try {
      let running = state.gameRunning;
      try {
        running = (await api.gameIsRunning()) === true;
      } catch {
        // An unanswered poll changes nothing but the clock of the launch watch.
      }
      const wasRunning = state.gameRunning;
      state.gameRunning = running;
      let watchEnded = false;
      let timedOut = false;
      if (isLaunchWatched(state)) {
        if (running) {
          watchEnded = true;
        } else if (Date.now() - state.launchStartedAt >= LAUNCH_WATCH_TIMEOUT_MS) {
          watchEnded = true;
          timedOut = true;
        }
        if (watchEnded) {
          state.launchStartedAt = 0;
          scheduleGamePoll();
        }
      }
      if (timedOut) setWarning(TEXT.launchTimeout);
      else if (running && currentWarning() === TEXT.launchTimeout) setWarning('');
      if (running !== wasRunning || watchEnded) evaluatePlayButton();
      if (wasRunning && !running && el.settingsDialog.open) {
        // The launcher adopts the field of view the game saved; the dialog shows it afresh.
        el.settingsDialog.dispatchEvent(new CustomEvent('morvik:game-stopped'));
      }
    } finally {
      gamePollInFlight = false;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Start-up

  async function loadCommunity() {
    try {
      const response = await fetch('community.json', { cache: 'no-store' });
      if (!response.ok) return;
      const data = await response.json();
      if (data && typeof data === 'object') state.community = data;
    } catch {
      // Without the file the community links simply do nothing.
    }
  }

  function bindStaticControls() {
    $('win-min').addEventListener('click', () => api.minimize());
    $('win-max').addEventListener('click', () => api.maximize());
    $('win-close').addEventListener('click', () => api.close());
    $('settings-button').addEventListener('click', openSettingsDialog);
    $('settings-close').addEventListener('click', () => el.settingsDialog.close());

    const links = { 'link-website': 'website', 'link-discord': 'discord', 'link-patreon': 'patreon', 'link-terms': 'terms' };
    for (const [id, key] of Object.entries(links)) {
      $(id).addEventListener('click', (event) => {
        event.preventDefault();
        openExternal(state.community[key]);
      });
    }
    $('link-nexus-premium').addEventListener('click', (event) => {
      event.preventDefault();
      openExternal(NEXUS_PREMIUM_URL);
    });

    el.play.addEventListener('click', () => {
      onPlayClick();
    });

    el.pickerButton.addEventListener('click', (event) => {
      event.stopPropagation();
      if (el.pickerList.classList.contains('hidden')) openPicker();
      else closePicker();
    });
    document.addEventListener('click', (event) => {
      if (!el.picker.contains(event.target)) closePicker();
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') closePicker();
    });

    // The page is an application, not a document: no context menu, no dropped files opening.
    document.addEventListener('contextmenu', (event) => event.preventDefault());
    document.addEventListener('dragover', (event) => event.preventDefault());
    document.addEventListener('drop', (event) => event.preventDefault());

    const video = $('background-video');
    video.addEventListener('error', () => video.remove());
  }

  function startTimers() {
    setInterval(refreshStatus, STATUS_POLL_MS);
    setInterval(() => {
      if (state.discordUser && !state.discordBusy && !state.playBusy) loadServerInfo();
    }, SERVER_INFO_POLL_MS);
    setInterval(checkLauncherUpdate, LAUNCHER_CHECK_MS);
    setInterval(() => refreshPlayState(), PLAY_STATE_MS);
    scheduleGamePoll();
  }

  async function loadInitialSettings() {
    try {
      const settings = await api.loadSettings();
      applySettings(settings);
      if (settings && settings.discordUser && typeof settings.discordUser === 'object') {
        state.discordUser = settings.discordUser;
        state.discordState = 'checking';
      }
    } catch (error) {
      setWarning(errorText(error));
    }
    renderDiscordSlot();
  }

  async function start() {
    Object.assign(el, {
      warning: $('warning-strip'),
      play: $('play-button'),
      updatePill: $('update-pill'),
      statusBadge: $('status-badge'),
      statusLabel: $('status-label'),
      playersBadge: $('players-badge'),
      lockedBadge: $('locked-badge'),
      newsGrid: $('news-grid'),
      modList: $('mod-list'),
      modCount: $('mod-count'),
      premiumNotice: $('premium-notice'),
      launcherVersion: $('launcher-version'),
      clientVersion: $('client-version'),
      serverName: $('server-name'),
      picker: $('server-picker'),
      pickerButton: $('picker-button'),
      pickerName: $('picker-name'),
      pickerList: $('picker-list'),
      discordSlot: $('discord-slot'),
      nexusSlot: $('nexus-slot'),
      settingsDialog: $('settings-dialog'),
    });
    bindStaticControls();
    renderDiscordSlot();
    renderNexusSlot();

    // One subscription each for the page's lifetime; flows take turns through the owner fields.
    api.onInstallProgress(onInstallProgress);
    api.onInstallComplete(onInstallComplete);
    api.onLaunchQueue(onLaunchQueue);
    api.onUpdateProgress(onUpdateProgress);

    const community = loadCommunity();
    await loadInitialSettings();
    loadServerInfo();
    refreshStatus();
    checkLauncherUpdate().finally(() => refreshPlayState({ force: true }));
    loadNews();
    loadModlist();
    loadNexusUser();
    pollGameRunning();
    startTimers();
    await community;
  }

  window.__morvikPage = Object.freeze({
    state,
    constants: Object.freeze({
      LAUNCH_WATCH_TIMEOUT_MS,
      LAUNCH_WATCH_POLL_MS,
      AUTO_UPDATE_RETRY_DELAY_MS,
      INSTALL_LOG_MAX_LINES,
      STATUS_POLL_MS,
      SERVER_INFO_POLL_MS,
      LAUNCHER_CHECK_MS,
      PLAY_STATE_MS,
      GAME_POLL_MS,
    }),
    texts: TEXT,
    displayName,
    clientVersionLabel,
    deriveDiscordState,
    accessWarning,
    playButtonState,
    updatePillVisible,
    shouldStartAutoUpdate,
    autoUpdateRetryAllowed,
    markAutoUpdateAttempt,
    autoUpdateRetryAfter,
    installProgressLabel,
    updateProgressText,
    playersText,
    pickerLoadText,
    modLinkUrl,
    modCountText,
    errorText,
    openSettingsDialog,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => start());
  else start();
})();
