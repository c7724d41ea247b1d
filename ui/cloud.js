// The cloud page: catalogue, news, support and publisher pairing. Text from the service is only
// ever set as text.
// Takes: the command call, the stored settings and the element helpers (shared.js); pageLanguage
//   (i18n.js); backupSoon, filterName and refreshLibrary (app.js); the shell's window.__QUORVEL__.
// Gives: nothing.
import { $, COMMAND_ARGS, el, errText, invoke, readStored, readStoredJson, writeStored } from './shared.js';
import { backupSoon, filterName, refreshLibrary } from './app.js';

Object.assign(COMMAND_ARGS, {
  cloud_status: {}, vesko_filters: {}, vesko_filters_fetch: {}, vesko_filter_apply: { id: 'text' },
  vesko_filter_undo: {}, support_list: {}, support_send: { text: 'text' }, vesko_news: {},
  publisher_pair: { code: 'text' }, publisher_send: { name: 'text', description: 'text' },
});
const PORTAL = 'VESKO Portal';
const REFRESH_MS = 1800000;
const ERR = {
  offline: 'Could not reach the VESKO server. Check your internet connection.',
  no_board_serial: 'This computer\'s motherboard has no serial number, so VESKO cannot recognise it. Please contact support.',
  bad_answer: 'The answer did not come from the real VESKO server, so it was ignored.',
  too_many_requests: 'Too many tries. Wait a minute.',
  newer_app_needed: 'This filter needs a newer VESKO DUO.',
  bad_plugin: 'A filter file is not signed by VESKO, so it was not installed.',
  filter_not_found: 'This filter is no longer available.',
  no_filters: 'Add filters to the mic first.',
  bad_code: 'This code is wrong or has expired. Make a new one in ' + PORTAL + '.',
  not_publisher: 'This computer may not send filters. Connect it with a code from ' + PORTAL + '.',
  not_allowed: 'This account may not publish filters.',
  bad_name: 'Write a name for the filter.',
  bad_message: 'Write your message first.',
  too_many_messages: 'That is all the messages for today. We will answer you here.',
};

let st = null;
let catalog = [];
let cat = '';

const text = (v) => (v === undefined || v === null ? '' : String(v));

function say(line, message, bad) {
  line.textContent = message;
  line.classList.toggle('bad', bad === true);
}
function why(e) {
  const t = errText(e);
  return Object.prototype.hasOwnProperty.call(ERR, t) ? ERR[t] : t;
}
async function run(button, line, work, done) {
  button.disabled = true;
  say(line, '');
  try {
    await work();
    if (done) say(line, done);
  } catch (e) {
    say(line, why(e), true);
  }
  button.disabled = false;
  await load();
}

function paint() {
  $('pf-undo').hidden = !(st && st.can_undo === true);
  $('pf-reload').hidden = false;
  $('pf-fetch').hidden = false;
  $('sup').hidden = false;
  $('pf-find').hidden = catalog.length < 2;
}
async function load() {
  try {
    st = await invoke('cloud_status', {});
  } catch (e) {
    return false;
  }
  paint();
  return true;
}

// ---- Catalogue ----

function favs() {
  return readStoredJson('quorvel.favfilters', []).filter((id) => typeof id === 'string');
}

async function filters() {
  let list;
  try {
    list = await invoke('vesko_filters', {});
  } catch (e) {
    say($('pf-msg'), why(e), true);
    return;
  }
  catalog = Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : [];
  showFilters();
  if (catalog.length === 0) say($('pf-msg'), 'No VESKO filters yet.');
}

function showFilters() {
  const q = $('pf-q').value.trim().toLowerCase();
  const fav = favs();
  const cats = [...new Set(catalog.map((e) => text(e.category)).filter((c) => c !== ''))].sort();
  if (!cats.includes(cat)) cat = '';
  $('pf-find').hidden = catalog.length < 2;

  const bar = $('pf-cats');
  bar.replaceChildren(...(cats.length ? ['', ...cats] : []).map((c) => {
    const b = el('button', 'small ghost' + (c === cat ? ' on' : ''), c === '' ? 'All' : c);
    b.type = 'button';
    if (c !== '') b.setAttribute('data-keep-lang', '');
    b.setAttribute('aria-pressed', c === cat ? 'true' : 'false');
    b.addEventListener('click', () => {
      cat = c;
      showFilters();
    });
    return b;
  }));

  const shown = catalog.filter((e) => (cat === '' || text(e.category) === cat) &&
    (text(e.name) + ' ' + text(e.description) + ' ' + text(e.category)).toLowerCase().includes(q));
  const ordered = [...shown.filter((e) => fav.includes(text(e.id))), ...shown.filter((e) => !fav.includes(text(e.id)))];
  const rows = ordered.map((e) => row(e, fav.includes(text(e.id))));
  if (catalog.length > 0 && rows.length === 0) rows.push(el('p', 'muted small', 'No filter matches.'));
  $('pf-list').replaceChildren(...rows);
}

function row(e, isFav) {
  const id = text(e.id);
  const r = el('div', 'pfrow');
  const star = el('button', 'small ghost pfstar', isFav ? '\u2605' : '\u2606');
  star.type = 'button';
  const label = isFav ? 'Remove from favourites' : 'Add to favourites';
  star.title = label;
  star.setAttribute('aria-label', label);
  star.setAttribute('aria-pressed', isFav ? 'true' : 'false');
  star.addEventListener('click', () => {
    const rest = favs().filter((x) => x !== id);
    writeStored('quorvel.favfilters', JSON.stringify(isFav ? rest : [id, ...rest]));
    showFilters();
    backupSoon();
  });

  const body = el('div', 'pftext');
  const name = el('b', '', text(e.name));
  name.setAttribute('data-keep-lang', '');
  body.append(name);
  if (text(e.description) !== '') body.append(el('div', 'muted small', text(e.description)));
  const missing = Array.isArray(e.missing) ? e.missing.map(text) : [];
  if (missing.length) body.append(el('div', 'small pfmiss', 'You need: ' + missing.map(filterName).join(', ')));
  const update = e.update === true;
  if (update) body.append(el('div', 'small pfnew', 'A new version is out. Updating replaces your changes to it; Undo brings them back.'));

  const act = el('button', update ? 'small primary' : 'small', update ? 'Update' : 'Use');
  act.type = 'button';
  act.disabled = missing.length > 0;
  act.addEventListener('click', () => run(act, $('pf-msg'), async () => {
    await invoke('vesko_filter_apply', { id });
    backupSoon();
  }, 'Filter is on your mic. Undo brings your own filters back.'));
  r.append(star, body, act);
  return r;
}

async function fetchFiles(quiet) {
  const msg = $('pf-msg');
  if (!quiet) say(msg, 'Getting the filters\u2026');
  let r;
  try {
    r = await invoke('vesko_filters_fetch', {});
  } catch (e) {
    if (quiet) return;
    throw e;
  }
  try {
    await refreshLibrary();
  } catch (e) {
    // The rack page shows its own failure.
  }
  const files = Number(r && r.files) || 0;
  const applied = r && typeof r.applied === 'string' ? r.applied : null;
  if (quiet && files === 0 && applied === null) return;
  backupSoon();
  say(msg, applied !== null ? 'The filters are here, and the first one is on your mic.'
    : files > 0 ? 'The filters are here.' : 'You have every filter already.');
}

// ---- Support ----

async function support() {
  if (!st) return;
  let list;
  try {
    list = await invoke('support_list', {});
  } catch (e) {
    return;
  }
  if (!Array.isArray(list)) return;
  const box = $('sup-list');
  box.replaceChildren(...list.filter((m) => m && typeof m === 'object').map((m) => {
    const staff = m.vesko === true;
    const r = el('div', staff ? 'sup vesko' : 'sup');
    const p = el('p', '', text(m.text));
    p.setAttribute('data-keep-lang', '');
    p.dir = 'auto';
    r.append(el('span', 'muted small', staff ? 'VESKO' : 'You'), p);
    return r;
  }));
  box.scrollTop = box.scrollHeight;
  let newest = 0;
  for (const m of list) if (m && m.vesko === true && Number(m.id) > newest) newest = Number(m.id);
  const nav = document.querySelector('#secnav [data-sec="sec-vesko"]');
  if (nav && nav.classList.contains('on') && !document.hidden) writeStored('vesko.support.read', String(newest));
  $('sup-dot').hidden = !(newest > readStoredJson('vesko.support.read', 0));
}

// ---- News ----

async function news() {
  let items;
  try {
    items = await invoke('vesko_news', {});
  } catch (e) {
    return;
  }
  if (!Array.isArray(items)) return;
  const seen = readStoredJson('vesko.news.seen', []).filter((x) => typeof x === 'string');
  const item = items.find((n) => n && typeof n === 'object' && !seen.includes(text(n.id)));
  if (!item) {
    $('news').hidden = true;
    return;
  }
  $('news-text').textContent = text(window.pageLanguage === 'ar' ? item.ar : item.en);
  $('news').hidden = false;
  $('news-close').onclick = () => {
    writeStored('vesko.news.seen', JSON.stringify([text(item.id), ...seen].slice(0, 50)));
    news();
  };
}

// ---- Publisher ----

function publisher() {
  const paired = readStored('vesko.publisher') === '1';
  $('pub-pair').hidden = paired;
  $('pub-form').hidden = !paired;
}

// ---- Handlers and start ----

function wireForms() {
  $('pf-q').addEventListener('input', () => showFilters());
  $('pf-reload').addEventListener('click', () => run($('pf-reload'), $('pf-msg'), filters));
  $('pf-fetch').addEventListener('click', () => run($('pf-fetch'), $('pf-msg'), async () => {
    await fetchFiles(false);
    const kept = $('pf-msg').textContent;
    await filters();
    say($('pf-msg'), kept);
  }));
  $('pf-undo').addEventListener('click', () =>
    run($('pf-undo'), $('pf-msg'), () => invoke('vesko_filter_undo', {}), 'Your filters are back.'));
  $('sup-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const t = $('sup-text').value.trim();
    if (t === '') return say($('sup-msg'), ERR.bad_message, true);
    run($('sup-go'), $('sup-msg'), async () => {
      await invoke('support_send', { text: t });
      $('sup-text').value = '';
      await support();
    }, 'Sent. The answer comes here.');
  });
  $('sup-reload').addEventListener('click', () => run($('sup-reload'), $('sup-msg'), support));
  $('pub-pair').addEventListener('submit', (ev) => {
    ev.preventDefault();
    run($('pub-pair-go'), $('pub-msg'), async () => {
      await invoke('publisher_pair', { code: $('pub-code').value });
      $('pub-code').value = '';
      writeStored('vesko.publisher', '1');
      publisher();
    }, 'Connected. You can send filters now.');
  });
  $('pub-forget').addEventListener('click', () => {
    try {
      window.localStorage.removeItem('vesko.publisher');
    } catch (e) {
      // Storage that cannot be written keeps the pairing for this run.
    }
    publisher();
  });
  $('pub-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const name = $('pub-name').value.trim();
    if (name === '') return say($('pub-msg'), ERR.bad_name, true);
    run($('pub-go'), $('pub-msg'),
      () => invoke('publisher_send', { name, description: $('pub-desc').value.trim() }),
      'Sent. Publish it in ' + PORTAL + ' when you are ready.');
  });
}

// Opening a page asks the service again, then refreshes what the page shows.
function navTo(sec, then) {
  const b = document.querySelector('#secnav [data-sec="' + sec + '"]');
  if (b) b.addEventListener('click', () => load().then(then));
}

function start() {
  navTo('sec-vesko', support);
  navTo('sec-filters', filters);

  publisher();
  load().then((ok) => {
    if (!ok) return;
    news();
    support();
    fetchFiles(true);
  });
  setInterval(() => {
    if (!st) return;
    filters();
    news();
    support();
  }, REFRESH_MS);
}

// Only inside the program: outside it there is no service to ask.
if (window.__QUORVEL__) {
  wireForms();
  start();
}
