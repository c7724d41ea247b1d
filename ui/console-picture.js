// The console picture: the channel strips with their faders, mute buttons and chips, the
// picture's fixed buttons, and the level bars of the voice path. Above the views whose controls
// its strips carry (programs, channel mixes, knobs and effects, fader colours); the status loop
// builds and paints it.
import { $, el, everyWhileSeen, quorvel } from './shared.js';
import {
  CH, channelsBox, clamp, connected, device, exec, FADERS, finite, held, hold, label, MUTE_BTN, pct, release, setVolume,
  SPEAKER_SVG, state, status, strips,
} from './console-base.js';
import { openApps } from './console-apps.js';
import { knobRing, modelKnobs, pressFx } from './console-effects.js';
import { assignFader } from './console-lighting.js';
import { openMix, setToMic, wantMicChoice } from './console-mixes.js';

// ---- The console picture ----

// Placing a cap reads the track's height, which lays the page out when anything was written
// before it: a status places a cap again only when its value changed, and a change of the
// picture's size places them all (the observer runs when the layout is already done).
export let capPlaced = new WeakMap();
export function placeCap(strip, v) {
  const track = strip.querySelector('.gx-track');
  const cap = strip.querySelector('.gx-cap');
  const h = track.offsetHeight - cap.offsetHeight;
  cap.style.top = ((1 - v / 255) * h) + 'px';
  strip.dataset.fv = String(v);
  strip.querySelector('.gx-val').textContent = pct(v);
  capPlaced.set(strip, v);
}

function buildStrip(caps, i) {
  const f = FADERS[i];
  const strip = el('div', 'gx-strip');
  strip.dataset.fader = f;
  const lcd = el('select', 'gx-lcd');
  lcd.title = 'Channel on fader ' + f;
  for (const ch of caps.channels || []) {
    const o = el('option', '', label(CH, ch));
    o.value = ch;
    lcd.append(o);
  }
  lcd.addEventListener('change', () => assignFader(f, lcd.value));
  const val = el('b', 'gx-val', '\u00b7');
  const zone = el('div', 'gx-fz');
  const track = el('div', 'gx-track');
  const cap = el('div', 'gx-cap');
  track.append(el('div', 'gx-slot'), cap);
  zone.append(el('i', 'led'), track, el('i', 'led'));
  const drag = (e) => {
    const box = track.getBoundingClientRect();
    const capH = cap.getBoundingClientRect().height || 34;
    const room = Math.max(1, box.height - capH);
    const y = clamp(e.clientY - box.top - capH / 2, 0, room);
    const v = Math.round((1 - y / room) * 255);
    placeCap(strip, v);
    const ch = connected() ? status.state.fader_channels[i] : null;
    if (ch) setVolume(ch, v);
  };
  track.addEventListener('pointerdown', (e) => {
    hold(track);
    track.setPointerCapture(e.pointerId);
    drag(e);
  });
  track.addEventListener('pointermove', (e) => {
    if (held.has(track) && track.hasPointerCapture(e.pointerId)) drag(e);
  });
  track.addEventListener('pointerup', () => release(track, 400));
  track.addEventListener('pointercancel', () => release(track, 400));
  const mute = el('button', 'gx-btn mute');
  mute.type = 'button';
  mute.dataset.btn = MUTE_BTN[i];
  mute.title = 'Mute';
  mute.innerHTML = SPEAKER_SVG;
  mute.addEventListener('click', () => {
    const st = state();
    if (st) exec({ SetFaderMute: { fader: f, muted: !st.fader_muted[i] } });
  });
  // The strip's chips act for its channel and keep their clicks from the page.
  const chip = (cls, text, title, act) => {
    const b = el('button', cls, text);
    b.type = 'button';
    b.title = title;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      const st = state();
      if (st) act(st.fader_channels[i], b);
    });
    return b;
  };
  const apps = chip('gx-apps', 'APPS', 'Apps on this channel', (ch, b) => openApps(b, ch));
  const tomic = el('div', 'gx-tomic');
  const tmOn = chip('tm-on', 'MIC', 'Send this channel into my mic', (ch) => setToMic(ch, wantMicChoice()[ch] !== true));
  const tmFx = chip('tm-fx', 'FX', 'Filters for this channel into my mic', (ch, b) => openMix(ch, b));
  tomic.append(tmOn, tmFx);
  strip.append(lcd, val, zone, mute, apps, tomic);
  return strip;
}

export function buildDevice(caps) {
  channelsBox.replaceChildren();
  FADERS.forEach((_, i) => channelsBox.append(buildStrip(caps, i)));
  const knobs = $('gx-knobs');
  knobs.replaceChildren();
  for (const k of modelKnobs(caps)) {
    const box = el('div', 'gx-knob');
    box.append(knobRing(k, 'ring'), el('span', '', k.toUpperCase()));
    knobs.append(box);
  }
}

// ---- Level bars ----

// A null level (a peak that was not finite) is silence.
function meterFrac(db) {
  if (typeof db !== 'number' || !Number.isFinite(db)) return 0;
  return clamp((db + 60) / 60, 0, 1);
}

export function paintMeters() {
  const st = state();
  if (document.hidden || !st || !channelsBox.children.length) return;
  const vs = quorvel.lastStatus;
  const running = !!(vs && vs.running);
  const levels = running && vs.channel_db && typeof vs.channel_db === 'object' ? { ...vs.channel_db } : {};
  if (running && Array.isArray(vs.out_peak_db) && vs.out_peak_db.length) {
    levels.Mic = Math.max(...vs.out_peak_db.map((v) => (finite(v) ? v : -120)));
  }
  const chans = st.fader_channels || [];
  const mutedCh = (c) => chans.some((fc, i) => fc === c && st.fader_muted[i]);
  const post = (c) => (mutedCh(c) ? 0 : ((st.volumes || {})[c] || 0) / 255 * meterFrac(levels[c]));
  const bus = (o) => {
    let m = 0;
    for (const [input, outs] of Object.entries(st.routing || {})) {
      if (Array.isArray(outs) && outs.includes(o)) m = Math.max(m, post(input === 'Samples' ? 'Sample' : input));
    }
    return m;
  };
  strips().forEach((strip, i) => {
    const ch = chans[i];
    const lv = ch === 'Headphones' ? bus('Headphones') : ch === 'LineOut' ? bus('LineOut')
      : ch === 'MicMonitor' ? meterFrac(levels.Mic) : meterFrac(levels[ch]);
    const fv = (Number(strip.dataset.fv) || 0) / 255;
    const height = st.fader_muted[i] ? 0 : lv * fv;
    const text = (height * 100).toFixed(1) + '%';
    if (strip.style.getPropertyValue('--lv') !== text) strip.style.setProperty('--lv', text);
  });
}

// A change of the picture's size places the caps again; the fixed buttons are wired once; the
// level bars repaint every 50 ms while the page is seen.
export function startPicture() {
  new ResizeObserver(() => {
    capPlaced = new WeakMap();
    for (const strip of strips()) {
      if (strip.dataset.fv !== undefined && !held.has(strip.querySelector('.gx-track'))) {
        placeCap(strip, Number(strip.dataset.fv) || 0);
      }
    }
  }).observe(channelsBox);
  for (const b of device.querySelectorAll('.gx-fxcol [data-btn]')) b.addEventListener('click', () => pressFx(b.dataset.btn));
  $('gx-cough').addEventListener('click', () => {
    const st = state();
    if (st) exec({ SetCoughMute: { muted: !st.cough_muted } });
  });
  everyWhileSeen(paintMeters, 50);
}
