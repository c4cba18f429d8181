// Page state: one object so that tests and the settings dialog see the same truth.
export const state = {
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

// Whoever shows a part of the state hears of it here instead of being called by every writer. A
// writer announces the fields it has written once it is done with them, even when a value stayed the
// same: the listeners run then and there, where the writer would otherwise have called them.
// Subscriptions last for the page's lifetime.
const listeners = [];

export function subscribe(fields, listener) {
  listeners.push({ fields: new Set(fields), listener });
}

// Each listener runs once per announcement, however many of its fields it names.
export function changed(...fields) {
  for (const { fields: watched, listener } of listeners) {
    if (fields.some((field) => watched.has(field))) listener();
  }
}
