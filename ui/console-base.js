// The console's shared ground, below every console view: the names of channels, inputs and
// outputs, the last status, the sending of device commands (one in flight per key, held controls,
// the error line), the picture's elements and the pop-up menus' rule. Imports only shared.js.
// Gives: the vocabulary, status and setStatus, connected and state, exec, throttled, hold,
//   release and holdable, device, channelsBox and strips, popupMenu and hideOtherMenus; startBase
//   (goxlr.js starts it first).
import { $, COMMAND_ARGS, errText, invoke as call, quorvelTrue } from './shared.js';

// ---- Vocabulary ----

export const CH = { Mic: 'Mic', LineIn: 'Line In', Console: 'Console', System: 'System', Game: 'Game', Chat: 'Chat',
  Sample: 'Sample', Music: 'Music', Headphones: 'Headphones', MicMonitor: 'Mic Monitor', LineOut: 'Line Out' };
export const IN = { Mic: 'Mic', Chat: 'Chat', Music: 'Music', Game: 'Game', Console: 'Console', LineIn: 'Line In',
  System: 'System', Samples: 'Samples' };
export const OUT = { Headphones: 'Headphones', BroadcastMix: 'Stream Mix', ChatMic: 'Chat Mic', Sampler: 'Sampler',
  LineOut: 'Line Out' };
export const FADERS = ['A', 'B', 'C', 'D'];
export const ORDER = ['Mic', 'Chat', 'Music', 'Game', 'Console', 'LineIn', 'System', 'Sample', 'Headphones', 'MicMonitor',
  'LineOut'];
export const MUTE_BTN = ['Fader1Mute', 'Fader2Mute', 'Fader3Mute', 'Fader4Mute'];
export const KNOBS = ['Reverb', 'Pitch', 'Echo', 'Gender'];
export const KRANGE = { Pitch: [-24, 24], Gender: [-24, 24], Reverb: [0, 24], Echo: [0, 24] };
export const KDESC = { Pitch: 'Voice higher or lower', Gender: 'Deeper or lighter voice', Reverb: 'Room around the voice',
  Echo: 'Repeats of the voice' };
export const VFX0 = { on: false, megaphone: false, robot: false, hardtune: false, gender_range: 25 };
export const BEHAVIOR = { Toggle: 'Press to mute / unmute', PushToMute: 'Hold to mute', PushToTalk: 'Hold to talk' };
export const has = (table, k) => Object.prototype.hasOwnProperty.call(table, k);
export const label = (table, k) => (has(table, k) ? table[k] : String(k));
export const pct = (v) => Math.round((Number(v) || 0) * 100 / 255) + '%';
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export const SPEAKER_SVG = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M2 6h3l4-3v10l-4-3H2z"/>' +
  '<path class="w" d="M11 5.5a3.5 3.5 0 0 1 0 5"/><path class="x" d="M11 6l4 4M15 6l-4 4"/></svg>';

// Filtered voice as the shared state says (absent counts as off).
export const fvMode = () => quorvelTrue('fvMode');

// ---- State ----

export let status = null;
export const setStatus = (s) => { status = s; };
const pending = new Map();
const inflight = new Set();
export const held = new Set();
// Counts what can change the drawing besides the answers: the user's input and released holds.
export let touched = 0;
const releaseTimers = new Map();

export const connected = () => !!(status && status.connected && status.state);
export const state = () => (connected() ? status.state : null);

// The console picture (gx-device) and its channel strips, which several views paint.
export const device = $('gx-device');
export const channelsBox = $('gx-channels');
export const strips = () => [...channelsBox.children];

// ---- Errors, sending, throttling, holding ----

// Every answered command clears the line: it is written only when it changes.
export function err(text) {
  const e = $('gx-error');
  const t = text ? String(text) : '';
  if (e.textContent !== t) e.textContent = t;
  if (e.hidden !== !t) e.hidden = !t;
}

export async function exec(cmd) {
  try {
    await call('goxlr_exec', { cmd });
    err('');
    return true;
  } catch (e) {
    err(errText(e));
    return false;
  }
}

// At most one command in flight per key; values that arrive meanwhile replace each other and
// only the newest is sent after the answer.
export async function throttled(key, makeCmd, value) {
  pending.set(key, { makeCmd, value });
  if (inflight.has(key)) return;
  inflight.add(key);
  try {
    while (pending.has(key)) {
      const next = pending.get(key);
      pending.delete(key);
      await exec(next.makeCmd(next.value));
    }
  } finally {
    inflight.delete(key);
  }
}
export const setVolume = (channel, v) =>
  throttled('vol-' + channel, (x) => ({ SetVolume: { channel, value: x } }), v);

export function hold(target) {
  clearTimeout(releaseTimers.get(target));
  releaseTimers.delete(target);
  held.add(target);
}
export function release(target, ms) {
  clearTimeout(releaseTimers.get(target));
  releaseTimers.set(target, setTimeout(() => {
    releaseTimers.delete(target);
    held.delete(target);
    touched++;
  }, ms));
}
export function holdable(target) {
  target.addEventListener('pointerdown', () => hold(target));
  target.addEventListener('pointerup', () => release(target, 300));
  target.addEventListener('pointercancel', () => release(target, 300));
  target.addEventListener('keydown', () => {
    hold(target);
    release(target, 300);
  });
  return target;
}
export const focused = (e) => document.activeElement === e;

// ---- Pop-up menus ----

// The console's pop-up menus (a strip's programs, a channel's filters) show one at a time, and
// each hides at a click outside it.
const menuHides = [];
export function popupMenu(menu, hide) {
  menuHides.push(hide);
  document.addEventListener('click', (e) => {
    if (!menu.hidden && !(e.target instanceof Node && menu.contains(e.target))) hide();
  });
}
export function hideOtherMenus(hide) {
  for (const h of menuHides) if (h !== hide) h();
}

// ---- Start ----

// The console's commands, and the count of the user's input that the status loop's drawing
// follows (its listeners come before every view's).
export function startBase() {
  Object.assign(COMMAND_ARGS, {
    goxlr_status: {}, goxlr_connect: {}, goxlr_exec: { cmd: 'json' }, goxlr_set_bindings: { bindings: 'json' },
    install_goxlr_driver: {}, lights_off_get: {}, lights_off_set: { on: 'bool' },
  });
  for (const type of ['input', 'change', 'pointerdown', 'pointerup', 'click', 'keydown', 'focusin', 'focusout']) {
    document.addEventListener(type, () => { touched++; }, true);
  }
}
