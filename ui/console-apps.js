// Programs on the console's outputs: the chips of the channel strips and their menu, and the
// Windows outputs that belong to the console's channels.
import { $, COMMAND_ARGS, el, errText, invoke as call, quorvelTrue, readStoredJson, writeStored } from './shared.js';
import { CH, device, err, has, hideOtherMenus, label, popupMenu } from './console-base.js';

const CHIP_MAX = 4;
const KNOWN_KEY = 'quorvel.apps.known';
const KNOWN_MAX = 200;
// Icons come from program files on this computer: only a PNG data address is shown.
const PNG_URL = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;
const GOXLR_SUFFIX = /\s*\(TC-HELICON GoXLR\)$/i;
let apps = [];
export let outputs = [];
const icons = new Map();
let appsMenuFor = null;
const appsMenu = $('gx-appsmenu');
// Draws the console picture again (the status loop's, given at the start).
let redraw = () => {};

function readKnown() {
  const raw = readStoredJson(KNOWN_KEY, {});
  const out = {};
  for (const [exe, v] of Object.entries(raw)) {
    if (v && typeof v === 'object' && typeof v.chosen === 'string') out[exe] = { name: String(v.name || ''), chosen: v.chosen };
  }
  return out;
}
let known = {};

// The store after a fresh list: programs with a kept output are (re)noted, the others dropped.
// The most recently seen programs come last; past the limit the oldest seen are dropped.
function rememberApps(list, store) {
  const next = { ...store };
  let changed = false;
  for (const a of list) {
    const chosen = a.chosen || null;
    const had = next[a.exe];
    if (!chosen) {
      if (had) {
        delete next[a.exe];
        changed = true;
      }
      continue;
    }
    if (!had || had.name !== a.name || had.chosen !== chosen) changed = true;
    delete next[a.exe];
    next[a.exe] = { name: a.name, chosen };
  }
  const keys = Object.keys(next);
  for (const k of keys.slice(0, Math.max(0, keys.length - KNOWN_MAX))) {
    delete next[k];
    changed = true;
  }
  return { store: next, changed };
}

function closedApps() {
  const running = new Set(apps.map((a) => a.exe));
  return Object.entries(known).filter(([exe]) => !running.has(exe))
    .map(([exe, v]) => ({ name: v.name, exe, pids: [], playing_on: [], chosen: v.chosen, closed: true }));
}
const appsOn = (ep) => [...apps, ...closedApps()].filter((a) => a.chosen === ep);

export function endpointOf(ch) {
  if (!ch) return null;
  const want = label(CH, ch).toLowerCase() + ' ';
  return outputs.find((n) => n.toLowerCase().includes('goxlr') && n.toLowerCase().startsWith(want)) || null;
}

function cleanApp(a) {
  const texts = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  return { name: typeof a.name === 'string' ? a.name : '', exe: a.exe,
    pids: Array.isArray(a.pids) ? a.pids.filter((p) => Number.isInteger(p)) : [], playing_on: texts(a.playing_on),
    chosen: typeof a.chosen === 'string' ? a.chosen : null };
}

async function loadIcons() {
  const paths = [...new Set([...apps.map((a) => a.exe), ...Object.keys(known)])].filter((p) => !icons.has(p));
  if (!paths.length) return;
  let answer;
  try {
    answer = await call('app_icons', { exes: paths });
  } catch (e) {
    return;
  }
  const got = answer && typeof answer === 'object' ? answer : {};
  for (const p of paths) {
    const v = has(got, p) ? got[p] : null;
    icons.set(p, typeof v === 'string' && PNG_URL.test(v) ? v : null);
  }
}

async function loadApps() {
  if (quorvelTrue('waiting')) return;
  try {
    if (!outputs.length) {
      const d = await call('devices', {});
      outputs = Array.isArray(d && d.outputs) ? d.outputs.filter((n) => typeof n === 'string') : [];
    }
    const list = await call('audio_apps', {});
    if (!Array.isArray(list)) return;
    apps = list.filter((a) => a && typeof a.exe === 'string').map(cleanApp);
    const r = rememberApps(apps, known);
    known = r.store;
    if (r.changed) writeStored(KNOWN_KEY, JSON.stringify(known));
    await loadIcons();
  } catch (e) { /* the last list stays */ }
}
export async function appsLoop() {
  await loadApps();
  setTimeout(appsLoop, 5000);
}

function appIcon(a, cls) {
  const src = icons.get(a.exe);
  if (src) {
    const img = el('img', cls);
    img.alt = '';
    img.src = src;
    return img;
  }
  return el('span', cls + ' letter', (a.name.trim()[0] || '?').toUpperCase());
}

export function paintAppsChip(chip, ch) {
  const ep = endpointOf(ch);
  chip.disabled = ep === null;
  const on = ep === null ? [] : appsOn(ep);
  chip.classList.toggle('has', on.length > 0);
  if (ep === null) {
    chip.textContent = '\u00b7';
    chip.title = 'This channel has no Windows output';
    delete chip.dataset.key;
    return;
  }
  chip.title = on.length ? on.map((a) => a.name).join(', ') : 'Apps on this channel';
  const key = on.map((a) => a.exe + (icons.get(a.exe) ? '+' : '')).join('|');
  if (chip.dataset.key === key) return;
  chip.dataset.key = key;
  chip.replaceChildren();
  if (!on.length) chip.textContent = '+ APPS';
  else chip.append(...on.slice(0, CHIP_MAX).map((a) => appIcon(a, 'ai')));
}

function hideApps() {
  appsMenu.hidden = true;
  appsMenuFor = null;
}

export async function openApps(chip, ch) {
  if (appsMenuFor === chip && !appsMenu.hidden) return hideApps();
  appsMenuFor = chip;
  const ep = endpointOf(ch);
  if (!ep) return;
  hideOtherMenus(hideApps);
  appsMenu.replaceChildren(el('b', '', label(CH, ch)), el('div', 'muted small', 'Loading\u2026'));
  const card = device.getBoundingClientRect();
  const r = chip.getBoundingClientRect();
  appsMenu.style.left = Math.max(8, Math.min(r.left - card.left - 100, card.width - 330)) + 'px';
  appsMenu.style.top = (r.bottom - card.top + 6) + 'px';
  appsMenu.hidden = false;
  await loadApps();
  if (appsMenuFor === chip) renderAppsMenu(ch, ep);
}

function whereText(out) {
  const c = Object.keys(CH).find((k) => endpointOf(k) === out);
  return c ? label(CH, c) : out.replace(GOXLR_SUFFIX, '');
}

function renderAppsMenu(ch, ep) {
  const list = el('div', 'am-list');
  list.id = 'am-list';
  appsMenu.replaceChildren(el('b', '', label(CH, ch)), el('div', 'muted small', 'Programs that have played sound. ' +
    'Switch one on to move it to this channel (it leaves any other); switch it off to put it on no channel. ' +
    'Windows remembers it.'), list);
  const rows = [...apps, ...closedApps()];
  if (!rows.length) list.append(el('div', 'muted small', 'No program has played sound yet. Play something, then open this again.'));
  for (const a of rows) {
    const row = el('label', 'am-row' + (a.closed ? ' closed' : ''));
    const sw = el('input');
    sw.type = 'checkbox';
    sw.checked = a.chosen === ep;
    const line = a.closed ? 'Not running' : a.chosen ? whereText(a.chosen)
      : a.playing_on.length ? 'No channel \u00b7 ' + whereText(a.playing_on[0]) : 'No channel';
    const text = el('span');
    text.append(el('b', '', a.name), el('small', '', line));
    row.append(sw, appIcon(a, 'am-icon'), text);
    if (a.closed) {
      row.title = 'Start the program to move it';
      sw.disabled = true;
    } else {
      sw.addEventListener('change', async () => {
        sw.disabled = true;
        try {
          await call('set_app_output', { pids: a.pids, output: sw.checked ? ep : null });
          await loadApps();
        } catch (e) {
          err(errText(e));
          sw.checked = !sw.checked;
        }
        if (appsMenuFor && !appsMenu.hidden) renderAppsMenu(ch, ep);
        redraw();
      });
    }
    list.append(row);
  }
}

// The commands of the programs and of the channel mixes, the programs kept on a channel, and the
// menu's hiding. `redrawDevice` draws the console picture again after a program moved.
export function startApps(redrawDevice) {
  Object.assign(COMMAND_ARGS, {
    audio_apps: {}, app_icons: { exes: 'json' }, set_app_output: { pids: 'json', output: 'text?' },
    set_mix: { ch: 'text', output: 'text', toMic: 'bool' }, set_mix_gain: { ch: 'text', db: 'number', muted: 'bool' },
    set_mix_listen: { device: 'text?', db: 'number' },
  });
  redraw = redrawDevice;
  known = readKnown();
  popupMenu(appsMenu, hideApps);
}
