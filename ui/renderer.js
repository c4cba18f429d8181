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

async function showServerStatus() {
  const line = document.getElementById('server-status');
  const status = await api.fetchStatus();
  line.textContent = status.ok
    ? `Serwer: ${status.status === 'online' ? 'online' : 'offline'}, graczy: ${status.players ?? 0}`
    : 'Serwer nie odpowiada.';
}

async function showNews() {
  const list = document.getElementById('news');
  const news = await api.fetchNews();
  if (!news.ok) {
    list.textContent = 'Nie udało się pobrać aktualności.';
    return;
  }
  list.replaceChildren(...news.items.filter((item) => item && typeof item === 'object').map((item) => {
    const entry = document.createElement('article');
    entry.className = 'news-item';
    if (typeof item.image === 'string') {
      const image = document.createElement('img');
      image.src = item.image;
      image.alt = '';
      entry.append(image);
    }
    const title = document.createElement('h3');
    title.textContent = item.title ?? '';
    const body = document.createElement('p');
    body.textContent = item.body ?? '';
    entry.append(title, body);
    return entry;
  }));
}

showSettings();
showServerStatus();
showNews();
