// Voice path, filters, backups and update.
// Takes: the shared helpers, the command call and the shared state (shared.js). Read from the
//   shared state when called, as the console's modules (which load after this one) publish them:
//   micDb, faderMakeup, fixHearFader, fvWanted and fvMode.
// Gives: signal, current, library, filterName, refreshLibrary, quickCtl, holdBackups,
//   writeRestored, uiSettings, sendHear and backupSoon; on the shared state lastStatus, current,
//   signal, waiting, inputDead, library and filterName; page-wide sendHear, backupSoon, uiSettings,
//   fmtTime and tick.
import {
  $, afterModules, COMMAND_ARGS, el, errText, invoke as call, quorvel as Q, quorvelTrue, readStored, readStoredJson, showFill,
  tr, writeStored,
} from './shared.js';

// The arguments of the commands this script sends (the typed call of devices.js reads them).
Object.assign(COMMAND_ARGS, {
  status: {}, devices: {}, stop: {}, asio_ready: {},
  start: { input: 'text', output: 'text', gainDb: 'number', inputGainDb: 'number', muted: 'bool' },
  set_gain: { db: 'number' }, set_input_gain: { db: 'number' }, set_muted: { muted: 'bool' },
  set_ai_focus: { on: 'bool' }, set_ai_focus_amount: { amount: 'number' },
  set_monitor: { device: 'text?', db: 'number' },
  asio_channel: { name: 'text', output: 'bool' }, log_event: { line: 'text' },
  filters: {}, scan_plugins: { rescan: 'bool' },
  add_plugin: { path: 'text', cid: 'text', name: 'text', vendor: 'text', mix: 'text?' },
  set_bypass: { index: 'number', bypass: 'bool', mix: 'text?' },
  open_editor: { index: 'number', input: 'text?', mix: 'text?' },
  move_plugin: { index: 'number', delta: 'number' },
  remove_plugin: { index: 'number', mix: 'text?' },
  filter_params: { index: 'number', mix: 'text?' },
  set_quick: { index: 'number', mix: 'text?', id: 'number', value: 'number' },
  set_filters_folder: { path: 'text' }, set_vst2_folder: { path: 'text' },
  open_filters_folder: {}, open_vst2_folder: {},
  backup_info: { extra: 'text?' }, backup_now: { dir: 'text?', ui: 'json' }, restore_backup: { path: 'text' },
  app_info: {}, update_check: {}, update_install: {}, autostart_get: {}, autostart_set: { on: 'bool' },
  open_licenses: {},
});

const SAMPLE = 'Sample (TC-HELICON GoXLR)';
const loadedAt = Date.now();

function micDb() {
  const v = Q.micDb;
  return typeof v === 'number' && Number.isFinite(v) ? v : -120;
}
// The highest peak of a list; a null (a value that was not finite) counts as silence.
function peakMax(list) {
  let m = -Infinity;
  for (const v of list) m = Math.max(m, typeof v === 'number' && Number.isFinite(v) ? v : -120);
  return m;
}
const hasPeaks = (list) => Array.isArray(list) && list.length > 0;

// ---- Voice page ----

const saved = readStoredJson('quorvel.settings', {});
let running = false;
let ready = false;
let focusChanged = 0;
let silentVoiceMs = 0;
let silentShown = false;
let gatedMs = 0;
let lastTick = loadedAt;
let lastSpeech = 0;
let speechPk = -120;
// What the hint paragraph should show after the last turn (the timers run whether or not the
// page is seen), and that turn's failure text, for painting the page when it is shown again.
let hintSilent = false;
let hintGated = false;
let lastFailure = null;

function save() {
  if (!ready) return;
  writeStored('quorvel.settings', JSON.stringify({
    input: $('input').value, output: $('output').value,
    gain: Number($('gain').value), igain: Number($('igain').value), mute: $('mute').checked,
    hear: { on: $('hy-on').checked, dev: $('hy-dev').value, db: Number($('hy-lvl').value) },
  }));
}

// The status loop runs ten times a second: it writes a text or a class only when it changes.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
function setTitle(el, text) {
  if (el.title !== text) el.title = text;
}
function setClass(el, cls) {
  if (el.className !== cls) el.className = cls;
}

// Writes only what changes: the status loop and the device check call it on many turns.
function showError(msg) {
  const el = $('error');
  const text = msg ? String(msg) : '';
  if (el.textContent !== text) el.textContent = text;
  if (el.hidden !== !text) el.hidden = !text;
}

const signed = (v, digits) => (v > 0 ? '+' : '') + v.toFixed(digits);
const dbLabel = (v) => signed(Number(v), 1) + ' dB';

function fmtTime(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// The keep-running check refills the lists every half second while it waits: a list that
// already holds exactly these options keeps them, and only its choice is set.
function fill(list, names, want) {
  fillList(list, names, want);
  wholeName(list);
}
// A device name longer than its list is shown whole in the list's tooltip.
function wholeName(list) {
  const o = list.selectedOptions[0];
  setTitle(list, o ? o.textContent : '');
}
function fillList(list, names, want) {
  const missing = !names.includes(want) && !!want;
  const texts = names.concat(missing ? [want + ' (not connected)'] : []);
  const values = names.concat(missing ? [want] : []);
  const same = list.options.length === values.length &&
    [...list.options].every((o, i) => o.value === values[i] && o.textContent === texts[i]);
  if (same) {
    if (want) {
      if (list.value !== want) list.value = want;
    } else if (list.options.length && list.selectedIndex !== 0) {
      list.selectedIndex = 0;
    }
    return;
  }
  list.replaceChildren();
  values.forEach((v, i) => {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = texts[i];
    list.append(o);
  });
  if (want) list.value = want;
}

async function refreshDevices() {
  const d = await call('devices', {});
  const lists = [['input', d.inputs], ['output', d.outputs], ['hy-dev', d.outputs]];
  for (const [id, names] of lists) {
    const el = $(id);
    if (document.activeElement !== el) fill(el, names || [], el.value);
  }
  return d;
}

async function loadDevices() {
  const d = await call('devices', {});
  const inputs = d.inputs || [];
  const outputs = d.outputs || [];
  const has = (n, words) => words.some((w) => n.toLowerCase().includes(w.toLowerCase()));
  const inGuess = inputs.find((n) => has(n, ['chat mic', 'SM7', 'shure', 'microphone'])) ||
    inputs.find((n) => has(n, ['mic']));
  const outGuess = outputs.find((n) => has(n, ['headphone', 'system']));
  fill($('input'), inputs, saved.input || inGuess || '');
  fill($('output'), outputs, saved.output || outGuess || '');
  const hear = saved.hear && typeof saved.hear === 'object' ? saved.hear : {};
  const hyGuess = outputs.find((n) => !has(n, ['goxlr', 'system', 'chat', 'music', 'game', 'sample', 'stream'])) ||
    outputs[0];
  fill($('hy-dev'), outputs, hear.dev || hyGuess || '');
  $('hy-on').checked = hear.on === true;
  $('hy-lvl').value = String(typeof hear.db === 'number' ? hear.db : 0);
  showHearLevel();
  sendHear();
}

function showHearLevel() {
  $('hy-val').textContent = signed(Number($('hy-lvl').value), 0) + ' dB';
}

export function sendHear() {
  const on = $('hy-on').checked;
  const dev = $('hy-dev').value || null;
  let mk = null;
  try {
    mk = typeof Q.faderMakeup === 'function' ? Q.faderMakeup(dev) : null;
  } catch (e) {
    mk = null;
  }
  if (!mk) mk = { db: 0 };
  const makeup = Number(mk.db) || 0;
  call('set_monitor', { device: on ? dev : null, db: Number($('hy-lvl').value) + makeup }).catch(() => {});
  const warn = $('hy-fader');
  const raise = $('hy-raise');
  const show = on && !!mk.ch && (mk.muted === true || Number(mk.need) > 24);
  if (warn.hidden !== !show) warn.hidden = !show;
  if (raise.hidden !== !show) raise.hidden = !show;
  raise.onclick = null;
  if (!show) return;
  const ch = String(mk.ch);
  warn.textContent = mk.muted
    ? 'The ' + ch + " fader is muted on the GoXLR, so you can't hear yourself there."
    : 'The ' + ch + ' fader is low: VESKO DUO adds 24 dB, the rest is missing. Raise the ' + ch +
      ' fader for a louder, cleaner sound.';
  raise.textContent = mk.muted ? 'Unmute ' + ch : 'Raise ' + ch + ' to 100%';
  const muted = mk.muted === true;
  raise.onclick = () => {
    if (typeof Q.fixHearFader === 'function') Q.fixHearFader(ch, muted);
  };
}

// The switches, sliders and notes of the suppressor stand in the markup: they are looked up
// once, not in the whole document at every status.
const focusBoxes = document.querySelectorAll('input.ai-focus');
const focusSliders = document.querySelectorAll('input.ai-focus-amt');
const focusNotes = document.querySelectorAll('.ai-focus-note');
function amountLabel(slider) {
  const label = slider.parentElement && slider.parentElement.querySelector('.ai-focus-amtval');
  if (label && label.textContent !== slider.value + '%') label.textContent = slider.value + '%';
}

$('gain').addEventListener('input', () => {
  const v = Number($('gain').value);
  $('gainval').textContent = dbLabel(v);
  call('set_gain', { db: v }).catch(() => {});
  save();
});
$('igain').addEventListener('input', () => {
  const v = Number($('igain').value);
  $('igainval').textContent = dbLabel(v);
  call('set_input_gain', { db: v }).catch(() => {});
  save();
});
$('mute').addEventListener('change', () => {
  call('set_muted', { muted: $('mute').checked }).catch(() => {});
  save();
});
for (const s of focusSliders) {
  s.addEventListener('input', () => {
    focusChanged = Date.now();
    amountLabel(s);
    call('set_ai_focus_amount', { amount: Number(s.value) / 100 }).catch(() => {});
    backupSoon();
  });
}
for (const b of focusBoxes) {
  b.addEventListener('change', () => {
    focusChanged = Date.now();
    for (const other of focusBoxes) other.checked = b.checked;
    call('set_ai_focus', { on: b.checked }).catch(() => {});
  });
}
for (const id of ['input', 'output', 'hy-dev']) $(id).addEventListener('change', () => wholeName($(id)));
for (const id of ['input', 'output']) {
  $(id).addEventListener('change', async () => {
    save();
    if (!running) return;
    showError('');
    try {
      await Q.signal($('input').value, $('output').value, true);
    } catch (e) {
      showError(String(e));
    }
  });
}
for (const id of ['hy-on', 'hy-dev']) {
  $(id).addEventListener('change', async () => {
    sendHear();
    save();
    if (id !== 'hy-on' || !$('hy-on').checked || running) return;
    showError('');
    try {
      await Q.signal($('input').value, $('output').value, true);
    } catch (e) {
      showError(errText(e));
    }
  });
}
$('hy-lvl').addEventListener('input', () => {
  showHearLevel();
  sendHear();
  save();
});

// ---- Keep-running device check ----

if (readStored('quorvel.run') === '0') {
  try { window.localStorage.removeItem('quorvel.run'); } catch (e) { /* storage unreadable */ }
}
const wantRun = () => readStored('quorvel.run') !== '0';
const setWantRun = (on) => writeStored('quorvel.run', on ? '1' : '0');

let keepBusy = false;
let sigBusy = false;
let keepNext = loadedAt + 3000;
let lastMissing = null;
let viaAsio = false;
// Starts that failed with one text while both devices were there: after three in a row the
// failure is shown instead of waiting for devices that are already present.
const STUCK_AFTER = 3;
let failText = null;
let failCount = 0;
const startStuck = () => failCount >= STUCK_AFTER;

let deadVoiceMs = 0;
let lastDeadTick = 0;
let kickArmed = true;
let deadConfirmed = false;
let lastKick = 0;

function startArgs(input, output) {
  return { input, output, gainDb: Number($('gain').value), inputGainDb: Number($('igain').value),
    muted: $('mute').checked };
}

function selectOption(id, name) {
  const el = $(id);
  if (![...el.options].some((o) => o.value === name)) {
    throw new Error('"' + name + '" is not in the ' + id + ' list');
  }
  el.value = name;
  wholeName(el);
}

async function keepRunning() {
  if (!ready || running || keepBusy || sigBusy || !wantRun() || Date.now() < keepNext) return;
  keepBusy = true;
  keepNext = Date.now() + 500;
  viaAsio = false;
  let present = false;
  try {
    const d = await refreshDevices();
    if (quorvelTrue('fvWanted')) {
      for (const id of ['input', 'output']) {
        if ([...$(id).options].some((o) => o.value === SAMPLE)) $(id).value = SAMPLE;
      }
    }
    const input = $('input').value;
    const output = $('output').value;
    const inOk = (d.inputs || []).includes(input);
    const outOk = (d.outputs || []).includes(output);
    present = inOk && outOk;
    if (!present && await call('asio_channel', { name: input, output: false }) === true &&
        await call('asio_channel', { name: output, output: true }) === true) {
      viaAsio = (await call('asio_ready', {})) === true;
    }
    const parts = [];
    if (!viaAsio && !inOk) parts.push('input ' + input);
    if (!viaAsio && !outOk) parts.push('output ' + output);
    const missing = parts.join(', ');
    if (missing !== lastMissing) {
      lastMissing = missing;
      const line = missing ? 'waiting for ' + missing
        : viaAsio ? 'GoXLR ASIO driver ready, starting' : 'devices present, starting';
      call('log_event', { line }).catch(() => {});
    }
    if (missing) {
      failCount = 0;
      return;
    }
    if (running || sigBusy) return;
    await call('start', startArgs(input, output));
    failCount = 0;
    failText = null;
    showError('');
    sendHear();
  } catch (e) {
    keepNext = Date.now() + (viaAsio ? 500 : 5000);
    const text = String(e);
    if (present) {
      failCount = text === failText ? failCount + 1 : 1;
      failText = text;
    }
  } finally {
    keepBusy = false;
  }
}

export async function signal(input, output, start) {
  sigBusy = true;
  try {
    if (running) await call('stop', {});
    selectOption('input', input);
    selectOption('output', output);
    save();
    setWantRun(start);
    if (start) {
      const d = await call('devices', {});
      if ((d.inputs || []).includes(input) && (d.outputs || []).includes(output)) {
        await call('start', startArgs(input, output));
      }
    }
  } finally {
    sigBusy = false;
  }
}
Q.signal = signal;
Object.defineProperty(Q, 'waiting', { configurable: true, get: () => !running && wantRun() });
Object.defineProperty(Q, 'inputDead', { configurable: true, get: () => deadConfirmed });
export const current = () => ({ input: $('input').value, output: $('output').value, running });
Q.current = current;

function deadInputCheck(s) {
  const now = Date.now();
  const deadIn = s.running === true && hasPeaks(s.in_peak_db) && peakMax(s.in_peak_db) <= -119.5;
  const voice = micDb() > -35;
  if (!deadIn) {
    deadVoiceMs = 0;
    kickArmed = true;
    deadConfirmed = false;
  } else {
    if (voice) deadVoiceMs += lastDeadTick ? Math.min(1000, now - lastDeadTick) : 0;
    else deadVoiceMs = 0;
    if (deadVoiceMs > 1500) deadConfirmed = true;
  }
  lastDeadTick = now;
  if (deadIn && deadVoiceMs > 1500 && kickArmed && now - lastKick > 8000 && wantRun() && quorvelTrue('fvMode')) {
    deadVoiceMs = 0;
    kickArmed = false;
    lastKick = now;
    call('start', startArgs($('input').value, $('output').value)).then(() => sendHear(), () => {});
  }
}

// ---- Status loop ----

// The silence and closed-gate timers of one turn.
function hintTimers(s) {
  const now = Date.now();
  const dt = now - lastTick;
  lastTick = now;
  const ins = s.running && hasPeaks(s.in_peak_db);
  const silent = ins && peakMax(s.in_peak_db) <= -119.5;
  if (!silent) {
    silentVoiceMs = 0;
    silentShown = false;
  } else {
    if (micDb() > -35) silentVoiceMs += Math.min(1000, dt);
    else silentVoiceMs = 0;
    if (silentVoiceMs > 1500) silentShown = true;
  }
  const inPk = ins ? peakMax(s.in_peak_db) : -120;
  const outPk = s.running && hasPeaks(s.out_peak_db) ? peakMax(s.out_peak_db) : -120;
  if (!s.running || outPk > -100) {
    gatedMs = 0;
    speechPk = -120;
  } else if (inPk > -30) {
    gatedMs += dt;
    lastSpeech = now;
    speechPk = Math.max(speechPk, inPk);
  } else if (now - lastSpeech > 1500) {
    gatedMs = 0;
    speechPk = -120;
  }
  hintSilent = silent && silentShown;
  hintGated = gatedMs > 2000;
}

function paintHints(s) {
  const gated = hintGated;
  const hint = $('hint');
  if (!(hintSilent || gated)) {
    if (!hint.hidden) hint.hidden = true;
    return;
  }
  if (!gated && quorvelTrue('fvMode') && s.input !== SAMPLE) {
    hint.textContent = "Your filtered voice isn't on Chat Mic yet. VESKO DUO puts it there by itself.";
  } else if (gated) {
    hint.textContent = 'Your voice reaches VESKO DUO (' + Math.round(speechPk) +
      ' dB) but nothing comes out of your filters: a gate (e.g. DeeGate) stays closed at this level. ' +
      'Raise Input gain (Signal card) until your voice peaks around \u221212 dB, or raise the mic gain.';
  } else {
    hint.textContent = 'No signal at all from "' + s.input +
      '" (digital silence). The mic is probably connected to a different device, or muted on the hardware. Try another input.';
  }
  if (hint.hidden) hint.hidden = false;
}

function paintFocus(s) {
  const settled = Date.now() - focusChanged > 1500;
  for (const sl of focusSliders) {
    if (settled && document.activeElement !== sl) {
      const a = typeof s.ai_focus_amount === 'number' ? s.ai_focus_amount : 1;
      const v = String(Math.round(a * 100));
      if (sl.value !== v) sl.value = v;
    }
    const off = s.ai_focus !== true;
    if (sl.disabled !== off) sl.disabled = off;
    amountLabel(sl);
  }
  if (settled) for (const b of focusBoxes) b.checked = s.ai_focus === true;
  const note = s.ai_focus_note ? s.ai_focus_note : s.ai_focus && s.running ? 'on, adds 30 ms' : '';
  for (const n of focusNotes) {
    if (n.textContent !== note) n.textContent = note;
  }
}

// What every answer owes whether or not anyone sees the page: the run state for the other
// scripts, the keep-running and dead-input checks, the hints' timers.
function follow(s) {
  running = s.running === true;
  Q.lastStatus = s;
  keepRunning();
  deadInputCheck(s);
  hintTimers(s);
}

// Draws an answer that `follow` has taken.
function paint(s) {
  if (running && s.asio) {
    for (const id of ['input', 'output']) {
      const o = $(id).selectedOptions[0];
      if (o && o.textContent !== o.value) o.textContent = o.value;
    }
  }
  const wanted = wantRun() && !startStuck();
  const errorText = s.error || (startStuck() ? failText : null);
  const state = $('state');
  setClass(state, running ? 'pill on' : errorText ? 'pill err' : 'pill off');
  setText(state, running ? 'Running ' + fmtTime(s.seconds)
    : wanted ? 'Waiting for the devices\u2026' : errorText ? 'Stopped (error)' : 'Stopped');
  const ss = $('startstop');
  const iso = running ? 'Isolation on' : 'Isolation off';
  if (ss.dataset.last !== iso) {
    ss.dataset.last = iso;
    ss.textContent = iso;
  }
  ss.classList.toggle('on', running);
  ss.classList.toggle('off', !running);
  setText($('cpu'), running ? Number(s.cpu_percent).toFixed(0) + '%' : '\u00b7');
  setText($('latency'), running ? (Number(s.ring_ms) + Number(s.plugin_latency_ms)).toFixed(1) + ' ms' : '\u00b7');
  setText($('glitches'), running ? String(s.glitches) : '\u00b7');
  const after = running && hasPeaks(s.out_peak_db) ? peakMax(s.out_peak_db) : null;
  showFill($('fv-lvl'), (after === null ? 0 : Math.min(100, Math.max(0, (after + 72) / 72 * 100))) + '%');
  setText($('fv-db'), after === null ? '\u00b7' : after <= -119 ? '-\u221e' : Math.round(after) + ' dB');
  renderSlots(s);
  const note = !$('hy-on').checked ? ''
    : s.monitor && s.monitor === s.output ? 'This is already the output: your voice plays there.'
      : !running ? 'Plays while VESKO DUO runs.'
        : s.monitor_active ? 'Playing now, after your filters.'
          : s.monitor_note ? 'Could not open: ' + s.monitor_note : '';
  if ($('hy-note').textContent !== note) $('hy-note').textContent = note;
  paintFocus(s);
  paintHints(s);
  if (errorText && !running && !wanted) {
    showError(errorText);
  } else if ((running || wanted) && s.error && $('error').textContent === s.error) {
    showError('');
  }
}

// While the window is hidden or minimised the loop keeps its checks and its cadence but draws
// nothing; the page is brought up to date from the last turn the moment it is seen again.
function paintLast() {
  if (lastFailure !== null) showError(lastFailure);
  else if (Q.lastStatus) paint(Q.lastStatus);
}
document.addEventListener('visibilitychange', () => {
  if (!document.hidden && ready) {
    try {
      paintLast();
    } catch (e) {
      showError(String(e));
    }
  }
});

async function tick() {
  try {
    follow(await call('status', {}));
    lastFailure = null;
    if (!document.hidden) paint(Q.lastStatus);
  } catch (e) {
    lastFailure = String(e);
    if (!document.hidden) showError(lastFailure);
  }
  setTimeout(tick, 80);
}

// ---- Filter rack ----

const FILTER_NAMES = {
  DeeGate: 'VESKO Gate', 'Vedare EQ': 'VESKO EQ', 'TDR Nova': 'VESKO Nova', LALA: 'VESKO LALA',
  'T-De-Esser 2': 'VESKO De-Esser', BalanceSPTeufelsbergReverb: 'VESKO Reverb',
  'Balance SP Teufelsberg Reverb': 'VESKO Reverb',
};
export let library = [];
let slotsKey = '';
// Window-wide listeners of the current rows, removed when the rows are rebuilt.
let rowsScope = new AbortController();

export function filterName(name) {
  return Object.prototype.hasOwnProperty.call(FILTER_NAMES, name) ? FILTER_NAMES[name] : name;
}
function db(v) {
  return v <= -119 ? '-\u221e' : Number(v).toFixed(1);
}
function esc(t) {
  return String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

async function act(cmd, args) {
  try {
    const r = await call(cmd, args);
    backupSoon();
    showError('');
    return r;
  } catch (e) {
    showError(errText(e));
    return undefined;
  }
}

// Reads the installed filters; `current` says whether the answer is still wanted when it comes.
async function loadFilters(current = () => true) {
  const f = await call('filters', {});
  if (!current()) return;
  library = Array.isArray(f.plugins) ? f.plugins : [];
  $('folder').textContent = f.folder;
  $('folder').title = f.folder;
  $('folder2').textContent = f.vst2_folder;
  $('folder2').title = f.vst2_folder;
  const v2 = library.filter((p) => p.kind === 'VST2').length;
  $('v3count').textContent = (library.length - v2) + ' VST3';
  $('v2count').textContent = f.vst2_exists === false ? 'Folder missing' : v2 + ' VST2';
  $('plugins').textContent = String(library.length);
  const sel = $('addsel');
  const option = (value, text) => {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    return o;
  };
  if (!library.length) {
    sel.replaceChildren(option('', f.exists ? 'No filters found. Add .vst3 files, then Rescan' : 'Folder missing. Open folder'));
  } else {
    sel.replaceChildren(option('', 'Choose a filter'),
      ...library.map((p, i) => option(String(i), filterName(p.name) + (p.kind === 'VST2' ? ' \u00b7 VST2' : ''))));
  }
  sel.value = '';
  $('addbtn').disabled = !library.length;
}

// Scans may overlap (the start-up scan and one after a folder change): only the newest one fills
// the list and its message, so the message always speaks of the scan the list shows.
let scans = 0;
async function rescan() {
  const btn = $('scan');
  const msg = $('scanmsg');
  const mine = ++scans;
  const current = () => mine === scans;
  btn.disabled = true;
  msg.textContent = 'Scanning. Each filter is tested in its own process\u2026';
  try {
    const r = await call('scan_plugins', { rescan: false });
    await loadFilters(current);
    if (current()) msg.textContent = r.usable + ' usable' + (r.failed ? ', ' + r.failed + ' failed' : '');
  } catch (e) {
    if (current()) msg.textContent = errText(e);
  } finally {
    if (current()) btn.disabled = false;
  }
}

$('addbtn').addEventListener('click', async () => {
  const v = $('addsel').value;
  const p = v === '' ? null : library[Number(v)];
  if (!p) return;
  const btn = $('addbtn');
  btn.disabled = true;
  btn.textContent = 'Adding\u2026';
  await act('add_plugin', { path: p.path, cid: p.cid, name: p.name, vendor: p.vendor, mix: null });
  $('addsel').value = '';
  btn.textContent = 'Add filter';
  btn.disabled = false;
});

async function changeFolder(title, cmd) {
  try {
    const d = window.__QUORVEL__ && window.__QUORVEL__.dialog;
    if (!d) throw new Error('not running inside VESKO DUO');
    const path = await d.open({ directory: true, title: tr(title) });
    if (!path) return;
    await call(cmd, { path: Array.isArray(path) ? path[0] : path });
  } catch (e) {
    showError(errText(e));
    return;
  }
  await rescan();
}
$('changefolder').addEventListener('click', () => changeFolder('Choose your filters folder (VST3)', 'set_filters_folder'));
$('changefolder2').addEventListener('click', () => changeFolder('Choose your VST2 folder', 'set_vst2_folder'));
$('openfolder').addEventListener('click', () => act('open_filters_folder', {}));
$('openfolder2').addEventListener('click', () => act('open_vst2_folder', {}));
$('scan').addEventListener('click', () => rescan());

// One filter's quick slider: the control it moves (chosen from the filter's parameters, unless
// `opts.title` fixes it), its value, and the sending of moves, at most one every 40 ms.
export function quickCtl(mix, index, opts = {}, scope = rowsScope.signal) {
  const root = el('div', opts.title ? 'quick fixed' : 'quick');
  const head = opts.title ? el('span', 'qp small', opts.title) : el('button', 'qp small ghost', '\u00b7');
  if (!opts.title) {
    head.type = 'button';
    head.title = 'Which control this slider moves';
  }
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.min = '0';
  slider.max = '1000';
  slider.step = '1';
  const value = el('b', 'qv', '\u00b7');
  root.append(head, slider, value);
  const c = { mix: mix === undefined ? null : mix, index, opts, head, slider, value,
    id: null, dragging: false, lastSend: 0, timer: 0, asked: false };

  slider.addEventListener('pointerdown', () => { c.dragging = true; });
  window.addEventListener('pointerup', () => { c.dragging = false; }, { signal: scope });
  slider.addEventListener('input', () => {
    if (!running) return;
    const v = Number(slider.value) / 1000;
    clearTimeout(c.timer);
    if (Date.now() - c.lastSend > 40) quickSend(c, v);
    else c.timer = setTimeout(() => quickSend(c, v), 45);
  });
  slider.addEventListener('change', () => {
    c.dragging = false;
    clearTimeout(c.timer);
    quickSend(c, Number(slider.value) / 1000);
  });
  if (!opts.title) head.addEventListener('click', () => quickPick(c));
  root.update = (q, hide) => quickUpdate(c, root, q, hide);
  return root;
}

// Sends a quick slider's value for parameter `p` and shows what the filter made of it.
async function quickSend(c, v, p = c.id) {
  if (p === null) return;
  c.lastSend = Date.now();
  try {
    const q = await call('set_quick', { index: c.index, mix: c.mix, id: p, value: v });
    backupSoon();
    c.id = q.id;
    if (!c.opts.title) c.head.textContent = q.title + ' \u25be';
    c.value.textContent = c.opts.pct ? String(Math.round(q.value * 100)) : q.text;
    showError('');
  } catch (e) {
    showError(errText(e));
  }
}

// The list of the filter's parameters in place of the slider's title, until one is chosen.
async function quickPick(c) {
  let params;
  try {
    params = await call('filter_params', { index: c.index, mix: c.mix });
  } catch (e) {
    showError(errText(e));
    return;
  }
  const sel = el('select', 'qsel');
  for (const p of params) {
    const o = el('option', '', p.title);
    o.value = String(p.id);
    sel.append(o);
  }
  if (c.id !== null) sel.value = String(c.id);
  let done = false;
  const back = () => {
    if (done) return;
    done = true;
    sel.replaceWith(c.head);
  };
  sel.addEventListener('change', () => {
    const p = params.find((x) => String(x.id) === sel.value);
    back();
    if (!p) return;
    c.slider.value = String(Math.round(p.value * 1000));
    quickSend(c, p.value, p.id);
  });
  sel.addEventListener('blur', back);
  c.head.replaceWith(sel);
  sel.focus();
  if (typeof sel.showPicker === 'function') {
    try { sel.showPicker(); } catch (e) { /* not offered here */ }
  }
}

// A quick slider shows the rack's answer for its parameter; without one it asks for the list once.
function quickUpdate(c, root, q, hide) {
  root.hidden = hide === true;
  if (hide === true) return;
  if (!q) {
    if (!c.asked) {
      c.asked = true;
      call('filter_params', { index: c.index, mix: c.mix }).catch(() => {});
    }
    return;
  }
  c.id = q.id;
  if (!c.opts.title) setText(c.head, q.title + ' \u25be');
  if (!c.dragging) {
    c.slider.value = String(Math.round(q.value * 1000));
    setText(c.value, c.opts.pct ? String(Math.round(q.value * 100)) : q.text == null ? '' : String(q.text));
  }
}

let rows = [];

function buildRows(slots) {
  rowsScope.abort();
  rowsScope = new AbortController();
  const list = $('slots');
  rows = [];
  if (!slots.length) {
    const p = el('p', 'muted', 'No filters: your voice passes through unchanged. Add your filters with ');
    p.append(el('b', '', 'Add filter'), '.');
    list.replaceChildren(p);
    return;
  }
  list.replaceChildren();
  slots.forEach((slot, i) => {
    const row = el('div', 'slot');
    const name = el('span', 'name', filterName(slot.name));
    const edit = el('span', 'edit');
    const perf = el('span', 'perf');
    const qslot = el('div', 'qslot');
    const sw = el('label', 'toggle onoff');
    sw.title = 'Filter on or off';
    const box = document.createElement('input');
    box.type = 'checkbox';
    const st = el('span', 'st', 'On');
    sw.append(box, st);
    const btns = el('div', 'row');
    const button = (text, cls, title) => {
      const b = el('button', cls, text);
      b.type = 'button';
      if (title) b.title = title;
      btns.append(b);
      return b;
    };
    const up = button('\u2191', 'small ghost up', 'Move up');
    const down = button('\u2193', 'small ghost down', 'Move down');
    const open = button('Open', 'small open');
    const del = button('\u2715', 'small ghost del', 'Remove from the rack');
    let quick = null;
    if (String(slot.name).toLowerCase().includes('gate')) {
      row.classList.add('gate');
      quick = quickCtl(null, i, { title: 'Isolation', pct: true });
      qslot.append(quick);
    }
    box.addEventListener('change', () => act('set_bypass', { index: i, bypass: !box.checked, mix: null }));
    open.addEventListener('click', () => act('open_editor', { index: i, input: $('input').value, mix: null }));
    up.addEventListener('click', () => act('move_plugin', { index: i, delta: -1 }));
    down.addEventListener('click', () => act('move_plugin', { index: i, delta: 1 }));
    del.addEventListener('click', () => act('remove_plugin', { index: i, mix: null }));
    up.disabled = i === 0;
    down.disabled = i === slots.length - 1;
    row.append(el('span', 'n', String(i + 1)), name, edit, perf, qslot, sw, btns);
    list.append(row);
    rows.push({ row, edit, perf, box, st, open, quick });
  });
}

function renderSlots(s) {
  const slots = Array.isArray(s.slots) ? s.slots : [];
  const key = String(s.running === true) + '|' +
    slots.map((x) => String(x.name) + String(x.loaded) + (x.load_error || '')).join('|');
  if (key !== slotsKey) {
    slotsKey = key;
    buildRows(slots);
  }
  slots.forEach((x, i) => {
    const r = rows[i];
    if (!r) return;
    r.row.classList.toggle('bypassed', x.bypass === true);
    r.row.classList.toggle('failed', !!x.load_error);
    if (r.quick) r.quick.update(x.quick, !!x.load_error);
    if (document.activeElement !== r.box) r.box.checked = x.bypass !== true;
    setText(r.st, r.box.checked ? 'On' : 'Off');
    let listen = '';
    if (x.listen_in_db !== null && x.listen_in_db !== undefined) {
      listen = 'mic ' + db(x.listen_in_db) + ' dB \u2192 out ' + db(x.listen_out_db) + ' dB';
      if (x.listen_in_db > -60 && x.listen_out_db <= -100) listen += ' (the filter silences it)';
    }
    const edit = x.load_error ? 'not loaded: ' + x.load_error : listen || (x.last_edit ? '\u270e ' + x.last_edit : '');
    setText(r.edit, edit);
    setTitle(r.edit, x.last_edit ? 'Last change: ' + x.last_edit : '');
    const perf = x.loaded ? Math.round(x.avg_us) + ' \u00b5s avg' + (x.errors ? ' \u00b7 ' + x.errors + ' errors' : '')
      : s.running ? '' : '\u00b7';
    setText(r.perf, perf);
    const blocked = s.running === true && !x.loaded;
    if (r.open.disabled !== blocked) r.open.disabled = blocked;
    setTitle(r.open, blocked ? 'This filter did not load' : "Open the filter's window");
  });
}

Q.library = () => library;
Q.filterName = filterName;
export const refreshLibrary = () => loadFilters();

// ---- Filters backup ----

let bk = { dir: null, found: [] };
let bkTimer = 0;
let bkBusy = null;
// A quiet backup asked for while another runs: run once when that one ends.
let bkAgain = false;
let bkOffer = null;
let restoring = false;

export function uiSettings() {
  const out = {};
  try {
    const s = window.localStorage;
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k && k.startsWith('quorvel.') && k !== 'quorvel.afterRestore') out[k] = s.getItem(k);
    }
  } catch (e) { /* storage unreadable: nothing to hand over */ }
  return out;
}

// Writes restored page settings: only the page's own keys, never the restore marker.
export function writeRestored(ui) {
  if (ui && typeof ui === 'object' && !Array.isArray(ui)) {
    for (const [k, v] of Object.entries(ui)) {
      if (typeof v === 'string' && k.startsWith('quorvel.') && k !== 'quorvel.afterRestore') writeStored(k, v);
    }
  }
  writeStored('quorvel.afterRestore', '1');
}

function paintBackup() {
  const dir = $('bkdir');
  dir.textContent = bk.dir || tr('Not backed up yet');
  dir.title = bk.dir || '';
  // Without a folder the line is a sentence, not a path: it takes the row's own font.
  dir.classList.toggle('plain', !bk.dir);
  $('bkwhere').hidden = !bk.dir;
}

function backupNow(dir, quiet) {
  if (restoring) return Promise.resolve();
  if (bkBusy) {
    if (quiet) bkAgain = true;
    return bkBusy;
  }
  if (!quiet) {
    $('bknow').disabled = true;
    $('bkmsg').textContent = 'Backing up\u2026';
  }
  bkBusy = (async () => {
    try {
      const path = await call('backup_now', { dir: dir || null, ui: uiSettings() });
      bk.dir = path;
      paintBackup();
      if (!quiet) $('bkmsg').textContent = 'Backed up to ' + path;
    } catch (e) {
      $('bkmsg').textContent = 'Backup failed: ' + errText(e);
    } finally {
      bkBusy = null;
      $('bknow').disabled = false;
    }
    if (bkAgain) {
      bkAgain = false;
      if (bk.dir) backupNow(null, true);
    }
  })();
  return bkBusy;
}

export function backupSoon() {
  if (!bk.dir) return;
  clearTimeout(bkTimer);
  bkTimer = setTimeout(() => backupNow(null, true), 20000);
}
setInterval(() => { if (bk.dir) backupNow(null, true); }, 600000);

// Before a restore: no backup of the rack that is about to be replaced starts or runs on.
// Answers the function that lets them run again after a failed restore.
export async function holdBackups() {
  restoring = true;
  clearTimeout(bkTimer);
  bkAgain = false;
  if (bkBusy) await bkBusy;
  bkAgain = false;
  return () => { restoring = false; };
}

async function chooseBackupDir() {
  const d = window.__QUORVEL__ && window.__QUORVEL__.dialog;
  if (!d) return showError(String(new Error('not running inside VESKO DUO')));
  let dir;
  try {
    dir = await d.open({ directory: true, title: tr('Where to keep the filters backup (best on a drive other than C:)') });
  } catch (e) {
    return showError(errText(e));
  }
  if (dir) await backupNow(Array.isArray(dir) ? dir[0] : dir, false);
}

function offerRestore(f, fresh) {
  bkOffer = f;
  const when = new Date(Number(f.created_unix) * 1000).toLocaleString();
  $('bkoffertext').textContent = fresh
    ? 'Found a filters backup from ' + when + ' in ' + f.path + ' (' + f.filters + ' filters). Restore it?'
    : 'Restore the backup from ' + when + ' in ' + f.path + ' (' + f.filters +
      ' filters)? Your current filters and their settings are replaced.';
  $('bkoffer').hidden = false;
}

$('bknow').addEventListener('click', () => (bk.dir ? backupNow(null, false) : chooseBackupDir()));
$('bkwhere').addEventListener('click', () => chooseBackupDir());
$('bkofferno').addEventListener('click', () => {
  $('bkoffer').hidden = true;
  if (bkOffer) writeStored('quorvel.bkDismissed', String(bkOffer.created_unix));
  bkOffer = null;
});
$('bkofferyes').addEventListener('click', async () => {
  if (!bkOffer) return;
  const btn = $('bkofferyes');
  btn.disabled = true;
  $('bkoffertext').textContent = 'Restoring\u2026';
  const resume = await holdBackups();
  try {
    const ui = await call('restore_backup', { path: bkOffer.path });
    writeRestored(ui);
    location.reload();
  } catch (e) {
    $('bkoffertext').textContent = 'Restore failed: ' + errText(e);
    btn.disabled = false;
    resume();
  }
});

// Folder names compare without case, with either separator and without trailing ones.
const normPath = (p) => String(p).replace(/\//g, '\\').replace(/\\+$/, '').toLowerCase();

$('bkrestore').addEventListener('click', async () => {
  try {
    const d = window.__QUORVEL__ && window.__QUORVEL__.dialog;
    if (!d) throw new Error('not running inside VESKO DUO');
    const start = (bk.found[0] && bk.found[0].path) || bk.dir || '';
    let dir = await d.open({ directory: true, title: tr('Choose the VESKO DUO Backup folder'), defaultPath: start });
    if (Array.isArray(dir)) dir = dir[0];
    if (!dir) return;
    const info = await call('backup_info', { extra: dir });
    const want = normPath(dir);
    const hit = (info.found || []).find((f) => {
      const p = normPath(f.path);
      return p === want || p === want + '\\vesko duo backup' || p === want + '\\quorvel backup';
    });
    if (!hit) $('bkmsg').textContent = 'No VESKO DUO backup in that folder.';
    else offerRestore(hit, false);
  } catch (e) {
    showError(errText(e));
  }
});

async function loadBackup() {
  let info;
  try {
    info = await call('backup_info', { extra: null });
  } catch (e) {
    return;
  }
  bk = { dir: info.dir || null, found: Array.isArray(info.found) ? info.found : [] };
  paintBackup();
  if (readStored('quorvel.afterRestore') !== null) {
    try { window.localStorage.removeItem('quorvel.afterRestore'); } catch (e) { /* unreadable */ }
    $('bkmsg').textContent = 'Backup restored. Your filters and their settings are back.';
    return;
  }
  let s = null;
  try {
    s = await call('status', {});
  } catch (e) {
    s = null;
  }
  const mixes = s && Array.isArray(s.mixes) ? s.mixes : [];
  const empty = !(s && Array.isArray(s.slots) && s.slots.length) &&
    !mixes.some((m) => Array.isArray(m.slots) && m.slots.length);
  const newest = bk.found[0];
  if (empty && newest && String(newest.created_unix) !== readStored('quorvel.bkDismissed')) offerRestore(newest, true);
}

// ---- Update page, application information, autostart ----

let updBusy = false;

async function loadInfo() {
  const i = await call('app_info', {});
  $('product').textContent = i.name;
  $('version').textContent = 'v' + i.version;
  $('sys-version').textContent = i.version;
  $('upd-version').textContent = i.version;
  $('sys-data').textContent = i.data_dir;
}

async function checkUpdate() {
  $('upd-msg').textContent = '';
  $('upd-title').textContent = 'Checking for updates\u2026';
  $('upd-install').hidden = true;
  $('upd-newnotes').hidden = true;
  $('upd-date').textContent = '';
  let u;
  try {
    u = await call('update_check', {});
  } catch (e) {
    $('upd-title').textContent = "Couldn't reach the update server";
    $('upd-msg').textContent = errText(e);
    return;
  }
  $('upd-dot').hidden = u.available !== true;
  if (u.configured === false) {
    $('upd-title').textContent = 'Online updates are not set up in this build';
    $('upd-msg').textContent = "This copy was built without VESKO DUO's release channel.";
  } else if (u.available !== true) {
    $('upd-title').textContent = 'VESKO DUO is up to date';
  } else {
    $('upd-title').textContent = 'Version ' + u.version + ' is available';
    $('upd-date').textContent = u.date ? String(u.date).slice(0, 10) : '';
    if (u.notes) {
      $('upd-newnotes').textContent = u.notes;
      $('upd-newnotes').hidden = false;
    }
    $('upd-install').hidden = false;
  }
}

$('upd-check').addEventListener('click', () => { if (!updBusy) checkUpdate(); });
$('upd-install').addEventListener('click', async () => {
  if (updBusy) return;
  updBusy = true;
  const msg = $('upd-msg');
  $('upd-install').disabled = true;
  $('upd-check').disabled = true;
  $('upd-prog').hidden = false;
  msg.textContent = 'Downloading\u2026';
  const mb = (n) => (n / 1048576).toFixed(1);
  let unlisten = null;
  const ev = window.__QUORVEL__ && window.__QUORVEL__.event;
  if (ev && typeof ev.listen === 'function') {
    try {
      unlisten = await ev.listen('update-progress', (e) => {
        const p = Array.isArray(e && e.payload) ? e.payload : [];
        const got = Number(p[0]) || 0;
        const total = typeof p[1] === 'number' && p[1] > 0 ? p[1] : null;
        if (total !== null) $('upd-bar').style.width = Math.min(100, got * 100 / total) + '%';
        msg.textContent = total !== null ? 'Downloading\u2026 ' + mb(got) + ' of ' + mb(total) + ' MB' : 'Downloading\u2026';
      });
    } catch (e) {
      unlisten = null;
    }
  }
  try {
    await call('update_install', {});
    msg.textContent = 'Installing. VESKO DUO will close and reopen\u2026';
  } catch (e) {
    msg.textContent = 'Update failed: ' + errText(e);
    $('upd-prog').hidden = true;
    $('upd-install').disabled = false;
    $('upd-check').disabled = false;
    updBusy = false;
  } finally {
    if (typeof unlisten === 'function') unlisten();
  }
});
$('open-licenses').addEventListener('click', () => act('open_licenses', {}));

// The switch stays unusable until the native side has said whether autostart is on.
const autostart = $('autostart');
autostart.disabled = true;
autostart.indeterminate = true;
(async () => {
  try {
    if (readStored('quorvel.autostart') === null) {
      await call('autostart_set', { on: true });
      writeStored('quorvel.autostart', '1');
    }
  } catch (e) { /* tried again at the next start */ }
  try {
    const on = await call('autostart_get', {});
    autostart.checked = on === true;
    autostart.indeterminate = false;
    autostart.disabled = false;
  } catch (e) { /* the state stays unread */ }
})();
autostart.addEventListener('change', async () => {
  const on = autostart.checked;
  try {
    await call('autostart_set', { on });
  } catch (e) {
    autostart.checked = !on;
    showError(errText(e));
  }
});

checkUpdate();

// Page-wide names, as the page's classic scripts had them.
Object.assign(window, { sendHear, backupSoon, uiSettings, fmtTime, tick });

// ---- Start-up, once every page module has run ----

async function startUp() {
  $('gain').value = String(typeof saved.gain === 'number' ? saved.gain : 0);
  $('gain').dispatchEvent(new Event('input'));
  $('igain').value = '0';
  $('igain').dispatchEvent(new Event('input'));
  $('mute').checked = saved.mute === true;
  const loads = [loadDevices(), loadFilters(), loadInfo()];
  const results = await Promise.allSettled(loads);
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) showError(String(failed.reason));
  loadBackup();
  ready = true;
  tick();
  rescan();
}
afterModules(startUp);
