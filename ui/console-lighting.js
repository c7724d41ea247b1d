// Lighting: presets, the colour wheel, the channel colours that follow the faders, and the
// lights-off try-out.
import { $, el, errText, invoke as call, quorvel, readStored, readStoredJson, writeStored } from './shared.js';
import { CH, clamp, connected, device, err, exec, FADERS, label, state, strips } from './console-base.js';

const PRESETS = {
  quorvel: ['#35c8f0 #9a6cff #3ddc97 #ffb547', '#0b3b4a #2b1a52 #0c3d28 #4a3005', '#35c8f0', '#0a1820', '#35c8f0', '#9a6cff'],
  sunset: ['#ff7a45 #ff4d6d #ffb547 #ff7a45', '#3a1205 #3a0812 #3a2405 #3a1205', '#ff7a45', '#200a04', '#ff4d6d', '#ffb547'],
  forest: ['#3ddc97 #8bd450 #3ddc97 #8bd450', '#06301d #1d300a #06301d #1d300a', '#3ddc97', '#04180e', '#8bd450', '#3ddc97'],
  mono: ['#ffffff #ffffff #ffffff #ffffff', '#303030 #303030 #303030 #303030', '#ffffff', '#101010', '#ffffff', '#ffffff'],
  gold: ['#ffd166 #e0a526 #ffe9a8 #c8841a', '#382e16 #312408 #383325 #2c1d06', '#e0a526', '#161004', '#ffd166', '#ffe9a8'],
  ice: ['#e8fbff #9be7ff #5cc8ff #c9f3ff', '#333738 #223338 #142c38 #2c3538', '#5cc8ff', '#09141a', '#9be7ff', '#e8fbff'],
  ruby: ['#ff1744 #ff5d7a #d5003c #ff1744', '#38050f #38141b #2f000d #38050f', '#ff1744', '#1a0207', '#ff1744', '#ff8fa3'],
  neon: ['#00fff0 #ff2bd6 #faff00 #39ff14', '#003835 #38092f #373800 #0d3804', '#00fff0', '#001a18', '#ff2bd6', '#00fff0'],
  ocean: ['#00b4d8 #0077ff #00e5c3 #3a5bff', '#002830 #001a38 #00322b #0d1438', '#0077ff', '#000c1a', '#00b4d8', '#00e5c3'],
  rose: ['#ff8fc7 #ff5fa2 #ffc2dd #ff76b8', '#381f2c #381524 #382b31 #381a28', '#ff8fc7', '#1a0e14', '#ff5fa2', '#ffc2dd'],
  amethyst: ['#b388ff #7c4dff #d1b3ff #9a4dff', '#271e38 #1b1138 #2e2738 #221138', '#b388ff', '#120e1a', '#7c4dff', '#d1b3ff'],
  lava: ['#ff3d00 #ff9100 #ff1a00 #ffc400', '#380d00 #382000 #380600 #382b00', '#ff3d00', '#1a0600', '#ff9100', '#ffc400'],
  aurora: ['#00ffa3 #00d4ff #7a5cff #ff5ce1', '#003824 #002f38 #1b1438 #381432', '#00ffa3', '#001a10', '#00d4ff', '#ff5ce1'],
  midnight: ['#2f4bff #5a3dff #1f7bff #3a2fff', '#0a1038 #140d38 #071b38 #0d0a38', '#2f4bff', '#05081a', '#5a3dff', '#8ea2ff'],
};
const KEYS = ['top0', 'top1', 'top2', 'top3', 'bottom0', 'bottom1', 'bottom2', 'bottom3', 'on', 'off', 'enc', 'accent'];
const PART_NAME = { on: 'Buttons lit', off: 'Buttons idle', enc: 'Knobs', accent: 'Accent' };
FADERS.forEach((f, i) => {
  PART_NAME['top' + i] = 'Fader ' + f + ' top';
  PART_NAME['bottom' + i] = 'Fader ' + f + ' bottom';
});
const COLOUR = /^#[0-9a-f]{6}$/;

const hex2 = (n) => clamp(Math.round(Number(n) || 0), 0, 255).toString(16).padStart(2, '0');
export function hex(rgb) {
  return Array.isArray(rgb) && rgb.length === 3 ? '#' + rgb.map(hex2).join('') : '#000000';
}
const rgbOf = (t) => [1, 3, 5].map((i) => parseInt(t.slice(i, i + 2), 16));

// One channel (n: 5 red, 3 green, 1 blue) of a colour given by hue, saturation and value.
function hsvChannel(n, h, s, v) {
  const k = (n + h / 60) % 6;
  return Math.round((v - v * s * Math.max(0, Math.min(k, 4 - k, 1))) * 255);
}
function hsvToRgb(h, s, v) {
  return [5, 3, 1].map((n) => hsvChannel(n, h, s, v));
}
function rgbToHsv(rgb) {
  const [r, g, b] = rgb.map((c) => c / 255);
  const mx = Math.max(r, g, b);
  const mn = Math.min(r, g, b);
  const d = mx - mn;
  let h = 0;
  if (d !== 0) {
    if (mx === r) h = (((g - b) / d) % 6 + 6) % 6;
    else if (mx === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h = (h * 60 + 360) % 360;
  }
  return { h, s: mx === 0 ? 0 : d / mx, v: mx };
}

const lightInputs = Object.fromEntries(KEYS.map((k) => [k, '#000000']));
let lightSel = 'top0';
const wheel = { h: 0, s: 0, v: 1 };
export let previewing = false;
let lastFaders = '';
// The console's stored colours (our own last write) are loaded once, at the first connected
// status that carries them, unless the user has already started on colours of their own.
let consoleColoursPending = true;

const following = () => readStored('quorvel.lightfollow', null) !== '0';
// Stored channel colours; anything but "#" and six lower-case hex digits is dropped.
function chColors() {
  const raw = readStoredJson('quorvel.chcolors', {});
  const out = {};
  for (const [k, v] of Object.entries(raw)) if (typeof v === 'string' && COLOUR.test(v)) out[k] = v;
  return out;
}
const topColors = () => [0, 1, 2, 3].map((i) => lightInputs['top' + i]);
const swatch = (k) => $('gx-lights').querySelector(`[data-k="${k}"]`);

function paintSwatch(k) {
  const sw = swatch(k);
  if (sw) sw.style.background = lightInputs[k];
}
function placeDot() {
  const box = $('gx-wheel').closest('.wheel') || $('gx-wheel');
  const r = wheel.h * Math.PI / 180;
  box.style.setProperty('--dx', (50 + Math.cos(r) * wheel.s * 50) + '%');
  box.style.setProperty('--dy', (50 + Math.sin(r) * wheel.s * 50) + '%');
  $('gx-wheel').style.filter = 'brightness(' + (0.25 + 0.75 * wheel.v) + ')';
}

function buildLightGrid() {
  const grid = $('gx-lights');
  grid.replaceChildren();
  const row = (title, small, keys, f) => {
    const r = el('div', 'lightrow' + (f === undefined ? '' : ' frow'));
    const head = el('span', '', title);
    if (f !== undefined) {
      const lch = el('span', 'lch');
      lch.dataset.f = String(f);
      head.append(lch);
    }
    if (small) head.append(' ', el('small', '', small));
    r.append(head);
    for (const k of keys) {
      const b = el('button', 'lsw');
      b.type = 'button';
      b.dataset.k = k;
      b.title = PART_NAME[k];
      b.addEventListener('click', () => selectLight(k));
      r.append(b);
    }
    grid.append(r);
  };
  FADERS.forEach((f, i) => row('Fader ' + f, 'top / bottom', ['top' + i, 'bottom' + i], i));
  row('Buttons', 'lit / idle', ['on', 'off']);
  row('Knobs', '', ['enc']);
  row('Accent', '', ['accent']);
}

// The wheel's pixels are worked out once and put on the canvas at every draw.
let wheelImage = null;
function drawWheel() {
  const canvas = $('gx-wheel');
  const ctx = canvas.getContext && canvas.getContext('2d');
  if (!ctx) return;
  if (!wheelImage) wheelImage = wheelPixels(ctx);
  ctx.putImageData(wheelImage, 0, 0);
}
function wheelPixels(ctx) {
  const r = 120;
  const img = ctx.createImageData(240, 240);
  const px = img.data;
  for (let y = 0; y < 240; y++) {
    for (let x = 0; x < 240; x++) {
      const dx = x - r + 0.5;
      const dy = y - r + 0.5;
      const d = Math.sqrt(dx * dx + dy * dy) / r;
      if (d > 1) continue;
      const h = (Math.atan2(dy, dx) * 180 / Math.PI + 360) % 360;
      // Channel by channel: no list per pixel.
      const o = (y * 240 + x) * 4;
      px[o] = hsvChannel(5, h, d, 1);
      px[o + 1] = hsvChannel(3, h, d, 1);
      px[o + 2] = hsvChannel(1, h, d, 1);
      px[o + 3] = d > 0.985 ? Math.round((1 - d) / 0.015 * 255) : 255;
    }
  }
  return img;
}

function selectLight(k) {
  lightSel = k;
  for (const sw of $('gx-lights').querySelectorAll('.lsw')) sw.classList.toggle('sel', sw.dataset.k === k);
  Object.assign(wheel, rgbToHsv(rgbOf(lightInputs[k])));
  $('gx-wheelv').value = String(Math.round(wheel.v * 100));
  $('gx-wheelhex').value = lightInputs[k];
  $('gx-wheelsw').style.background = lightInputs[k];
  $('gx-wheelpart').textContent = PART_NAME[k];
  placeDot();
}

function storeChColors(colors) {
  writeStored('quorvel.chcolors', JSON.stringify(colors));
}
function setLight(k, colour) {
  lightInputs[k] = colour;
  paintSwatch(k);
  consoleColoursPending = false;
  const st = state();
  const m = /^top(\d)$/.exec(k);
  if (m && st && st.fader_channels && st.fader_channels[Number(m[1])] && following()) {
    storeChColors({ ...chColors(), [st.fader_channels[Number(m[1])]]: colour });
  }
}
function rememberChannelColors() {
  const st = state();
  if (!st || !Array.isArray(st.fader_channels)) return;
  const c = chColors();
  st.fader_channels.forEach((ch, i) => {
    if (ch) c[ch] = lightInputs['top' + i];
  });
  storeChColors(c);
}

function currentLighting() {
  return {
    fader_top: [0, 1, 2, 3].map((i) => rgbOf(lightInputs['top' + i])),
    fader_bottom: [0, 1, 2, 3].map((i) => rgbOf(lightInputs['bottom' + i])),
    button_on: rgbOf(lightInputs.on), button_off: rgbOf(lightInputs.off),
    encoder: rgbOf(lightInputs.enc), accent: rgbOf(lightInputs.accent),
  };
}
function loadLighting(l) {
  [0, 1, 2, 3].forEach((i) => {
    lightInputs['top' + i] = hex(l.fader_top[i]);
    lightInputs['bottom' + i] = hex(l.fader_bottom[i]);
  });
  Object.assign(lightInputs, { on: hex(l.button_on), off: hex(l.button_off), enc: hex(l.encoder), accent: hex(l.accent) });
  KEYS.forEach(paintSwatch);
}

const PROPS = { '--gx-on': 'button_on', '--gx-off': 'button_off', '--gx-knob': 'encoder', '--gx-accent': 'accent' };
export function paintLights(l) {
  for (const [prop, field] of Object.entries(PROPS)) {
    if (l) device.style.setProperty(prop, hex(l[field]));
    else device.style.removeProperty(prop);
  }
  strips().forEach((strip, i) => {
    if (l) {
      strip.style.setProperty('--f-top', hex(l.fader_top[i]));
      strip.style.setProperty('--f-bottom', hex(l.fader_bottom[i]));
    } else {
      strip.style.removeProperty('--f-top');
      strip.style.removeProperty('--f-bottom');
    }
  });
}
function preview() {
  previewing = true;
  paintLights(currentLighting());
}

function fromWheel() {
  const c = hex(hsvToRgb(wheel.h, wheel.s, wheel.v));
  setLight(lightSel, c);
  $('gx-wheelhex').value = c;
  $('gx-wheelsw').style.background = c;
  placeDot();
  preview();
}

export function followLights(st) {
  if (consoleColoursPending && st.lighting) {
    consoleColoursPending = false;
    loadLighting(st.lighting);
    selectLight(lightSel);
  }
  const chans = Array.isArray(st.fader_channels) ? st.fader_channels : [];
  for (const lch of $('gx-lights').querySelectorAll('.lch')) {
    const ch = chans[Number(lch.dataset.f)];
    lch.textContent = ch ? '\u00b7 ' + label(CH, ch) : '';
  }
  const now = chans.join(',');
  if (now === lastFaders) return false;
  const first = lastFaders === '';
  lastFaders = now;
  if (first || !following()) return false;
  const stored = chColors();
  let changed = false;
  chans.forEach((ch, i) => {
    const c = stored[ch];
    if (c && c !== lightInputs['top' + i]) {
      lightInputs['top' + i] = c;
      paintSwatch('top' + i);
      changed = true;
    }
  });
  if (changed) selectLight(lightSel);
  return changed;
}

async function followFaderColors(before) {
  const st = state();
  if (!following() || !st) return;
  const was = Array.isArray(before) ? before : topColors();
  const changed = followLights(st);
  if (!changed && topColors().every((c, i) => c === was[i])) return;
  if (await exec({ SetLighting: currentLighting() })) previewing = false;
}

// Fader assignment from the picture or the Configure page: the fader colours follow 400 ms
// after the answer.
export async function assignFader(fader, channel) {
  const before = topColors();
  await exec({ AssignFader: { fader, channel } });
  setTimeout(() => followFaderColors(before), 400);
}

function loadPreset(key) {
  const p = PRESETS[key];
  if (!p) return;
  const tops = p[0].split(' ');
  const bottoms = p[1].split(' ');
  [0, 1, 2, 3].forEach((i) => {
    lightInputs['top' + i] = tops[i];
    lightInputs['bottom' + i] = bottoms[i];
  });
  Object.assign(lightInputs, { on: p[2], off: p[3], enc: p[4], accent: p[5] });
  KEYS.forEach(paintSwatch);
  if (following()) rememberChannelColors();
}

// The try-out's pending mark stays on this computer: a reload or a disconnect during the
// 3 seconds still brings the lights back.
const BLACKOUT_KEY = 'vesko.blackout';
function blackoutOwed() {
  return readStored(BLACKOUT_KEY, null) === '1';
}
async function lightsBack() {
  try {
    await call('goxlr_exec', { cmd: { Blackout: { on: false } } });
    try {
      localStorage.removeItem(BLACKOUT_KEY);
    } catch (e) { /* storage unavailable: the mark was not kept either */ }
    return true;
  } catch (e) {
    return false;
  }
}
let lightsBackRunning = false;
export async function settleBlackout() {
  if (lightsBackRunning || !blackoutOwed() || !connected()) return;
  lightsBackRunning = true;
  try {
    await lightsBack();
  } finally {
    lightsBackRunning = false;
  }
}
export let tryRunning = false;

export function startLighting() {
  buildLightGrid();
  wireWheel();
  wireLightChoices();
  wireLightsOff();
}

// The colour wheel, its brightness slider and its hex field edit the selected light.
function wireWheel() {
  // The wheel is drawn whenever its canvas gets a size: when its page is first shown (its
  // pixels cost a good part of the page's start and no one sees them before), and again each
  // time the page shows, since a web view may drop a canvas's pixels while it is not shown.
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver((entries) => {
      if (entries.some((e) => e.contentRect.width > 0 && e.contentRect.height > 0)) drawWheel();
    }).observe($('gx-wheel'));
  } else {
    drawWheel();
  }
  const box = $('gx-wheel').closest('.wheel') || $('gx-wheel');
  const pick = (e) => {
    const r = box.getBoundingClientRect();
    const dx = e.clientX - (r.left + r.width / 2);
    const dy = e.clientY - (r.top + r.height / 2);
    wheel.h = (Math.atan2(dy, dx) * 180 / Math.PI + 360) % 360;
    wheel.s = Math.min(1, Math.sqrt(dx * dx + dy * dy) / (r.width / 2));
    if (wheel.v < 0.15) {
      wheel.v = 1;
      $('gx-wheelv').value = '100';
    }
    fromWheel();
  };
  box.addEventListener('pointerdown', (e) => {
    box.setPointerCapture(e.pointerId);
    pick(e);
  });
  box.addEventListener('pointermove', (e) => {
    if (box.hasPointerCapture(e.pointerId)) pick(e);
  });
  $('gx-wheelv').addEventListener('input', () => {
    wheel.v = Number($('gx-wheelv').value) / 100;
    fromWheel();
  });
  $('gx-wheelhex').spellcheck = false;
  $('gx-wheelhex').addEventListener('change', () => {
    const m = /^#?([0-9a-fA-F]{6})$/.exec($('gx-wheelhex').value.trim());
    if (!m) {
      $('gx-wheelhex').value = lightInputs[lightSel];
      return;
    }
    setLight(lightSel, '#' + m[1].toLowerCase());
    selectLight(lightSel);
    preview();
  });
}

// Fader meters, following the fader channels, picking a light on the picture, presets and
// writing the colours.
function wireLightChoices() {
  $('gx-fadermeter').addEventListener('change', () => exec({ SetFaderMeter: { on: $('gx-fadermeter').checked } }));
  $('gx-lightfollow').checked = following();
  $('gx-lightfollow').addEventListener('change', () => {
    writeStored('quorvel.lightfollow', $('gx-lightfollow').checked ? '1' : '0');
    if ($('gx-lightfollow').checked) rememberChannelColors();
  });
  device.addEventListener('click', (e) => {
    if (!$('sec-lighting').classList.contains('on') || !(e.target instanceof Element)) return;
    const led = e.target.closest('.led');
    const strip = e.target.closest('.gx-strip');
    if (led && strip) {
      const i = strips().indexOf(strip);
      const first = strip.querySelector('.led') === led;
      selectLight((first ? 'top' : 'bottom') + i);
    } else if (e.target.closest('.dial, .gx-knob')) {
      selectLight('enc');
    }
  }, true);
  loadPreset('quorvel');
  selectLight('top0');
  $('gx-lightpreset').addEventListener('change', () => {
    consoleColoursPending = false;
    loadPreset($('gx-lightpreset').value);
    selectLight(lightSel);
    preview();
  });
  $('gx-lightapply').addEventListener('click', async () => {
    if (await exec({ SetLighting: currentLighting() })) {
      previewing = false;
      $('gx-lightstate').textContent = 'Written to the GoXLR';
    } else {
      $('gx-lightstate').textContent = '';
    }
  });
}

// Lights off for good, and the 3-second try-out, whose lights come back in every case.
function wireLightsOff() {
  const off = $('gx-lightsoff');
  off.disabled = true;
  call('lights_off_get', {}).then((on) => {
    off.checked = on === true;
  }, () => {}).finally(() => {
    off.disabled = false;
  });
  off.addEventListener('change', async () => {
    try {
      await call('lights_off_set', { on: off.checked });
    } catch (e) {
      off.checked = !off.checked;
      err(errText(e));
    }
  });
  const tryBtn = $('gx-lightstry');
  tryBtn.addEventListener('click', async () => {
    if (tryRunning) return;
    tryRunning = true;
    tryBtn.disabled = true;
    try {
      const st = state();
      if (st && !st.lighting && !(await exec({ SetLighting: currentLighting() }))) return;
      writeStored(BLACKOUT_KEY, '1');
      const ok = await exec({ Blackout: { on: true } });
      if (ok) await new Promise((r) => setTimeout(r, 3000));
      // In every case; when it cannot be sent now, the next connected status sends it.
      await lightsBack();
    } finally {
      tryRunning = false;
      tryBtn.disabled = false;
    }
  });
}
