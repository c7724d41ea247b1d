// The console: picture, status loop, volumes, routing, effects and lighting.
// Everything shown comes from the console's state in the last status answer; every write is one
// device command, sent only when the user changes something. Connecting writes nothing.
// Takes: readStored, readStoredJson, writeStored, COMMAND_ARGS and everyWhileSeen (devices.js);
//   window.invoke, window.sendHear, window.backupSoon, window.hookTrue and window.quorvel.lastStatus,
//   current, signal, waiting, inputDead, library, filterName and quickCtl (app.js); the document
//   event "quorvel:device" (devices.js), which starts it.
// Gives: window.quorvel.micDb, followFaderColors, fvWanted, fvMode, voiceFiltered, stopHearing,
//   faderMakeup, fixHearFader and listenCh.
'use strict';
(() => {

  Object.assign(COMMAND_ARGS, {
    goxlr_status: {}, goxlr_connect: {}, goxlr_exec: { cmd: 'json' }, goxlr_set_bindings: { bindings: 'json' },
    install_goxlr_driver: {}, lights_off_get: {}, lights_off_set: { on: 'bool' },
  });

  // The voice script's binding, shared.
  function call(cmd, args) {
    if (typeof window.invoke !== 'function') return Promise.reject('not running inside VESKO DUO');
    return window.invoke(cmd, args);
  }
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

  const $ = (id) => document.getElementById(id);
  const Q = (window.quorvel = window.quorvel || {});
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- Vocabulary ----

  const CH = { Mic: 'Mic', LineIn: 'Line In', Console: 'Console', System: 'System', Game: 'Game', Chat: 'Chat',
    Sample: 'Sample', Music: 'Music', Headphones: 'Headphones', MicMonitor: 'Mic Monitor', LineOut: 'Line Out' };
  const IN = { Mic: 'Mic', Chat: 'Chat', Music: 'Music', Game: 'Game', Console: 'Console', LineIn: 'Line In',
    System: 'System', Samples: 'Samples' };
  const OUT = { Headphones: 'Headphones', BroadcastMix: 'Stream Mix', ChatMic: 'Chat Mic', Sampler: 'Sampler',
    LineOut: 'Line Out' };
  const FADERS = ['A', 'B', 'C', 'D'];
  const ORDER = ['Mic', 'Chat', 'Music', 'Game', 'Console', 'LineIn', 'System', 'Sample', 'Headphones', 'MicMonitor',
    'LineOut'];
  const MUTE_BTN = ['Fader1Mute', 'Fader2Mute', 'Fader3Mute', 'Fader4Mute'];
  const KNOBS = ['Reverb', 'Pitch', 'Echo', 'Gender'];
  const KRANGE = { Pitch: [-24, 24], Gender: [-24, 24], Reverb: [0, 24], Echo: [0, 24] };
  const KDESC = { Pitch: 'Voice higher or lower', Gender: 'Deeper or lighter voice', Reverb: 'Room around the voice',
    Echo: 'Repeats of the voice' };
  const VFX0 = { on: false, megaphone: false, robot: false, hardtune: false, gender_range: 25 };
  const BEHAVIOR = { Toggle: 'Press to mute / unmute', PushToMute: 'Hold to mute', PushToTalk: 'Hold to talk' };
  const has = (table, k) => Object.prototype.hasOwnProperty.call(table, k);
  const label = (table, k) => (has(table, k) ? table[k] : String(k));
  const pct = (v) => Math.round((Number(v) || 0) * 100 / 255) + '%';
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  const SPEAKER_SVG = '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M2 6h3l4-3v10l-4-3H2z"/>' +
    '<path class="w" d="M11 5.5a3.5 3.5 0 0 1 0 5"/><path class="x" d="M11 6l4 4M15 6l-4 4"/></svg>';

  // ---- Hooks of the console parts that build on this one (apps, channel mixes, filtered
  // voice). An absent hook is skipped and its controls do nothing. ----

  const hooks = {
    paintAppsChip: null, openApps: null, setToMic: null, canMix: null, wantMic: null, openMix: null, paintToMic: null,
    reconcileMix: null, renderFv: null, keepMix: null,
  };
  function hook(name, ...args) {
    const f = hooks[name];
    return typeof f === 'function' ? f(...args) : undefined;
  }
  // The voice page's reader of a hook (absent counts as false).
  const qTrue = (name) => typeof window.hookTrue === 'function' && window.hookTrue(name);
  const fvMode = () => qTrue('fvMode');
  const canMix = (ch) => hook('canMix', ch) === true;
  function wantMic() {
    const w = hook('wantMic');
    return w && typeof w === 'object' ? w : {};
  }

  // ---- Script state ----

  let status = null;
  let builtFor = '';
  const pending = new Map();
  const inflight = new Set();
  const held = new Set();
  // Counts what can change the drawing besides the answers: the user's input and released holds.
  let touched = 0;
  for (const type of ['input', 'change', 'pointerdown', 'pointerup', 'click', 'keydown', 'focusin', 'focusout']) {
    document.addEventListener(type, () => { touched++; }, true);
  }
  let started = false;
  const releaseTimers = new Map();

  const connected = () => !!(status && status.connected && status.state);
  const state = () => (connected() ? status.state : null);

  // ---- Errors, sending, throttling, holding ----

  // Every answered command clears the line: it is written only when it changes.
  function err(text) {
    const e = $('gx-error');
    const t = text ? String(text) : '';
    if (e.textContent !== t) e.textContent = t;
    if (e.hidden !== !t) e.hidden = !t;
  }

  async function exec(cmd) {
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
  async function throttled(key, makeCmd, value) {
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
  const setVolume = (channel, v) =>
    throttled('vol-' + channel, (x) => ({ SetVolume: { channel, value: x } }), v);

  function hold(target) {
    clearTimeout(releaseTimers.get(target));
    releaseTimers.delete(target);
    held.add(target);
  }
  function release(target, ms) {
    clearTimeout(releaseTimers.get(target));
    releaseTimers.set(target, setTimeout(() => {
      releaseTimers.delete(target);
      held.delete(target);
      touched++;
    }, ms));
  }
  function holdable(target) {
    target.addEventListener('pointerdown', () => hold(target));
    target.addEventListener('pointerup', () => release(target, 300));
    target.addEventListener('pointercancel', () => release(target, 300));
    target.addEventListener('keydown', () => {
      hold(target);
      release(target, 300);
    });
    return target;
  }
  const focused = (e) => document.activeElement === e;

  // ---- The console picture ----

  const device = $('gx-device');
  const channelsBox = $('gx-channels');
  const strips = () => [...channelsBox.children];

  // Placing a cap reads the track's height, which lays the page out when anything was written
  // before it: a status places a cap again only when its value changed, and a change of the
  // picture's size places them all (the observer runs when the layout is already done).
  let capPlaced = new WeakMap();
  function placeCap(strip, v) {
    const track = strip.querySelector('.gx-track');
    const cap = strip.querySelector('.gx-cap');
    const h = track.offsetHeight - cap.offsetHeight;
    cap.style.top = ((1 - v / 255) * h) + 'px';
    strip.dataset.fv = String(v);
    strip.querySelector('.gx-val').textContent = pct(v);
    capPlaced.set(strip, v);
  }
  new ResizeObserver(() => {
    capPlaced = new WeakMap();
    for (const strip of strips()) {
      if (strip.dataset.fv !== undefined && !held.has(strip.querySelector('.gx-track'))) {
        placeCap(strip, Number(strip.dataset.fv) || 0);
      }
    }
  }).observe(channelsBox);

  // Fader assignment from the picture or the Configure page: the fader colours follow 400 ms
  // after the answer.
  async function assignFader(fader, channel) {
    const before = topColors();
    await exec({ AssignFader: { fader, channel } });
    setTimeout(() => {
      if (typeof Q.followFaderColors === 'function') Q.followFaderColors(before);
    }, 400);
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
    const apps = chip('gx-apps', 'APPS', 'Apps on this channel', (ch, b) => hook('openApps', b, ch));
    const tomic = el('div', 'gx-tomic');
    const tmOn = chip('tm-on', 'MIC', 'Send this channel into my mic', (ch) => hook('setToMic', ch, wantMic()[ch] !== true));
    const tmFx = chip('tm-fx', 'FX', 'Filters for this channel into my mic', (ch, b) => hook('openMix', ch, b));
    tomic.append(tmOn, tmFx);
    strip.append(lcd, val, zone, mute, apps, tomic);
    return strip;
  }

  function buildDevice(caps) {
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
  // The picture's fixed buttons are wired once.
  for (const b of device.querySelectorAll('.gx-fxcol [data-btn]')) b.addEventListener('click', () => pressFx(b.dataset.btn));
  $('gx-cough').addEventListener('click', () => {
    const st = state();
    if (st) exec({ SetCoughMute: { muted: !st.cough_muted } });
  });

  // ---- Level bars ----

  // A null level (a peak that was not finite) is silence.
  function meterFrac(db) {
    if (typeof db !== 'number' || !Number.isFinite(db)) return 0;
    return clamp((db + 60) / 60, 0, 1);
  }
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  function paintMeters() {
    const st = state();
    if (document.hidden || !st || !channelsBox.children.length) return;
    const vs = Q.lastStatus;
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
  everyWhileSeen(paintMeters, 50);

  // ---- Rendering a status ----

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
    const bar = $('gx-miclvl2');
    if (bar.style.width !== width) bar.style.width = width;
    const text = db === null ? '\u00b7' : db <= -72 ? '-\u221e' : Math.round(db) + ' dB';
    if ($('gx-micdb2').textContent !== text) $('gx-micdb2').textContent = text;
    Q.micDb = db;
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
      hook('paintAppsChip', strip.querySelector('.gx-apps'), ch);
      hook('paintToMic', strip, ch);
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
      else Q.micDb = micLevelDb(st);
      (st.fader_channels || []).forEach((ch) => hook('keepMix', ch));
      for (const ch of ORDER) hook('reconcileMix', ch);
    }
    hook('renderFv', s, seen);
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
    const vs = Q.lastStatus && typeof Q.lastStatus === 'object' ? Q.lastStatus : null;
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
    hook('renderFv', s, true);
    drawnKey = key;
  }
  // Shown again (from the tray, or restored): the last status is drawn at once.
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

  async function poll() {
    try {
      const s = await call('goxlr_status', {});
      status = s;
      if (document.hidden) keepUp(s);
      else renderAll(s);
      // Lights a try-out left off come back at the next connected status, also after a reload.
      if (!tryRunning) settleBlackout();
    } catch (e) {
      err(errText(e));
    }
    setTimeout(poll, 60);
  }

  document.addEventListener('quorvel:device', (e) => {
    if (e.detail !== 'goxlr' || started) return;
    started = true;
    call('goxlr_connect', {}).catch(() => {});
    poll();
  });

  // ---- Volumes, routing, console microphone, activity ----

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

  // Hearing oneself needs the Mic Monitor level on the device: the reported one, else 191.
  function ensureMicMonitor(level) {
    const v = Number(level) || 0;
    return exec({ SetVolume: { channel: 'MicMonitor', value: v > 0 ? v : 191 } });
  }

  function buildMixer(caps) {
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
        box.title = label(IN, i) + ' \u2192 ' + label(OUT, o);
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
      if (typeof Q.stopHearing === 'function') await Q.stopHearing();
      routeNote('Mic \u2192 Sampler carries your voice to VESKO DUO, so it stays on (off = nobody hears you). To stop hearing yourself, VESKO DUO turned off what plays your voice in your headphones instead: Samples \u2192 Headphones, Mic \u2192 Headphones and Hear myself.');
      return;
    }
    if (o === 'ChatMic' && canMix(i)) {
      await hook('setToMic', i, on);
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

  function renderMixer(s) {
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
    for (const ch of ORDER) hook('reconcileMix', ch);
    const want = wantMic();
    for (const box of $('gx-matrix').querySelectorAll('input[type="checkbox"]')) {
      const i = box.dataset.in;
      const o = box.dataset.out;
      const routed = Array.isArray((st.routing || {})[i]) && st.routing[i].includes(o);
      box.checked = o === 'ChatMic' && canMix(i) && has(want, i) ? want[i] === true : routed;
    }
    // The activity list from text nodes; rewritten only when the console's own text changed.
    const log = Array.isArray(s.log) ? s.log.map(String) : [];
    const joined = log.join('\n');
    if (joined !== logShown) {
      logShown = joined;
      $('gx-log').replaceChildren(...log.map((line) => el('li', '', line)));
    }
  }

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

  // ---- Knobs, effects, configure ----

  const centred = (k) => k === 'Pitch' || k === 'Gender';
  function knobAngle(k, v) {
    const [lo, hi] = KRANGE[k] || [0, 24];
    return -135 + 270 * (clamp(Number(v) || 0, lo, hi) - lo) / (hi - lo);
  }
  function paintKnob(ring, k, v) {
    const a = knobAngle(k, v);
    const rest = centred(k) ? 0 : -135;
    const dial = ring.querySelector('.dial');
    if (dial) dial.style.transform = 'rotate(' + a + 'deg)';
    ring.style.setProperty('--a0', (Math.min(rest, a) + 135) + 'deg');
    ring.style.setProperty('--a1', (Math.max(rest, a) + 135) + 'deg');
    ring.title = k + ': ' + v;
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
  const modelKnobs = (caps) => KNOBS.filter((n) => (caps.encoders || []).includes(n));
  function knobRing(k, cls) {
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
  function pressFx(btn) {
    if (!has(FX_FLAG, btn)) return undefined;
    const v = vfxNow();
    const flag = FX_FLAG[btn];
    v[flag] = !v[flag];
    if (flag !== 'on' && !v.on) v.on = true;
    return exec({ SetVoiceFx: v });
  }
  $('fx-on').addEventListener('change', () => setVfx({ on: $('fx-on').checked }));
  for (const box of document.querySelectorAll('#sec-effects [data-vfx]')) {
    box.addEventListener('change', () => setVfx(box.checked ? { [box.dataset.vfx]: true, on: true } : { [box.dataset.vfx]: false }));
  }
  $('fx-gender').addEventListener('change', () => setVfx({ gender_range: Number($('fx-gender').value) }));

  function buildEffects(caps) {
    $('sec-effects').classList.toggle('nofx', !caps.voice_effects);
    const box = $('fx-knobs');
    box.replaceChildren();
    for (const k of modelKnobs(caps)) {
      const tile = el('div', 'fx-knob');
      tile.append(knobRing(k, 'ring big'), el('span', '', k), el('output', '', '0'), el('small', 'desc', KDESC[k]));
      box.append(tile);
    }
  }

  function renderEffects(st, caps) {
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

  function buildConfigure(caps) {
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

  function renderConfigure(s) {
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

  // ---- Lighting ----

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
  function hex(rgb) {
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
  let previewing = false;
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
  function paintLights(l) {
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

  function followLights(st) {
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

  Q.followFaderColors = async (before) => {
    const st = state();
    if (!following() || !st) return;
    const was = Array.isArray(before) ? before : topColors();
    const changed = followLights(st);
    if (!changed && topColors().every((c, i) => c === was[i])) return;
    if (await exec({ SetLighting: currentLighting() })) previewing = false;
  };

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
  async function settleBlackout() {
    if (lightsBackRunning || !blackoutOwed() || !connected()) return;
    lightsBackRunning = true;
    try {
      await lightsBack();
    } finally {
      lightsBackRunning = false;
    }
  }
  let tryRunning = false;

  function startLighting() {
    buildLightGrid();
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

  // ---- Programs on the console's outputs ----

  Object.assign(COMMAND_ARGS, {
    audio_apps: {}, app_icons: { exes: 'json' }, set_app_output: { pids: 'json', output: 'text?' },
    set_mix: { ch: 'text', output: 'text', toMic: 'bool' }, set_mix_gain: { ch: 'text', db: 'number', muted: 'bool' },
    set_mix_listen: { device: 'text?', db: 'number' },
  });

  const CHIP_MAX = 4;
  const KNOWN_KEY = 'quorvel.apps.known';
  const KNOWN_MAX = 200;
  // Icons come from program files on this computer: only a PNG data address is shown.
  const PNG_URL = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;
  const GOXLR_SUFFIX = /\s*\(TC-HELICON GoXLR\)$/i;
  let apps = [];
  let outputs = [];
  const icons = new Map();
  let appsMenuFor = null;
  const appsMenu = $('gx-appsmenu');

  function readKnown() {
    const raw = readStoredJson(KNOWN_KEY, {});
    const out = {};
    for (const [exe, v] of Object.entries(raw)) {
      if (v && typeof v === 'object' && typeof v.chosen === 'string') out[exe] = { name: String(v.name || ''), chosen: v.chosen };
    }
    return out;
  }
  let known = readKnown();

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

  function endpointOf(ch) {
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
    if (qTrue('waiting')) return;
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
  async function appsLoop() {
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

  function paintAppsChip(chip, ch) {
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

  async function openApps(chip, ch) {
    if (appsMenuFor === chip && !appsMenu.hidden) return hideApps();
    appsMenuFor = chip;
    const ep = endpointOf(ch);
    if (!ep) return;
    hideMix();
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
          if (status) renderDevice(status);
        });
      }
      list.append(row);
    }
  }

  document.addEventListener('click', (e) => {
    const inside = (m) => e.target instanceof Node && m.contains(e.target);
    if (!appsMenu.hidden && !inside(appsMenu)) hideApps();
    if (!mixMenu.hidden && !inside(mixMenu)) hideMix();
  });

  // ---- Channel mixes: a console channel into the mic, directly or through filters ----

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
  const tStatus = () => (Q.lastStatus && typeof Q.lastStatus === 'object' ? Q.lastStatus : null);
  const sessionMixes = () => {
    const s = tStatus();
    return s && Array.isArray(s.mixes) ? s.mixes : null;
  };
  const mixOf = (ch) => (sessionMixes() || []).find((m) => m && m.ch === ch);
  const canMixCh = (ch) => !!ch && ch !== 'Sample' && endpointOf(ch) !== null;
  const wantMicChoice = () => readObj(MIX_KEYS.tomic);
  const hasFx = (m) => !!m && Array.isArray(m.slots) && m.slots.some((s) => s && !s.bypass && !s.load_error);
  const inPlace = (m) => !!(m && m.in_place);
  const isDirect = (ch) => wantMicChoice()[ch] === true && (!hasFx(mixOf(ch)) || inPlace(mixOf(ch)));
  const routed = (st, input, output) => !!(st && st.routing && Array.isArray(st.routing[input]) && st.routing[input].includes(output));
  const round1 = (v) => Math.round(v * 10) / 10;
  const peakOf = (m) => (m && finite(m.peak_db) ? m.peak_db : -120);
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

  async function reconcileMix(ch) {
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

  async function setToMic(ch, on) {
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
  function keepMix(ch) {
    if (canMixCh(ch)) reconcileMix(ch);
    reconcileListen();
    const m = mixOf(ch);
    if (m && (m.to_mic === true || hasFx(m)) && mixSent[ch] !== mixSentText(ch)) sendMixGain(ch);
  }

  function paintToMic(strip, ch) {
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
  function faderMakeup(ep) {
    const st = state();
    if (!st || !ep) return { db: 0 };
    const c = MAKEUP_ORDER.find((k) => endpointOf(k) === ep);
    const v = c && st.volumes ? st.volumes[c] : undefined;
    if (typeof v !== 'number') return { db: 0 };
    const need = -faderDb(v);
    return { db: round1(Math.min(24, need)), need, ch: c, muted: onMutedFader(st, c) };
  }
  function fixHearFader(ch, muted) {
    const st = state();
    if (!st || !ch) return;
    if (muted) {
      const i = (st.fader_channels || []).indexOf(ch);
      if (i >= 0) exec({ SetFaderMute: { fader: FADERS[i], muted: false } });
    } else {
      exec({ SetVolume: { channel: ch, value: 255 } });
    }
  }
  setInterval(() => {
    const dev = $('hy-dev');
    const sig = JSON.stringify(faderMakeup(dev ? dev.value : null));
    if (sig === makeupSig) return;
    makeupSig = sig;
    if (typeof window.sendHear === 'function') window.sendHear();
  }, 500);

  // The channel's filter menu.
  function hideMix() {
    mixMenu.hidden = true;
    mixMenuFor = null;
  }
  const backupSoon = () => {
    if (typeof window.backupSoon === 'function') window.backupSoon();
  };
  const rowQuick = (slot) => (slot.adds && slot.quick ? { ...slot.quick, title: 'Effect' } : slot.quick);
  const trimText = (v) => (v > 0 ? '+' : '') + v + ' dB';

  function placeMixMenu() {
    if (mixMenu.hidden) return;
    // The content's height with the menu's own border, so the border stays inside the margin too.
    const h = Math.min(mixMenu.scrollHeight + mixMenu.offsetHeight - mixMenu.clientHeight, window.innerHeight - 24);
    mixMenu.style.top = clamp(mixAnchor === null ? 12 : mixAnchor, 12, window.innerHeight - 12 - h) + 'px';
  }

  function openMix(ch, button) {
    if (mixMenuFor === ch && !mixMenu.hidden) return hideMix();
    if (!canMixCh(ch)) return;
    hideApps();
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
    const lib = typeof Q.library === 'function' ? Q.library() || [] : [];
    const nameOf = (n) => (typeof Q.filterName === 'function' ? Q.filterName(n) : String(n));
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
    lvl.querySelector('.bar i').style.width = clamp((db + 60) / 60 * 100, 0, 100) + '%';
    lvl.querySelector('b').textContent = db > -119 ? Math.round(db) + ' dB' : '\u00b7';
    const s = tStatus();
    const lc = listenCh();
    const text = ip ? 'The echo is added on this channel itself: its sound stays as it is, at this fader\'s level, ' +
        'with only the echo on top. You, Discord and the stream hear the same.'
      : !want ? ''
      : direct ? 'Straight from the GoXLR to Chat Mic: Discord hears exactly what you hear, at this fader\'s level, with no delay.'
      : m.note ? 'Not playing: ' + String(m.note)
      : !(s && s.running) ? 'Plays while VESKO DUO runs.'
      : !fvMode() ? 'Filters on my mic is off, so this goes to VESKO DUO\'s output, not to Discord.'
      : !lc ? 'You hear this channel without its filters: no GoXLR channel goes only to your headphones ' +
        '(System, Chat or Game without Stream Mix and Chat Mic).'
      : 'You hear it with its filters, as Discord does (played on ' + label(CH, lc) + '; keep that fader up).';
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
    const nameOf = (n) => (typeof Q.filterName === 'function' ? Q.filterName(n) : String(n));
    slots.forEach((slot, k) => {
      const row = el('div', 'mm-row');
      const name = el('div');
      name.append(el('b', '', nameOf(slot.name)));
      if (slot.load_error) name.append(el('div', 'small warn', 'Error: ' + String(slot.load_error)));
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
      if (typeof Q.quickCtl === 'function') {
        const q = Q.quickCtl(ch, k, slot.adds ? { title: 'Effect' } : {});
        if (q) {
          q.classList.add('mm-quick');
          q.dataset.k = String(k);
          list.append(q);
          if (typeof q.update === 'function') q.update(rowQuick(slot), !!slot.load_error);
        }
      }
    });
    if (slots.some((x) => x.adds)) {
      list.after(el('p', 'muted small mm-addnote', 'The effect is added on top: the channel stays at full level, the slider sets how much effect.'));
    }
    requestAnimationFrame(placeMixMenu);
  }
  everyWhileSeen(paintMixMenu, 150);

  // ---- Filtered voice: the voice through the filters on the console's Sample channel ----

  const SAMPLE_EP = 'Sample (TC-HELICON GoXLR)';
  const FV_IN = SAMPLE_EP;
  const FV_OUT = SAMPLE_EP;
  const row = (input, output, on) => ({ input, output, on });
  const FV_BASE = [row('Mic', 'Sampler', true), ...['Chat', 'Music', 'Game', 'Console', 'LineIn', 'System']
    .map((i) => row(i, 'Sampler', false)), row('Samples', 'ChatMic', true), row('Samples', 'BroadcastMix', true)];
  const MIC_OUT = ['ChatMic', 'BroadcastMix'];
  const FV_ROUTES = [...FV_BASE, ...MIC_OUT.map((o) => row('Mic', o, false))];
  const FV_QUIET = [row('Samples', 'Headphones', false), row('Mic', 'Headphones', false)];
  const FV_KEY = 'quorvel.fv';
  // Routes a switch-off could not send while the console was away; sent at the next connect.
  const FV_OWED_KEY = 'quorvel.fvowed';
  let fvBusy = false;
  let fvRerouted = false;
  let fvQuieted = false;
  let fvRaisedAt = 0;
  let liveSince = 0;
  let downSince = 0;
  let micRouteBusy = false;
  let owedBusy = false;

  // The record is an object; a missing key, null or anything else means off.
  const fvRecord = () => {
    const r = readStoredJson(FV_KEY, {});
    return readStored(FV_KEY, null) !== null && Object.keys(r).length ? r : null;
  };
  const inPlaceFv = (st) => !!st && FV_BASE.every((r) => routed(st, r.input, r.output) === r.on);
  const micOnChat = (st) => MIC_OUT.some((o) => routed(st, 'Mic', o));
  const fvModeNow = () => !!fvRecord() && inPlaceFv(state());
  const voiceFiltered = () => inPlaceFv(state()) && !micOnChat(state());
  const rowsOf = (list) => (Array.isArray(list) ? list : [])
    .filter((r) => Array.isArray(r) && typeof r[0] === 'string' && typeof r[1] === 'string')
    .map((r) => row(r[0], r[1], r[2] === true));

  // Sends the rows one after another; the first refusal stops it and its text is the failure.
  async function sendRoutes(rows) {
    for (const r of rows) {
      if (!(await exec({ SetRoute: { input: r.input, output: r.output, enabled: r.on } }))) {
        throw new Error($('gx-error').textContent || 'refused');
      }
    }
  }
  const fvReroute = () => sendRoutes([...FV_BASE, ...FV_QUIET]);
  const micFirst = (rows) => [...rows.filter((r) => r.input === 'Mic'), ...rows.filter((r) => r.input !== 'Mic')];

  async function stopHearing() {
    const st = state();
    if (!st) return;
    for (const r of FV_QUIET) {
      if (routed(st, r.input, r.output) !== r.on) await exec({ SetRoute: { input: r.input, output: r.output, enabled: r.on } });
    }
    const hy = $('hy-on');
    if (hy && hy.checked) {
      hy.checked = false;
      hy.dispatchEvent(new Event('change'));
    }
  }

  // Switching on; a refused route leaves the mode on (the record is stored) and says so.
  async function fvEnable() {
    const st = state();
    if (!st) throw new Error('Connect the GoXLR first.');
    const rec = { routes: [...FV_ROUTES, ...FV_QUIET].map((r) => [r.input, r.output, routed(st, r.input, r.output)]),
      signal: typeof Q.current === 'function' ? Q.current() : null };
    try {
      await Q.signal(FV_IN, FV_OUT, true);
    } catch (e) {
      // The voice path may already have moved: the noted devices go back before the switch is off.
      const sg = rec.signal;
      if (sg) await Promise.resolve().then(() => Q.signal(sg.input, sg.output, sg.running === true)).catch(() => {});
      throw e;
    }
    writeStored(FV_KEY, JSON.stringify(rec));
    try {
      localStorage.removeItem(FV_OWED_KEY);
    } catch (e) { /* nothing owed was kept either */ }
    try {
      await fvReroute();
      return null;
    } catch (e) {
      fvRerouted = true;
      return errText(e);
    }
  }

  async function fvDisable() {
    const rec = fvRecord();
    const rows = micFirst(rec ? rowsOf(rec.routes) : FV_ROUTES.map((r) => row(r.input, r.output, !r.on)));
    if (connected()) {
      await sendRoutes(rows);
    } else {
      writeStored(FV_OWED_KEY, JSON.stringify(rows.map((r) => [r.input, r.output, r.on])));
    }
    const sg = rec && rec.signal;
    if (sg && typeof sg.input === 'string' && typeof sg.output === 'string') await Q.signal(sg.input, sg.output, sg.running === true);
    try {
      localStorage.removeItem(FV_KEY);
    } catch (e) { /* storage unavailable */ }
  }

  async function sendOwed() {
    const owed = rowsOf(readStoredJson(FV_OWED_KEY, []));
    if (owedBusy || !owed.length) return;
    owedBusy = true;
    try {
      let i = 0;
      for (; i < owed.length; i++) {
        const r = owed[i];
        if (!(await exec({ SetRoute: { input: r.input, output: r.output, enabled: r.on } }))) break;
      }
      const rest = owed.slice(i);
      if (rest.length) writeStored(FV_OWED_KEY, JSON.stringify(rest.map((r) => [r.input, r.output, r.on])));
      else localStorage.removeItem(FV_OWED_KEY);
    } catch (e) { /* kept for the next connect */ } finally {
      owedBusy = false;
    }
  }

  function fvLine(cls, text) {
    const l = $('fv-state');
    if (l.className !== cls) l.className = cls;
    if (l.textContent !== text) l.textContent = text;
    if (l.hidden !== !text) l.hidden = !text;
  }

  const fvSwitch = $('fv-on');
  fvSwitch.addEventListener('change', async () => {
    const on = fvSwitch.checked;
    fvBusy = true;
    fvSwitch.disabled = true;
    fvLine('muted small', on ? 'Switching on\u2026' : 'Switching off\u2026');
    try {
      const warn = on ? await fvEnable() : (await fvDisable(), null);
      if (warn) fvLine('muted small warn', warn);
    } catch (e) {
      fvSwitch.checked = !on;
      fvLine('muted small warn', errText(e));
    }
    fvBusy = false;
    fvSwitch.disabled = false;
  });
  $('fv-reroute').addEventListener('click', async () => {
    const b = $('fv-reroute');
    b.disabled = true;
    try {
      await fvReroute();
    } catch (e) {
      $('fv-state').textContent = errText(e);
    }
    b.disabled = false;
  });

  // The raw mic leaves Chat Mic and Stream Mix once the filtered voice is live, and comes back
  // whenever it is not.
  async function fvVoiceRoute(st) {
    const vs = tStatus();
    const now = Date.now();
    const live = !!vs && vs.running === true && vs.input === SAMPLE_EP && vs.output === SAMPLE_EP &&
      Array.isArray(vs.in_peak_db) && vs.in_peak_db.length > 0 && !qTrue('inputDead');
    if (live) {
      downSince = 0;
      if (!liveSince) liveSince = now;
    } else {
      liveSince = 0;
      if (!downSince) downSince = now;
    }
    let want = null;
    if (live && now - liveSince > 400 && micOnChat(st)) want = false;
    else if (!live && now - downSince > 1500 && MIC_OUT.some((o) => !routed(st, 'Mic', o))) want = true;
    if (want === null || micRouteBusy) return;
    micRouteBusy = true;
    try {
      for (const o of MIC_OUT) {
        if (routed(st, 'Mic', o) !== want) await exec({ SetRoute: { input: 'Mic', output: o, enabled: want } });
      }
    } finally {
      micRouteBusy = false;
    }
  }

  function fvLevel(st) {
    const now = Date.now();
    const v = st.volumes && typeof st.volumes.Sample === 'number' ? st.volumes.Sample : 255;
    if ((st.fader_channels || []).includes('Sample') || v >= 255 || (fvRaisedAt && now - fvRaisedAt < 5000)) return;
    fvRaisedAt = now;
    exec({ SetVolume: { channel: 'Sample', value: 255 } });
  }

  // `paint` false: the console is followed (owed routes, the raw mic's routes, the Sample level)
  // but nothing is drawn, as while the window is hidden.
  function renderFv(s, paint = true) {
    if (fvBusy) return;
    const on = !!s.connected;
    const st = on && s.state ? s.state : null;
    const rec = fvRecord();
    if (!on) {
      fvRerouted = false;
      fvQuieted = false;
    }
    if (st) sendOwed();
    const path = !!rec && !!st;
    const inPlaceNow = inPlaceFv(st);
    if (paint) {
      // Switching off needs no console: what it owes the console is sent at the next connect.
      fvSwitch.disabled = !on && !rec;
      fvSwitch.checked = !!rec;
      $('sig').classList.toggle('fvpath', path);
      if ($('sig-path').hidden !== !path) $('sig-path').hidden = !path;
      if (path) {
        const good = inPlaceNow && voiceFiltered();
        const pill = $('sig-state');
        const cls = 'iso-state ' + (good ? 'on' : 'off');
        const text = good ? 'Connected: Chat Mic gets your filtered voice'
          : routed(st, 'Mic', 'ChatMic') ? 'Chat Mic gets your voice without filters' : 'Not connected';
        if (pill.className !== cls) pill.className = cls;
        if (pill.textContent !== text) pill.textContent = text;
      }
    }
    const hy = $('hy-on');
    if (path && !fvQuieted && !(hy && hy.checked) && FV_QUIET.some((r) => routed(st, r.input, r.output) !== r.on)) {
      fvQuieted = true;
      (async () => {
        for (const r of FV_QUIET) {
          if (routed(st, r.input, r.output) !== r.on) await exec({ SetRoute: { input: r.input, output: r.output, enabled: r.on } });
        }
      })();
    }
    if (paint && $('fv-reroute').hidden !== !(path && !inPlaceNow)) $('fv-reroute').hidden = !(path && !inPlaceNow);
    if (path && !inPlaceNow && !fvRerouted) {
      fvRerouted = true;
      fvReroute().catch((e) => fvLine('muted small warn', errText(e)));
      return;
    }
    if (path && inPlaceNow) {
      fvVoiceRoute(st);
      fvLevel(st);
    }
    if (!paint) return;
    const cur = typeof Q.current === 'function' ? Q.current() : null;
    if (!st) fvLine('muted small', '');
    else if (!rec) fvLine('muted small', 'Off: Chat Mic and Stream Mix carry the raw mic.');
    else if (!inPlaceNow && routed(st, 'Mic', 'Sampler')) {
      fvLine('muted small warn', 'The GoXLR routing changed (power cycle or another app), so your voice may not reach Discord.');
    } else if (!inPlaceNow) {
      fvLine('muted small warn', 'Mic \u2192 Sampler is off, so your voice reaches nobody (not VESKO DUO, not Discord). ' +
        'To stop hearing yourself, use Hear myself instead.');
    } else if (!voiceFiltered()) fvLine('muted small warn', 'VESKO DUO\'s audio isn\'t running: Discord gets your raw mic until it is.');
    else if (!cur || cur.input !== SAMPLE_EP || cur.output !== SAMPLE_EP) {
      fvLine('muted small warn', 'Your filtered voice isn\'t on Chat Mic yet. VESKO DUO puts it there by itself.');
    } else fvLine('muted small on', 'On: Chat Mic and Stream Mix carry your filtered voice.');
  }

  Object.assign(Q, { fvWanted: () => !!fvRecord(), fvMode: fvModeNow, voiceFiltered, stopHearing, faderMakeup, fixHearFader,
    listenCh });
  Object.assign(hooks, { paintAppsChip, openApps, setToMic, canMix: canMixCh, wantMic: wantMicChoice, openMix, paintToMic,
    reconcileMix, renderFv, keepMix });
  appsLoop();

  startLighting();
})();
