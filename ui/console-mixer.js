// Volumes, routing, the console microphone and the activity line. Paints the Configure and
// Effects pages and reconciles every channel mix at each status, so it sits above them.
import { $, el, tr } from './shared.js';
import {
  CH, exec, FADERS, finite, focused, fvMode, has, held, holdable, IN, label, ORDER, OUT, pct, setVolume, state,
  throttled,
} from './console-base.js';
import { ensureMicMonitor, renderConfigure, renderEffects } from './console-effects.js';
import { hex } from './console-lighting.js';
import { canMixCh, reconcileMix, setToMic, wantMicChoice } from './console-mixes.js';
import { stopHearing } from './console-voice.js';

let othersKey = '';
let noteTimer = 0;
let logShown = null;

function routeNote(text) {
  const n = $('gx-routenote');
  n.textContent = text || '';
  n.hidden = !text;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => {
    n.hidden = true;
    n.textContent = '';
  }, 20000);
}

function gainHint(db) {
  const low = db < 42;
  const high = db > 62;
  const text = low ? 'Low: recommended 42 to 62 dB' : high ? 'High: recommended 42 to 62 dB' : 'Recommended 42 to 62 dB';
  for (const h of document.querySelectorAll('.gainhint')) {
    h.textContent = text;
    h.classList.toggle('warn', low || high);
  }
}

export function buildMixer(caps) {
  const gain = $('gx-gain');
  const range = caps.mic_analog_gain || {};
  if (finite(range.min_db)) gain.min = String(range.min_db);
  if (finite(range.max_db)) gain.max = String(range.max_db);
  const grid = $('gx-matrix');
  grid.replaceChildren();
  const head = el('thead');
  const hr = el('tr');
  hr.append(el('th'));
  for (const o of caps.route_outputs || []) hr.append(el('th', '', label(OUT, o)));
  head.append(hr);
  const body = el('tbody');
  for (const i of caps.route_inputs || []) {
    const row = el('tr');
    row.append(el('th', '', label(IN, i)));
    for (const o of caps.route_outputs || []) {
      const td = el('td');
      const box = el('input');
      box.type = 'checkbox';
      box.dataset.in = i;
      box.dataset.out = o;
      box.title = tr(label(IN, i)) + ' ' + tr('\u2192') + ' ' + tr(label(OUT, o));
      box.addEventListener('change', () => routeChanged(box, i, o, box.checked));
      td.append(box);
      row.append(td);
    }
    body.append(row);
  }
  grid.append(head, body);
  othersKey = null;
}

async function routeChanged(box, i, o, on) {
  if (i === 'Mic' && o === 'Sampler' && !on && fvMode()) {
    box.checked = true;
    await stopHearing();
    routeNote('Mic \u2192 Sampler carries your voice to VESKO DUO, so it stays on (off = nobody hears you). To stop hearing yourself, VESKO DUO turned off what plays your voice in your headphones instead: Samples \u2192 Headphones, Mic \u2192 Headphones and Hear myself.');
    return;
  }
  if (o === 'ChatMic' && canMixCh(i)) {
    await setToMic(i, on);
    return;
  }
  const ok = await exec({ SetRoute: { input: i, output: o, enabled: on } });
  const st = state();
  if (ok && on && i === 'Mic' && o === 'Headphones' && st && st.volumes) await ensureMicMonitor(st.volumes.MicMonitor);
}

function volumeStrips(st, caps) {
  const list = ORDER.filter((c) => (caps.channels || []).includes(c) && !(c === 'Sample' && fvMode()));
  const box = $('gx-volumes');
  if (list.join(',') !== othersKey) {
    othersKey = list.join(',');
    box.replaceChildren();
    for (const ch of list) {
      const strip = el('label', 'vstrip');
      strip.dataset.ch = ch;
      const fd = el('span', 'fd');
      const val = el('b', '', '\u00b7');
      const slider = holdable(el('input'));
      slider.type = 'range';
      slider.min = '0';
      slider.max = '255';
      slider.step = '1';
      slider.addEventListener('input', () => {
        val.textContent = pct(slider.value);
        setVolume(ch, Number(slider.value));
      });
      const track = el('span', 'vfader');
      track.append(slider);
      strip.append(fd, val, track, el('span', 'cn', label(CH, ch)));
      box.append(strip);
    }
  }
  const top = st.lighting && Array.isArray(st.lighting.fader_top) ? st.lighting.fader_top : null;
  for (const strip of box.children) {
    const ch = strip.dataset.ch;
    const slider = strip.querySelector('input');
    const v = (st.volumes || {})[ch] || 0;
    if (!held.has(slider)) slider.value = String(v);
    strip.querySelector('b').textContent = pct(held.has(slider) ? slider.value : v);
    const f = (st.fader_channels || []).indexOf(ch);
    const fd = strip.querySelector('.fd');
    fd.textContent = f >= 0 ? FADERS[f] : '';
    if (f >= 0) fd.title = 'On fader ' + FADERS[f];
    else fd.removeAttribute('title');
    strip.classList.toggle('onfader', f >= 0);
    strip.classList.toggle('muted', f >= 0 && !!st.fader_muted[f]);
    if (f >= 0 && top) strip.style.setProperty('--f-top', hex(top[f]));
    else strip.style.removeProperty('--f-top');
  }
}

export function renderMixer(s) {
  if (!s || !s.connected || !s.state) return;
  const st = s.state;
  const caps = s.caps || {};
  const type = $('gx-mictype');
  if (!focused(type) && $('gx-phantom').hidden) type.value = st.mic_type || 'Dynamic';
  const gain = Number((st.mic_gain_db || {})[st.mic_type]) || 0;
  const slider = $('gx-gain');
  if (!held.has(slider)) slider.value = String(gain);
  $('gx-gainval').textContent = (held.has(slider) ? slider.value : gain) + ' dB';
  gainHint(held.has(slider) ? Number(slider.value) : gain);
  renderConfigure(s);
  renderEffects(st, caps);
  volumeStrips(st, caps);
  for (const ch of ORDER) reconcileMix(ch);
  const want = wantMicChoice();
  for (const box of $('gx-matrix').querySelectorAll('input[type="checkbox"]')) {
    const i = box.dataset.in;
    const o = box.dataset.out;
    const routed = Array.isArray((st.routing || {})[i]) && st.routing[i].includes(o);
    box.checked = o === 'ChatMic' && canMixCh(i) && has(want, i) ? want[i] === true : routed;
  }
  // The activity list from text nodes; rewritten only when the console's own text changed.
  const log = Array.isArray(s.log) ? s.log.map(String) : [];
  const joined = log.join('\n');
  if (joined !== logShown) {
    logShown = joined;
    $('gx-log').replaceChildren(...log.map((line) => el('li', '', line)));
  }
}

// The microphone's gain and type, with the phantom power question for a condenser.
export function startMixer() {
  $('gx-gain').addEventListener('input', () => {
    const v = Number($('gx-gain').value);
    $('gx-gainval').textContent = v + ' dB';
    gainHint(v);
    const st = state();
    const type = (st && st.mic_type) || 'Dynamic';
    throttled('micgain', (x) => ({ SetMicGain: { mic_type: type, gain_db: x } }), v);
  });
  holdable($('gx-gain'));

  $('gx-mictype').addEventListener('change', () => {
    const v = $('gx-mictype').value;
    if (v === 'Condenser') {
      $('gx-phantom').hidden = false;
      return;
    }
    $('gx-phantom').hidden = true;
    exec({ SetMicType: { mic_type: v, confirm_phantom_power: false } });
  });
  $('gx-phantom-ok').addEventListener('click', () => {
    $('gx-phantom').hidden = true;
    exec({ SetMicType: { mic_type: 'Condenser', confirm_phantom_power: true } });
  });
  $('gx-phantom-no').addEventListener('click', () => {
    $('gx-phantom').hidden = true;
    const st = state();
    $('gx-mictype').value = (st && st.mic_type) || 'Dynamic';
  });
}
