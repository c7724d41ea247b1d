// The console's status loop: each status answer is drawn when something it is drawn from
// changed, and only kept up with while nobody sees the page. The top of the console's modules:
// it builds and paints every view from the status. Polling starts at the document event
// "quorvel:device" (devices.js).
import { $, el, errText, invoke as call, quorvel, showFill } from './shared.js';
import { buildDevice, capPlaced, paintMeters, placeCap } from './console-picture.js';
import { paintAppsChip } from './console-apps.js';
import {
  clamp, device, err, focused, held, label, ORDER, setStatus, state, status, strips, touched,
} from './console-base.js';
import { buildConfigure, buildEffects, paintKnob } from './console-effects.js';
import { followLights, paintLights, previewing, settleBlackout, tryRunning } from './console-lighting.js';
import { buildMixer, renderMixer } from './console-mixer.js';
import { keepMix, paintToMic, peakOf, reconcileMix } from './console-mixes.js';
import { renderFv } from './console-voice.js';

let builtFor = '';
let started = false;

function driverBox(overlay) {
  if (overlay.querySelector('.drv-install')) return;
  const text = el('div', '', 'The official GoXLR driver (TC-Helicon) is not installed, so VESKO DUO cannot reach the mixer.');
  const btn = el('button', 'primary small drv-install', 'Install GoXLR driver');
  btn.type = 'button';
  const note = el('div', 'muted small drv-note', 'Comes with VESKO DUO. Windows asks for administrator approval once.');
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    note.textContent = 'Installing\u2026 approve the Windows prompt.';
    try {
      const answer = await call('install_goxlr_driver', {});
      note.textContent = 'Driver ' + String(answer) + '. Connecting\u2026';
      call('goxlr_connect', {}).catch(() => {});
    } catch (e) {
      note.textContent = errText(e);
      btn.disabled = false;
    }
  });
  overlay.replaceChildren(text, btn, note);
}

// The console's microphone level in dB (null when it has none).
function micLevelDb(st) {
  const raw = st.mic_level;
  return typeof raw === 'number' ? clamp(20 * Math.log10(Math.max(raw, 1)) - 72.2, -72.2, 0) : null;
}
function renderLevel(st) {
  const db = micLevelDb(st);
  const width = (db === null ? 0 : (db + 72.2) / 72.2 * 100) + '%';
  showFill($('gx-miclvl2'), width);
  const text = db === null ? '\u00b7' : db <= -72 ? '-\u221e' : Math.round(db) + ' dB';
  if ($('gx-micdb2').textContent !== text) $('gx-micdb2').textContent = text;
  quorvel.micDb = db;
}

const MODELS = { GoXlrFull: 'GoXLR', GoXlrMini: 'GoXLR Mini' };

function renderDevice(s) {
  const on = !!s.connected;
  device.classList.toggle('off', !on);
  $('gx-dot').className = on ? 'dot on' : 'dot';
  const pill = $('gx-state');
  const overlay = $('gx-overlay');
  if (!on) {
    pill.textContent = s.enabled ? 'Searching\u2026' : 'Not connected';
    pill.className = 'pill off';
    $('sys-mixer').textContent = 'Not connected';
    overlay.hidden = false;
    // The library is looked for at the first Connect: before that, nothing is known missing.
    if (s.enabled && s.driver_api === false) return driverBox(overlay);
    overlay.textContent = s.error ? 'GoXLR: ' + String(s.error) : 'Looking for the GoXLR. Check the USB cable and power.';
    return;
  }
  pill.textContent = 'Connected';
  pill.className = 'pill on';
  overlay.hidden = true;
  const info = s.info || {};
  $('sys-mixer').textContent = label(MODELS, info.model) + ' \u00b7 serial ' + (info.serial || '\u00b7') +
    ' \u00b7 firmware ' + (info.firmware || '\u00b7');
  const caps = s.caps || {};
  if (info.id !== builtFor) {
    builtFor = info.id;
    buildDevice(caps);
    buildMixer(caps);
    buildConfigure(caps);
    buildEffects(caps);
  }
  const st = s.state;
  if (!st) return;
  strips().forEach((strip, i) => {
    const ch = st.fader_channels[i];
    const lcd = strip.querySelector('.gx-lcd');
    if (!focused(lcd)) lcd.value = ch;
    const v = (st.volumes || {})[ch] || 0;
    if (!held.has(strip.querySelector('.gx-track')) && capPlaced.get(strip) !== v) placeCap(strip, v);
    const mute = strip.querySelector('.mute');
    const m = !!st.fader_muted[i];
    mute.classList.toggle('lit', m);
    mute.classList.toggle('muted', m);
    mute.title = m ? 'Muted' : 'Mute';
    paintAppsChip(strip.querySelector('.gx-apps'), ch);
    paintToMic(strip, ch);
  });
  $('gx-cough').classList.toggle('lit', !!st.cough_muted);
  renderLevel(st);
  followLights(st);
  if (!previewing) paintLights(st.lighting || null);
  const meter = $('gx-fadermeter');
  meter.disabled = false;
  meter.checked = st.fader_meter !== false;
  if (st.lighting && !$('gx-lightstate').textContent) $('gx-lightstate').textContent = 'Last set by VESKO DUO';
  const pressed = new Set(st.pressed || []);
  for (const b of device.querySelectorAll('[data-btn]')) b.classList.toggle('pressed', pressed.has(b.dataset.btn));
  for (const ring of document.querySelectorAll('[data-ring]')) {
    if (!held.has(ring)) paintKnob(ring, ring.dataset.ring, (st.encoders || {})[ring.dataset.ring] || 0);
  }
  const fx = st.voice_fx;
  const lit = { EffectFx: !!(fx && fx.on), EffectMegaphone: !!(fx && fx.on && fx.megaphone),
    EffectRobot: !!(fx && fx.on && fx.robot), EffectHardTune: !!(fx && fx.on && fx.hardtune) };
  for (const [name, v] of Object.entries(lit)) {
    const b = device.querySelector(`[data-btn="${name}"]`);
    if (b) b.classList.toggle('lit', v);
  }
}

// What a console status owes while nobody sees the page: the microphone level that the voice
// page's checks read, and the commands that the stored channel choices and filtered voice owe
// the console. Nothing is drawn.
function keepUp(s, seen = false) {
  const st = s && s.connected ? s.state : null;
  if (st) {
    if (seen) renderLevel(st);
    else quorvel.micDb = micLevelDb(st);
    (st.fader_channels || []).forEach((ch) => keepMix(ch));
    for (const ch of ORDER) reconcileMix(ch);
  }
  renderFv(s, seen);
}
// A status is drawn only when something it is drawn from changed: the answer, the voice path's
// answer, the user's input, the page's stored choices. The commands it owes are checked anyway.
// Levels and the run time change with nearly every answer. The run time is not drawn here; the
// levels are painted on their own (the console's microphone level by keepUp, the voice path's
// meters by paintMeters, a channel's by its menu's timer): of those only whether there is one,
// and whether a channel plays, change the drawing.
let drawnKey = '';
// What the console views draw of the voice path's answer: its devices, whether it runs and has
// levels, and its channel mixes with their filters. Timings, levels and counters of the path and
// of every rack slot change with each answer and are drawn elsewhere (the rack's own rows, the
// meters), so they are left out; so is any field the views do not read.
const slotDrawn = (x) => (x && typeof x === 'object'
  ? { name: x.name, loaded: x.loaded, load_error: x.load_error, bypass: x.bypass, adds: x.adds } : x);
const voiceDrawn = (vs) => ({
  running: vs.running, input: vs.input, output: vs.output, error: vs.error,
  in_peak_db: shapeOf(vs.in_peak_db), out_peak_db: shapeOf(vs.out_peak_db), channel_db: shapeOf(vs.channel_db),
  mixes: Array.isArray(vs.mixes) ? vs.mixes.map((m) => (m && typeof m === 'object'
    ? { ch: m.ch, output: m.output, to_mic: m.to_mic, active: m.active, note: m.note, in_place: m.in_place,
      loud: peakOf(m) > -60, slots: Array.isArray(m.slots) ? m.slots.map(slotDrawn) : m.slots }
    : m)) : vs.mixes,
});
const shapeOf = (v) => (Array.isArray(v) ? v.length : v && typeof v === 'object' ? Object.keys(v) : typeof v);
function drawKey(s) {
  let stored = '';
  for (let i = 0; i < localStorage.length; i++) {
    const k = localStorage.key(i);
    if (k && k.startsWith('quorvel.')) stored += k + '=' + localStorage.getItem(k) + ';';
  }
  const st = s && s.state && typeof s.state === 'object' ? { ...s.state, mic_level: shapeOf(s.state.mic_level) } : null;
  const vs = quorvel.lastStatus && typeof quorvel.lastStatus === 'object' ? quorvel.lastStatus : null;
  return JSON.stringify([s && { ...s, state: st }, vs && voiceDrawn(vs), touched, stored]);
}
function renderAll(s) {
  const key = drawKey(s);
  if (key === drawnKey) {
    keepUp(s, true);
    return;
  }
  drawnKey = '';
  renderDevice(s);
  renderMixer(s);
  renderFv(s, true);
  drawnKey = key;
}
// The picture drawn again from the last status, as after a program moved to another channel.
export function redrawDevice() {
  if (status) renderDevice(status);
}

async function poll() {
  try {
    const s = await call('goxlr_status', {});
    setStatus(s);
    if (document.hidden) keepUp(s);
    else renderAll(s);
    // Lights a try-out left off come back at the next connected status, also after a reload.
    if (!tryRunning) settleBlackout();
  } catch (e) {
    err(errText(e));
  }
  setTimeout(poll, 60);
}

// Shown again (from the tray, or restored), the last status is drawn at once; the GoXLR picked
// on the launch screen starts the connection and the poll, once per page load.
export function startStatus() {
  document.addEventListener('visibilitychange', () => {
    if (document.hidden || !status) return;
    try {
      drawnKey = '';
      renderAll(status);
      paintMeters();
    } catch (e) {
      err(errText(e));
    }
  });
  document.addEventListener('quorvel:device', (e) => {
    if (e.detail !== 'goxlr' || started) return;
    started = true;
    call('goxlr_connect', {}).catch(() => {});
    poll();
  });
}
