// Channel mixes: a console channel into the mic, directly or through filters, with the filter
// menu of each channel and the hearing of the Sample channel.
import {
  $, el, errText, everyWhileSeen, invoke as call, quorvel, readStored, readStoredJson, showFill, tr, writeStored,
} from './shared.js';
import { backupSoon, filterName, library, quickCtl, sendHear } from './app.js';
import { endpointOf, outputs } from './console-apps.js';
import {
  CH, clamp, err, exec, FADERS, finite, focused, fvMode, has, hideOtherMenus, label, popupMenu, state,
} from './console-base.js';

const MIX_KEYS = { tomic: 'quorvel.tomic', version: 'quorvel.tomic.v', trim: 'quorvel.mixtrim',
  stream: 'quorvel.mixstream', hp: 'quorvel.mixhp' };
const mixSig = {};
const mixBusy = {};
const mixToMicSent = {};
const mixSent = {};
let listenSig = null;
let makeupSig = null;
let mixMenuFor = null;
let mixMenuSig = null;
let mixAnchor = null;
const mixMenu = $('gx-mixmenu');

const readObj = (key) => readStoredJson(key, {});
export const tStatus = () => (quorvel.lastStatus && typeof quorvel.lastStatus === 'object' ? quorvel.lastStatus : null);
const sessionMixes = () => {
  const s = tStatus();
  return s && Array.isArray(s.mixes) ? s.mixes : null;
};
const mixOf = (ch) => (sessionMixes() || []).find((m) => m && m.ch === ch);
export const canMixCh = (ch) => !!ch && ch !== 'Sample' && endpointOf(ch) !== null;
export const wantMicChoice = () => readObj(MIX_KEYS.tomic);
const hasFx = (m) => !!m && Array.isArray(m.slots) && m.slots.some((s) => s && !s.bypass && !s.load_error);
const inPlace = (m) => !!(m && m.in_place);
const isDirect = (ch) => wantMicChoice()[ch] === true && (!hasFx(mixOf(ch)) || inPlace(mixOf(ch)));
export const routed = (st, input, output) => !!(st && st.routing && Array.isArray(st.routing[input]) && st.routing[input].includes(output));
const round1 = (v) => Math.round(v * 10) / 10;
export const peakOf = (m) => (m && finite(m.peak_db) ? m.peak_db : -120);
const volOf = (st, ch) => {
  const v = st && st.volumes ? st.volumes[ch] : undefined;
  return typeof v === 'number' ? v : 255;
};
const faderDb = (v) => (v > 0 ? (v - 255) * 31.26 / 140 : -120);
const onMutedFader = (st, ch) => !!st && (st.fader_channels || []).some((c, i) => c === ch && st.fader_muted[i]);

function listenCh() {
  const st = state();
  if (!st) return null;
  const w = wantMicChoice();
  for (const c of ['System', 'Chat', 'Game']) {
    const m = mixOf(c);
    if (w[c] === true || (hasFx(m) && !inPlace(m)) || endpointOf(c) === null) continue;
    if (routed(st, c, 'Headphones') && !routed(st, c, 'BroadcastMix') && !routed(st, c, 'ChatMic')) return c;
  }
  return null;
}

const listenDb = (st, lc) => (lc ? clamp(round1(faderDb(volOf(st, 'Sample')) - faderDb(volOf(st, lc))), -40, 12) : 0);

function reconcileListen() {
  const st = state();
  const s = tStatus();
  // Before the outputs are known no channel can be told apart from having none.
  if (!st || !sessionMixes() || !outputs.length) return;
  const copies = !!s.running && sessionMixes().some((m) => canMixCh(m.ch) && hasFx(m) && !inPlace(m));
  const lc = copies ? listenCh() : null;
  const db = listenDb(st, lc);
  const sig = String(lc) + '|' + db;
  if (sig === listenSig) return;
  listenSig = sig;
  call('set_mix_listen', { device: lc ? endpointOf(lc) : null, db }).catch(() => {});
}

// A route switched off for a reason is noted; once the reason is gone it is put back and the
// note dropped. Only accepted changes are noted.
async function owedRoute(st, key, ch, output, takeOff) {
  const notes = readObj(key);
  if (takeOff) {
    if (routed(st, ch, output) && await exec({ SetRoute: { input: ch, output, enabled: false } })) notes[ch] = true;
  } else if (notes[ch] === true) {
    if (routed(st, ch, output) || await exec({ SetRoute: { input: ch, output, enabled: true } })) delete notes[ch];
  }
  writeStored(key, JSON.stringify(notes));
}

export async function reconcileMix(ch) {
  const st = state();
  const s = tStatus();
  if (!canMixCh(ch) || !st || !sessionMixes() || mixBusy[ch]) return;
  const m = mixOf(ch);
  const w = wantMicChoice();
  if (m && m.to_mic === true && !has(w, ch) && readStored(MIX_KEYS.version, null) === null) {
    w[ch] = true;
    writeStored(MIX_KEYS.tomic, JSON.stringify(w));
  }
  if (routed(st, ch, 'ChatMic') && !has(w, ch)) {
    w[ch] = true;
    writeStored(MIX_KEYS.tomic, JSON.stringify(w));
  }
  const want = w[ch] === true;
  const ip = inPlace(m);
  const fx = hasFx(m) && !ip;
  const direct = want && !fx;
  const viaEngine = want && fx;
  const fv = fvMode();
  const heard = fx && !!s.running;
  const lc = heard ? listenCh() : null;
  const sessionToMic = !!(m && m.to_mic);
  const sig = JSON.stringify([want, fx, ip, fv, heard, routed(st, ch, 'ChatMic'), routed(st, ch, 'BroadcastMix'),
    routed(st, ch, 'Headphones'), lc, sessionToMic]);
  if (sig === mixSig[ch]) return;
  mixSig[ch] = sig;
  mixBusy[ch] = true;
  try {
    if (routed(st, ch, 'ChatMic') !== direct) await exec({ SetRoute: { input: ch, output: 'ChatMic', enabled: direct } });
    const prev = has(mixToMicSent, ch) ? mixToMicSent[ch] : sessionToMic;
    if (prev !== viaEngine || sessionToMic !== viaEngine) {
      try {
        await call('set_mix', { ch, output: endpointOf(ch), toMic: viaEngine });
        mixToMicSent[ch] = viaEngine;
      } catch (e) {
        err(errText(e));
      }
    }
    await owedRoute(st, MIX_KEYS.stream, ch, 'BroadcastMix', viaEngine && fv);
    await owedRoute(st, MIX_KEYS.hp, ch, 'Headphones', lc !== null);
    writeStored(MIX_KEYS.version, '1');
  } finally {
    mixBusy[ch] = false;
  }
}

export async function setToMic(ch, on) {
  if (!canMixCh(ch)) return;
  const w = wantMicChoice();
  w[ch] = on === true;
  writeStored(MIX_KEYS.tomic, JSON.stringify(w));
  delete mixSig[ch];
  await reconcileMix(ch);
}

function mixTotalDb(ch) {
  const st = state();
  const trim = Number(readObj(MIX_KEYS.trim)[ch]) || 0;
  return round1(trim + faderDb(volOf(st, ch)) - faderDb(volOf(st, 'Sample')));
}
const mixSentText = (ch) => mixTotalDb(ch) + '|' + onMutedFader(state(), ch);
function sendMixGain(ch) {
  const db = mixTotalDb(ch);
  const muted = onMutedFader(state(), ch);
  mixSent[ch] = db + '|' + muted;
  call('set_mix_gain', { ch, db, muted }).catch(() => {});
}

// The commands a fader channel's stored choices owe on every console status.
export function keepMix(ch) {
  if (canMixCh(ch)) reconcileMix(ch);
  reconcileListen();
  const m = mixOf(ch);
  if (m && (m.to_mic === true || hasFx(m)) && mixSent[ch] !== mixSentText(ch)) sendMixGain(ch);
}

export function paintToMic(strip, ch) {
  keepMix(ch);
  const ok = canMixCh(ch);
  const m = mixOf(ch);
  const mic = strip.querySelector('.tm-on');
  const fxb = strip.querySelector('.tm-fx');
  mic.disabled = !ok;
  fxb.disabled = !ok;
  const want = ok && wantMicChoice()[ch] === true;
  mic.classList.toggle('lit', want);
  mic.classList.toggle('live', want && (isDirect(ch) || (!!m && !!m.active && peakOf(m) > -60)));
  const n = m && Array.isArray(m.slots) ? m.slots.length : 0;
  fxb.textContent = n ? 'FX ' + n : 'FX';
  fxb.classList.toggle('has', n > 0);
}

const MAKEUP_ORDER = ['Mic', 'LineIn', 'Console', 'System', 'Game', 'Chat', 'Sample', 'Music', 'Headphones', 'MicMonitor', 'LineOut'];
export function faderMakeup(ep) {
  const st = state();
  if (!st || !ep) return { db: 0 };
  const c = MAKEUP_ORDER.find((k) => endpointOf(k) === ep);
  const v = c && st.volumes ? st.volumes[c] : undefined;
  if (typeof v !== 'number') return { db: 0 };
  const need = -faderDb(v);
  return { db: round1(Math.min(24, need)), need, ch: c, muted: onMutedFader(st, c) };
}
export function fixHearFader(ch, muted) {
  const st = state();
  if (!st || !ch) return;
  if (muted) {
    const i = (st.fader_channels || []).indexOf(ch);
    if (i >= 0) exec({ SetFaderMute: { fader: FADERS[i], muted: false } });
  } else {
    exec({ SetVolume: { channel: ch, value: 255 } });
  }
}
// The channel's filter menu.
function hideMix() {
  mixMenu.hidden = true;
  mixMenuFor = null;
}
const rowQuick = (slot) => (slot.adds && slot.quick ? { ...slot.quick, title: 'Effect' } : slot.quick);
const trimText = (v) => (v > 0 ? '+' : '') + v + ' dB';

function placeMixMenu() {
  if (mixMenu.hidden) return;
  // The content's height with the menu's own border, so the border stays inside the margin too.
  const h = Math.min(mixMenu.scrollHeight + mixMenu.offsetHeight - mixMenu.clientHeight, window.innerHeight - 24);
  mixMenu.style.top = clamp(mixAnchor === null ? 12 : mixAnchor, 12, window.innerHeight - 12 - h) + 'px';
}

export function openMix(ch, button) {
  if (mixMenuFor === ch && !mixMenu.hidden) return hideMix();
  if (!canMixCh(ch)) return;
  hideOtherMenus(hideMix);
  mixMenuFor = ch;
  mixMenuSig = null;
  const head = el('div', 'mm-head');
  head.append(el('b', 'mm-title', label(CH, ch) + ' \u2192 Mic'));
  const swl = el('label', 'toggle');
  const sw = el('input', 'mm-on');
  sw.type = 'checkbox';
  swl.append(sw, ' Send to my mic');
  sw.addEventListener('change', () => setToMic(ch, sw.checked));
  const gain = el('label', 'gxrow gain mm-gain');
  const trim = Number(readObj(MIX_KEYS.trim)[ch]) || 0;
  const tv = el('b', '', trimText(trim));
  const range = el('input');
  range.type = 'range';
  Object.assign(range, { min: '-40', max: '6', step: '1', value: String(trim) });
  range.addEventListener('input', () => {
    const v = Number(range.value);
    tv.textContent = trimText(v);
    writeStored(MIX_KEYS.trim, JSON.stringify({ ...readObj(MIX_KEYS.trim), [ch]: v }));
    sendMixGain(ch);
  });
  gain.append(el('span', 'cn', 'Level trim'), range, tv);
  const lvl = el('div', 'gxrow mm-lvl');
  const bar = el('div', 'bar');
  bar.append(el('i'));
  lvl.append(el('span', 'cn', 'Level'), bar, el('b', '', '\u00b7'));
  const note = el('p', 'muted small mm-note');
  const list = el('div', 'mm-list');
  const add = el('div', 'row mm-add');
  const sel = el('select');
  const lib = library || [];
  const nameOf = (n) => filterName(n);
  if (lib.length) {
    const o = el('option', '', 'Choose a filter');
    o.value = '';
    sel.append(o);
    lib.forEach((p, i) => {
      const e = el('option', '', nameOf(p.name));
      e.value = String(i);
      sel.append(e);
    });
  }
  const addBtn = el('button', 'small', 'Add filter');
  addBtn.type = 'button';
  addBtn.disabled = !lib.length;
  addBtn.addEventListener('click', async () => {
    const item = sel.value === '' ? null : lib[Number(sel.value)];
    if (!item) return;
    addBtn.disabled = true;
    try {
      await call('add_plugin', { path: item.path, cid: item.cid, name: item.name, vendor: item.vendor, mix: ch });
      sel.value = '';
      backupSoon();
    } catch (e) {
      err(errText(e));
    }
    addBtn.disabled = false;
  });
  add.append(sel, addBtn);
  mixMenu.replaceChildren(head, swl, gain, lvl, note, list, add,
    el('p', 'muted small', 'Discord and the stream hear this channel through your mic, with these filters.'));
  const W = 380;
  const r = button.getBoundingClientRect();
  let left = r.right + 10 + W <= window.innerWidth - 8 ? r.right + 10 : r.left - 10 - W;
  left = clamp(left, 8, window.innerWidth - W - 8);
  mixMenu.style.left = left + 'px';
  mixAnchor = r.top;
  mixMenu.hidden = false;
  paintMixMenu();
  placeMixMenu();
}

function paintMixMenu() {
  const ch = mixMenuFor;
  if (mixMenu.hidden || !ch) return;
  const m = mixOf(ch) || { to_mic: false, active: false, slots: [], peak_db: -120 };
  const want = wantMicChoice()[ch] === true;
  const direct = isDirect(ch);
  const ip = inPlace(m);
  const sw = mixMenu.querySelector('.mm-on');
  if (!focused(sw)) sw.checked = want;
  mixMenu.querySelector('.mm-gain').hidden = direct || ip;
  const lvl = mixMenu.querySelector('.mm-lvl');
  lvl.hidden = direct && !ip;
  const db = m.active ? peakOf(m) : -120;
  showFill(lvl.querySelector('.bar i'), clamp((db + 60) / 60 * 100, 0, 100) + '%');
  lvl.querySelector('b').textContent = db > -119 ? Math.round(db) + ' dB' : '\u00b7';
  const text = mixNoteText(ch, m, want, direct, ip);
  const note = mixMenu.querySelector('.mm-note');
  note.textContent = text;
  note.hidden = !text;
  const slots = Array.isArray(m.slots) ? m.slots : [];
  const list = mixMenu.querySelector('.mm-list');
  const sig = JSON.stringify([ch, ...slots.map((x) => [x.name, x.bypass, x.loaded, x.load_error, !!x.adds])]);
  if (sig === mixMenuSig) {
    [...list.querySelectorAll('.mm-quick')].forEach((q) => {
      const slot = slots[Number(q.dataset.k)];
      if (slot && typeof q.update === 'function') q.update(rowQuick(slot), !!slot.load_error);
    });
    return;
  }
  mixMenuSig = sig;
  const next = mixMenu.querySelector('.mm-addnote');
  if (next) next.remove();
  list.replaceChildren();
  if (!slots.length) list.append(el('div', 'muted small', 'No filters: the GoXLR sends the channel to Chat Mic as you hear it.'));
  slots.forEach((slot, k) => mixSlotRow(list, ch, slot, k));
  if (slots.some((x) => x.adds)) {
    list.after(el('p', 'muted small mm-addnote', 'The effect is added on top: the channel stays at full level, the slider sets how much effect.'));
  }
  requestAnimationFrame(placeMixMenu);
}

// What the filter menu says about where the channel's sound goes.
function mixNoteText(ch, m, want, direct, ip) {
  const s = tStatus();
  const lc = listenCh();
  return ip ? 'The echo is added on this channel itself: its sound stays as it is, at this fader\'s level, ' +
      'with only the echo on top. You, Discord and the stream hear the same.'
    : !want ? ''
    : direct ? 'Straight from the GoXLR to Chat Mic: Discord hears exactly what you hear, at this fader\'s level, with no delay.'
    : m.note ? 'Not playing: ' + String(m.note)
    : !(s && s.running) ? 'Plays while VESKO DUO runs.'
    : !fvMode() ? 'Filters on my mic is off, so this goes to VESKO DUO\'s output, not to Discord.'
    : !lc ? 'You hear this channel without its filters: no GoXLR channel goes only to your headphones ' +
      '(System, Chat or Game without Stream Mix and Chat Mic).'
    : 'You hear it with its filters, as Discord does (played on ' + label(CH, lc) + '; keep that fader up).';
}

// One filter of the channel: its name and load error, its switch, Open and remove, and its quick
// slider.
function mixSlotRow(list, ch, slot, k) {
  const row = el('div', 'mm-row');
  const name = el('div');
  name.append(el('b', '', filterName(slot.name)));
  if (slot.load_error) name.append(el('div', 'small warn', tr('Error') + ': ' + String(slot.load_error)));
  const swl = el('label', 'toggle');
  const on = el('input');
  on.type = 'checkbox';
  on.checked = !slot.bypass;
  on.addEventListener('change', () => {
    call('set_bypass', { index: k, bypass: !on.checked, mix: ch }).then(backupSoon, () => {});
  });
  swl.append(on);
  const open = el('button', 'small ghost mm-open', 'Open');
  open.type = 'button';
  open.addEventListener('click', () => call('open_editor', { index: k, input: null, mix: ch }).catch((e) => err(errText(e))));
  const del = el('button', 'small ghost mm-del', '\u00d7');
  del.type = 'button';
  del.title = 'Remove';
  del.addEventListener('click', () => call('remove_plugin', { index: k, mix: ch }).then(backupSoon, () => {}));
  row.append(name, swl, open, del);
  list.append(row);
  const q = quickCtl(ch, k, slot.adds ? { title: 'Effect' } : {});
  if (q) {
    q.classList.add('mm-quick');
    q.dataset.k = String(k);
    list.append(q);
    if (typeof q.update === 'function') q.update(rowQuick(slot), !!slot.load_error);
  }
}

// The menu's hiding; the monitor level sent again when the hear-myself fader's make-up changes
// (every 500 ms); the open menu repainted every 150 ms while the page is seen.
export function startMixes() {
  popupMenu(mixMenu, hideMix);
  setInterval(() => {
    const dev = $('hy-dev');
    const sig = JSON.stringify(faderMakeup(dev ? dev.value : null));
    if (sig === makeupSig) return;
    makeupSig = sig;
    sendHear();
  }, 500);
  everyWhileSeen(paintMixMenu, 150);
}
