// Everything the player reads that does not depend on the page: fixed messages and the helpers
// that turn answers from the launcher into words.

const NEXUS_SITE = 'https://www.nexusmods.com';

export const TEXT = Object.freeze({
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

export function displayName(text) {
  return typeof text === 'string' ? text.replace(/harvenal/gi, 'Morvik Kveld') : text;
}

export function clientVersionLabel(version) {
  const text = version == null ? '' : String(version);
  const match = /^0\.10\.0-(v5\.\d+)(?:-(steam17104)(?:[.-][a-z0-9]+)*)?$/.exec(text);
  if (match) return match[2] ? `${match[1]} · 1.7.104` : match[1];
  return text.startsWith('v') ? text : `v${text}`;
}

export function installProgressLabel(payload) {
  const message = payload && typeof payload.file === 'string' ? payload.file : '';
  if (message.startsWith('Oczekiwanie na pobrane pliki:')) return 'OCZEKIWANIE NA PLIKI…';
  if ((payload && payload.phase === 'download') || message.startsWith('Pobieranie ')) {
    const percent = /(\d+(?:[.,]\d+)?)\s*%/.exec(message);
    return percent ? `POBIERANIE ${percent[1]}%` : 'POBIERANIE…';
  }
  return 'INSTALOWANIE…';
}

export function updateProgressText(payload) {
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

export function playersText(players, queued) {
  if (players == null) return null;
  const waiting = Number(queued) > 0 ? ` · ${queued} W KOLEJCE` : '';
  return `GRACZE: ${players}${waiting}`;
}

export function pickerLoadText(server) {
  if (!server || !server.up) return 'niedostępny';
  const count = (value) => (value == null || value === '' ? '?' : String(value));
  return `${count(server.online)} / ${count(server.maxPlayers)}`;
}

export function modLinkUrl(mod) {
  if (!mod) return '';
  if (mod.source === 'collection' && typeof mod.url === 'string' && mod.url) return mod.url;
  if (mod.source === 'nexus' && mod.nexusId != null && mod.nexusId !== '') {
    return `${NEXUS_SITE}/skyrimspecialedition/mods/${encodeURIComponent(String(mod.nexusId))}`;
  }
  return '';
}

export function modCountText(items) {
  const enabled = items.filter((item) => item && item.enabled).length;
  return `Włączone: ${enabled} / ${items.length}`;
}

// The shell rejects commands that this build does not have yet with "command … not found";
// the player should read that the feature is missing rather than a raw bridge message.
export function errorText(error) {
  const text = typeof error === 'string' ? error : error && error.message ? error.message : String(error ?? '');
  const missing = /^command (\S+) not found$/.exec(text);
  if (missing) return `Ta funkcja nie jest jeszcze dostępna w tej wersji launchera (${missing[1]}).`;
  return text || 'Nieznany błąd.';
}
