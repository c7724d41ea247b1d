// Filtered voice: the voice through the filters on the console's Sample channel, with the
// routes it sets, owes and gives back.
import { $, errText, quorvelTrue, readStored, readStoredJson, writeStored } from './shared.js';
import { current, signal } from './app.js';
import { routed, tStatus } from './console-mixes.js';
import { connected, exec, state } from './console-base.js';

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
export const fvWanted = () => !!fvRecord();
export const fvModeNow = () => !!fvRecord() && inPlaceFv(state());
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

export async function stopHearing() {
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
    signal: current() };
  try {
    await signal(FV_IN, FV_OUT, true);
  } catch (e) {
    // The voice path may already have moved: the noted devices go back before the switch is off.
    const sg = rec.signal;
    if (sg) await Promise.resolve().then(() => signal(sg.input, sg.output, sg.running === true)).catch(() => {});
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
  if (sg && typeof sg.input === 'string' && typeof sg.output === 'string') await signal(sg.input, sg.output, sg.running === true);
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
// The raw mic leaves Chat Mic and Stream Mix once the filtered voice is live, and comes back
// whenever it is not.
async function fvVoiceRoute(st) {
  const vs = tStatus();
  const now = Date.now();
  const live = !!vs && vs.running === true && vs.input === SAMPLE_EP && vs.output === SAMPLE_EP &&
    Array.isArray(vs.in_peak_db) && vs.in_peak_db.length > 0 && !quorvelTrue('inputDead');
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
export function renderFv(s, paint = true) {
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
  const cur = current();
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

// The switch "Filters on my mic" and its repair button.
export function startVoice() {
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
}
