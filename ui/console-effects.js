// Knobs, voice effects, and the Configure page (fader channels, button behaviour, monitor).
import { $, el, errText, invoke as call, tr } from './shared.js';
import {
  BEHAVIOR, CH, clamp, exec, FADERS, focused, has, held, hold, holdable, KDESC, KNOBS, KRANGE, label, MUTE_BTN, pct,
  release, setVolume, state, status, throttled, VFX0,
} from './console-base.js';
import { assignFader, hex } from './console-lighting.js';

// Hearing oneself needs the Mic Monitor level on the device: the reported one, else 191.
export function ensureMicMonitor(level) {
  const v = Number(level) || 0;
  return exec({ SetVolume: { channel: 'MicMonitor', value: v > 0 ? v : 191 } });
}

const centred = (k) => k === 'Pitch' || k === 'Gender';
function knobAngle(k, v) {
  const [lo, hi] = KRANGE[k] || [0, 24];
  return -135 + 270 * (clamp(Number(v) || 0, lo, hi) - lo) / (hi - lo);
}
export function paintKnob(ring, k, v) {
  const a = knobAngle(k, v);
  const rest = centred(k) ? 0 : -135;
  const dial = ring.querySelector('.dial');
  if (dial) dial.style.transform = 'rotate(' + a + 'deg)';
  ring.style.setProperty('--a0', (Math.min(rest, a) + 135) + 'deg');
  ring.style.setProperty('--a1', (Math.max(rest, a) + 135) + 'deg');
  ring.title = tr(k) + ': ' + v;
  const out = ring.parentElement && ring.parentElement.querySelector('output');
  if (out) out.textContent = (centred(k) && v > 0 ? '+' : '') + v;
}
function setKnob(k, v) {
  const [lo, hi] = KRANGE[k] || [0, 24];
  const x = clamp(Math.round(v), lo, hi);
  for (const ring of document.querySelectorAll(`[data-ring="${k}"]`)) paintKnob(ring, k, x);
  throttled('enc-' + k, (n) => ({ SetEncoder: { encoder: k, value: n } }), x);
  return x;
}
// The knobs the model has, in the hardware's order; one turnable ring with its dial.
export const modelKnobs = (caps) => KNOBS.filter((n) => (caps.encoders || []).includes(n));
export function knobRing(k, cls) {
  const ring = el('div', cls);
  ring.dataset.ring = k;
  const dial = el('div', 'dial');
  dial.dataset.knob = k;
  ring.append(dial);
  knobDrag(ring, k);
  return ring;
}
function knobDrag(ring, k) {
  ring.tabIndex = 0;
  const reported = () => {
    const st = state();
    return (st && st.encoders && st.encoders[k]) || 0;
  };
  let fromY = 0;
  let fromV = 0;
  ring.addEventListener('pointerdown', (e) => {
    hold(ring);
    ring.setPointerCapture(e.pointerId);
    fromY = e.clientY;
    fromV = reported();
  });
  ring.addEventListener('pointermove', (e) => {
    if (ring.hasPointerCapture(e.pointerId)) setKnob(k, fromV + (fromY - e.clientY) / 5);
  });
  ring.addEventListener('pointerup', () => release(ring, 400));
  ring.addEventListener('pointercancel', () => release(ring, 400));
  ring.addEventListener('wheel', (e) => {
    e.preventDefault();
    hold(ring);
    setKnob(k, reported() + (e.deltaY < 0 ? 1 : -1));
    release(ring, 400);
  }, { passive: false });
  ring.addEventListener('keydown', (e) => {
    const step = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    hold(ring);
    setKnob(k, reported() + step);
    release(ring, 400);
  });
}

function vfxNow() {
  const st = state();
  return { ...VFX0, ...((st && st.voice_fx) || {}) };
}
const setVfx = (change) => exec({ SetVoiceFx: { ...vfxNow(), ...change } });
const FX_FLAG = { EffectFx: 'on', EffectMegaphone: 'megaphone', EffectRobot: 'robot', EffectHardTune: 'hardtune' };
export function pressFx(btn) {
  if (!has(FX_FLAG, btn)) return undefined;
  const v = vfxNow();
  const flag = FX_FLAG[btn];
  v[flag] = !v[flag];
  if (flag !== 'on' && !v.on) v.on = true;
  return exec({ SetVoiceFx: v });
}

export function buildEffects(caps) {
  $('sec-effects').classList.toggle('nofx', !caps.voice_effects);
  const box = $('fx-knobs');
  box.replaceChildren();
  for (const k of modelKnobs(caps)) {
    const tile = el('div', 'fx-knob');
    tile.append(knobRing(k, 'ring big'), el('span', '', k), el('output', '', '0'), el('small', 'desc', KDESC[k]));
    box.append(tile);
  }
}

export function renderEffects(st, caps) {
  const v = { ...VFX0, ...(st.voice_fx || {}) };
  $('fx-on').checked = !!v.on;
  for (const box of document.querySelectorAll('#sec-effects [data-vfx]')) {
    const on = !!v[box.dataset.vfx];
    box.checked = on;
    box.closest('.fx-tile').classList.toggle('on', !!v.on && on);
  }
  $('sec-effects').classList.toggle('fxoff', !v.on);
  if (!focused($('fx-gender'))) $('fx-gender').value = String(v.gender_range);
  $('fx-state').textContent = !caps.voice_effects ? 'This GoXLR model has no voice effects.'
    : st.voice_fx ? (v.on ? 'Effects on, last set by VESKO DUO.' : 'Effects off, last set by VESKO DUO.')
      : 'Not set by VESKO DUO yet: the GoXLR keeps what was last set on it. Press FX or an effect to take over.';
}

function cfgErr(msg) {
  const e = $('gx-cfgmsg');
  e.textContent = msg || '';
  e.hidden = !msg;
}
async function setBehavior(button, behavior) {
  const b = status && status.bindings && typeof status.bindings === 'object'
    ? JSON.parse(JSON.stringify(status.bindings)) : {};
  if (!b.behaviors || typeof b.behaviors !== 'object') b.behaviors = {};
  b.behaviors[button] = behavior;
  try {
    await call('goxlr_set_bindings', { bindings: b });
    cfgErr('');
  } catch (e) {
    cfgErr(errText(e));
  }
}
const bound = (button, fallback) => {
  const b = status && status.bindings && status.bindings.behaviors;
  return b && typeof b[button] === 'string' ? b[button] : fallback;
};

export function buildConfigure(caps) {
  const box = $('gx-faders');
  box.replaceChildren();
  FADERS.forEach((f, i) => {
    if (!(caps.faders || []).includes(f)) return;
    const row = el('div', 'cfg-fader');
    row.dataset.fader = String(i);
    const chLabel = el('label', '', 'Channel');
    const ch = el('select', 'ch');
    for (const c of caps.channels || []) {
      const o = el('option', '', label(CH, c));
      o.value = c;
      ch.append(o);
    }
    ch.addEventListener('change', () => assignFader(f, ch.value));
    chLabel.append(ch);
    const bhLabel = el('label', '', 'Mute button');
    const bh = el('select', 'bh');
    for (const [k, t] of Object.entries(BEHAVIOR)) {
      const o = el('option', '', t);
      o.value = k;
      bh.append(o);
    }
    bh.addEventListener('change', () => setBehavior(MUTE_BTN[i], bh.value));
    bhLabel.append(bh);
    row.append(el('span', 'fl', f), chLabel, bhLabel);
    box.append(row);
  });
}

export function renderConfigure(s) {
  const st = s.state;
  const top = st.lighting && Array.isArray(st.lighting.fader_top) ? st.lighting.fader_top : null;
  for (const row of $('gx-faders').children) {
    const i = Number(row.dataset.fader);
    const ch = row.querySelector('.ch');
    const bh = row.querySelector('.bh');
    if (!focused(ch)) ch.value = st.fader_channels[i];
    if (!focused(bh)) bh.value = bound(MUTE_BTN[i], 'Toggle');
    if (top) row.style.setProperty('--f-top', hex(top[i]));
  }
  if (!focused($('gx-coughmode'))) $('gx-coughmode').value = bound('Cough', 'PushToMute');
  const routing = st.routing || {};
  $('gx-monitor').checked = Array.isArray(routing.Mic) && routing.Mic.includes('Headphones');
  const lvl = $('gx-monlvl');
  const v = (st.volumes || {}).MicMonitor || 0;
  if (!held.has(lvl)) lvl.value = String(v);
  $('gx-monval').textContent = pct(held.has(lvl) ? lvl.value : v);
}

// The Effects page's switches, and the Configure page's cough button and headphone jack.
export function startEffects() {
  $('fx-on').addEventListener('change', () => setVfx({ on: $('fx-on').checked }));
  for (const box of document.querySelectorAll('#sec-effects [data-vfx]')) {
    box.addEventListener('change', () => setVfx(box.checked ? { [box.dataset.vfx]: true, on: true } : { [box.dataset.vfx]: false }));
  }
  $('fx-gender').addEventListener('change', () => setVfx({ gender_range: Number($('fx-gender').value) }));
  $('gx-coughmode').addEventListener('change', () => setBehavior('Cough', $('gx-coughmode').value));
  $('gx-monitor').addEventListener('change', async () => {
    const on = $('gx-monitor').checked;
    const ok = await exec({ SetRoute: { input: 'Mic', output: 'Headphones', enabled: on } });
    if (ok && on) await ensureMicMonitor($('gx-monlvl').value);
  });
  holdable($('gx-monlvl')).addEventListener('input', () => {
    const v = Number($('gx-monlvl').value);
    $('gx-monval').textContent = pct(v);
    setVolume('MicMonitor', v);
  });
}
