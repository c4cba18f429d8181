// The news panel and the mod list: both come from the backend and both fall back to an error
// card with a retry when it cannot be reached.

import { el, make, openExternal } from './dom.js';
import { command } from './command.js';
import { displayName, modCountText, modLinkUrl } from './texts.js';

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
async function fetchLatestList(kind, name) {
  const request = ++listRequests[kind];
  const answer = await command(name);
  if (request !== listRequests[kind]) return { stale: true };
  if (!answer || !answer.ok) return { failed: true };
  return { items: Array.isArray(answer.items) ? answer.items.filter((item) => item && typeof item === 'object') : [] };
}

export async function loadNews() {
  const { stale, failed, items } = await fetchLatestList('news', 'fetchNews');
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

export async function loadModlist() {
  const { stale, failed, items } = await fetchLatestList('modlist', 'fetchModlist');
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
