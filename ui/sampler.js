// The sampler's pads, banks and output, and the sampler corner of the console picture.
//
// The console picture's sampler buttons (`#gx-device .gx-btn.bank[data-bank]`,
// `#gx-device .gx-btn.pad[data-pad]`, `#gx-clear`) are driven from here: their clicks are taken by
// delegation on the document, so the console may build or rebuild them at any time, and it must
// not send commands of its own for them. After it has rebuilt them it may call `samplerRepaint()`
// to draw the last snapshot at once instead of at the next poll.
// Takes: the command call and the shared helpers (shared.js); the shell's window.__QUORVEL__.
// Gives: samplerRepaint.
import { $, COMMAND_ARGS, errText, invoke, tr } from './shared.js';

Object.assign(COMMAND_ARGS, {
  devices: {}, sampler_status: {}, sampler_pad: { bank: 'number', pad: 'number' },
  sampler_bank: { bank: 'number' }, sampler_stop_all: {},
  sampler_assign: { bank: 'number', pad: 'number', path: 'text?' },
  sampler_set_output: { name: 'text' }, sampler_set_volume: { db: 'number' }, open_sounds_folder: {},
});

const PAD_NAMES = ['Top left', 'Top right', 'Bottom left', 'Bottom right'];
const BANKS = 'ABC';
const SOUND_TYPES = ['wav', 'mp3', 'm4a', 'aac', 'wma', 'flac'];
let last = null;
let built = '';

function err(text) {
  const p = $('sm-error');
  if (text) {
    p.textContent = text;
    p.hidden = false;
  } else {
    p.hidden = true;
    p.textContent = '';
  }
}

async function call(cmd, args) {
  try {
    const r = await invoke(cmd, args);
    err('');
    return r;
  } catch (e) {
    err(errText(e));
    return undefined;
  }
}

// Length text: tenths of a second below a minute, else minutes and seconds.
function len(s) {
  if (s < 60) return s.toFixed(1) + ' s';
  const r = Math.round(s);
  return Math.floor(r / 60) + ':' + String(r % 60).padStart(2, '0');
}
// A length with its unit reads left to right inside a right-to-left line ("2.5 s", not "s 2.5").
const ltrRun = (t) => (document.documentElement.dir === 'rtl' ? '\u2066' + t + '\u2069' : t);
const volText = (v) => (v > 0 ? '+' : '') + v.toFixed(1) + ' dB';
const hasName = (x) => typeof x.name === 'string' && x.name !== '';
const hasError = (x) => typeof x.error === 'string';

async function choose(bank, pad) {
  let path;
  try {
    path = await window.__QUORVEL__.dialog.open({
      multiple: false,
      title: tr('Sound for pad ' + BANKS[bank] + ' \u00b7 ' + PAD_NAMES[pad]),
      defaultPath: last ? last.folder : undefined,
      filters: [{ name: tr('Audio'), extensions: SOUND_TYPES }],
    });
  } catch (e) {
    err(errText(e));
    return;
  }
  if (Array.isArray(path)) path = path[0];
  if (!path) return;
  $('sm-msg').textContent = 'Loading\u2026';
  await call('sampler_assign', { bank, pad, path });
  $('sm-msg').textContent = '';
}

function button(cls, text, title) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  if (title) b.title = title;
  return b;
}

function buildPads(bank) {
  const box = $('sm-pads');
  box.replaceChildren();
  for (let pad = 0; pad < 4; pad++) {
    const row = document.createElement('div');
    row.className = 'sm-pad';
    const play = button('primary play', '\u25b6', 'Play / stop');
    play.addEventListener('click', () => call('sampler_pad', { bank, pad }));
    const nm = document.createElement('div');
    nm.className = 'nm';
    nm.append(document.createElement('b'), document.createElement('small'));
    const group = document.createElement('div');
    group.className = 'row';
    const pick = button('small ghost pick', 'Choose\u2026');
    pick.addEventListener('click', () => choose(bank, pad));
    const clr = button('small ghost clr', '\u2715', 'Empty this pad');
    clr.addEventListener('click', () => call('sampler_assign', { bank, pad, path: null }));
    group.append(pick, clr);
    row.append(play, nm, group);
    box.append(row);
  }
}

function paintPicture(s) {
  const pads = (s.pads && s.pads[s.bank]) || [];
  for (const b of document.querySelectorAll('#gx-device .gx-btn.bank')) {
    b.classList.toggle('lit', Number(b.dataset.bank) === s.bank);
  }
  for (const b of document.querySelectorAll('#gx-device .gx-btn.pad')) {
    const x = pads[Number(b.dataset.pad)];
    if (!x) continue;
    b.classList.toggle('assigned', hasName(x) && !hasError(x));
    b.classList.toggle('playing', x.playing === true);
    b.textContent = hasName(x) ? x.name : '';
    b.title = hasName(x) ? x.name + ': press to play / stop' : 'Empty pad. Choose a sound in Sampler below';
  }
}

function render(s) {
  last = s;
  const bank = s.bank;
  if (built !== String(bank)) {
    built = String(bank);
    buildPads(bank);
  }
  for (const t of $('sm-banks').querySelectorAll('[data-bank]')) {
    t.classList.toggle('on', Number(t.dataset.bank) === bank);
  }
  const pads = (s.pads && s.pads[bank]) || [];
  $('sm-pads').querySelectorAll('.sm-pad').forEach((row, p) => {
    const x = pads[p];
    if (!x) return;
    const named = hasName(x);
    row.classList.toggle('playing', x.playing === true);
    row.classList.toggle('err', hasError(x));
    row.querySelector('.nm b').textContent = named ? x.name : 'Empty';
    // A joined text has no row of its own: its fixed parts are translated one by one.
    let small = tr(PAD_NAMES[p]);
    if (hasError(x)) small = x.error;
    else if (named) small += ' \u00b7 ' + ltrRun(len(Number(x.seconds) || 0)) + (x.cut === true ? tr(' (first 2:00 only)') : '');
    row.querySelector('.nm small').textContent = small;
    const play = row.querySelector('.play');
    play.textContent = x.playing === true ? '\u25a0' : '\u25b6';
    play.disabled = !named || hasError(x);
    row.querySelector('.clr').disabled = !named;
  });
  paintPicture(s);
  const folder = $('sm-folder');
  folder.textContent = s.folder;
  folder.title = s.folder;
  const out = $('sm-output');
  if (document.activeElement !== out && out.options.length > 0) {
    if (![...out.options].some((o) => o.value === s.output)) {
      const o = document.createElement('option');
      o.value = s.output;
      o.textContent = s.output + tr(' (not found)');
      out.append(o);
    }
    out.value = s.output;
  }
  const vol = $('sm-vol');
  if (document.activeElement !== vol) {
    vol.value = String(s.volume_db);
    $('sm-volval').textContent = volText(Number(s.volume_db));
  }
  if (typeof s.error === 'string') err(s.error);
}

// An answer is drawn only when it differs from the one drawn last, or the focus has moved since
// (a focused control is left alone).
let drawn = '';
function renderChanged(s) {
  const key = JSON.stringify(s) + '|' + (document.activeElement ? document.activeElement.id : '');
  if (key === drawn) return;
  drawn = '';
  render(s);
  drawn = key;
}
// The sampler's answers serve only its drawing: while the window is hidden or minimised the loop
// rests after its turn, and the moment the page is seen again it asks at once and draws.
let resting = false;

async function poll() {
  if (document.hidden) {
    resting = true;
    return;
  }
  try {
    last = await invoke('sampler_status', {});
    if (!document.hidden) renderChanged(last);
  } catch (e) {
    if (!document.hidden) err(errText(e));
  }
  setTimeout(poll, 100);
}

export function samplerRepaint() {
  if (last) paintPicture(last);
}

// The device list first, then the status loop.
async function start() {
  try {
    const d = await invoke('devices', {});
    for (const name of (d && d.outputs) || []) {
      const o = document.createElement('option');
      o.value = name;
      o.textContent = name;
      $('sm-output').append(o);
    }
  } catch (e) {
    err(errText(e));
  }
  poll();
}

// Only inside the program: outside it there is no sampler to show.
if (window.__QUORVEL__) {
  document.addEventListener('visibilitychange', () => {
    if (document.hidden || !resting) return;
    resting = false;
    poll();
  });
  // The console picture's sampler buttons, whenever the console draws them.
  document.addEventListener('click', (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest('#gx-device .gx-btn') : null;
    if (!b) return;
    if (b.id === 'gx-clear') call('sampler_stop_all', {});
    else if (b.classList.contains('bank')) call('sampler_bank', { bank: Number(b.dataset.bank) });
    else if (b.classList.contains('pad') && last) call('sampler_pad', { bank: last.bank, pad: Number(b.dataset.pad) });
  });
  for (const t of $('sm-banks').querySelectorAll('[data-bank]')) {
    t.addEventListener('click', () => call('sampler_bank', { bank: Number(t.dataset.bank) }));
  }
  $('sm-stop').addEventListener('click', () => call('sampler_stop_all', {}));
  $('sm-openfolder').addEventListener('click', () => call('open_sounds_folder', {}));
  $('sm-output').addEventListener('change', () => call('sampler_set_output', { name: $('sm-output').value }));
  $('sm-vol').addEventListener('input', () => {
    const v = Number($('sm-vol').value);
    $('sm-volval').textContent = volText(v);
    invoke('sampler_set_volume', { db: v }).catch(() => {});
  });
  start();
}
