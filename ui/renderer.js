'use strict';

const api = window.electronAPI;

document.getElementById('win-min').addEventListener('click', () => api.minimize());
document.getElementById('win-max').addEventListener('click', () => api.maximize());
document.getElementById('win-close').addEventListener('click', () => api.close());

async function showSettings() {
  const status = document.getElementById('status');
  try {
    const settings = await api.loadSettings();
    status.textContent = 'Ustawienia wczytane.';
    document.getElementById('settings').textContent = JSON.stringify(settings, null, 2);
  } catch (error) {
    status.textContent = `Nie udało się wczytać ustawień: ${error}`;
  }
}

showSettings();
