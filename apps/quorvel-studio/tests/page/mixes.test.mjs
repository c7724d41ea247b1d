// Channel mixes against the console and session stand-ins on a fake clock: the reconcile table
// (console routes, the channel's mix, the choice, filtered voice, engine), its quiet second pass,
// the owed routes across a reload, and the levels sent with the copies and the listen channel.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch } from './harness.mjs';
import { openConsoleWith, consoleState, GX_OUTPUTS } from './console.mjs';
import { sessionStatus, slotStatus } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
afterEach(async () => { for (const p of browser.context.pages()) await p.close(); });

const MUSIC = 'Music (TC-HELICON GoXLR)';
const mix = (over = {}) => ({ ch: 'Music', output: MUSIC, to_mic: false, active: false, note: null, peak_db: -120,
  in_place: false, gain_db: 0, slots: [], ...over });
const FX = [slotStatus({ name: 'Reverb', loaded: true })];
const BASE = consoleState().routing;
// The console's routing in filtered-voice mode.
const FV_ROUTING = { ...BASE, Mic: ['Sampler', 'BroadcastMix', 'ChatMic'], Samples: ['BroadcastMix', 'ChatMic'] };
const FV_RECORD = JSON.stringify({ routes: [], signal: null });

async function openMixes({ routing = BASE, volumes = {}, muted, mixes = [], running = false, storage = {} }) {
  const st = consoleState();
  // The session keeps the flag that set_mix stores, as the real one does.
  const status = sessionStatus({ running, mixes: structuredClone(mixes) });
  const setMix = ({ ch, toMic }) => {
    const m = status.mixes.find((x) => x.ch === ch);
    if (m) m.to_mic = toMic;
    else status.mixes.push(mix({ ch, output: ch + ' (TC-HELICON GoXLR)', to_mic: toMic }));
    return null;
  };
  const r = await openConsoleWith(browser, dump, {
    console: { state: { routing: structuredClone(routing), volumes: { ...st.volumes, ...volumes },
      ...(muted ? { fader_muted: muted } : {}) } },
    answers: { devices: { inputs: [], outputs: GX_OUTPUTS }, audio_apps: [], app_icons: {}, set_mix: setMix,
      set_mix_gain: null, set_mix_listen: null, status },
    storage,
  });
  // Stopped by the user, the voice path does not wait for its devices: the program list's next
  // turn reads the outputs.
  await r.ev(() => localStorage.setItem('quorvel.run', '0'));
  await r.stand.advance(5400, 200);
  return r;
}
const routes = (gx, input) => gx.sent('SetRoute').map((c) => c.SetRoute).filter((c) => c.input === input)
  .map((c) => [c.output, c.enabled]);
const calls = (stand, cmd, ch) => stand.called(cmd).map((c) => c.args).filter((a) => !ch || a.ch === ch);
const stored = (ev, key) => ev((k) => localStorage.getItem(k), key);

const ROWS = [
  { name: 'migration: the session\'s to-mic flag becomes the choice before the first reconcile',
    mixes: [mix({ to_mic: true })], routing: { ...BASE, Music: ['Headphones', 'BroadcastMix'] },
    sent: [['ChatMic', true]], setMix: [false], tomic: { Music: true } },
  { name: 'no migration once a reconcile completed', mixes: [mix({ to_mic: true })],
    routing: { ...BASE, Music: ['Headphones', 'BroadcastMix'] }, storage: { 'quorvel.tomic.v': '1' },
    sent: [], setMix: [false], tomic: {} },
  { name: 'a Chat Mic route never chosen on the page becomes the choice', mixes: [], sent: [], setMix: [],
    tomic: { Music: true } },
  { name: 'direct: the console routes the channel to Chat Mic', mixes: [mix()],
    routing: { ...BASE, Music: ['Headphones'] }, storage: { 'quorvel.tomic': '{"Music":true}' },
    sent: [['ChatMic', true]], setMix: [], tomic: { Music: true } },
  { name: 'choice off: the route leaves Chat Mic', mixes: [mix()], storage: { 'quorvel.tomic': '{"Music":false}' },
    sent: [['ChatMic', false]], setMix: [], tomic: { Music: false } },
  { name: 'through the engine, engine stopped: Chat Mic off, the copy on', mixes: [mix({ slots: FX })],
    storage: { 'quorvel.tomic': '{"Music":true}' }, sent: [['ChatMic', false]], setMix: [true] },
  { name: 'a bypassed or failed filter is no filter', storage: { 'quorvel.tomic': '{"Music":true}' },
    mixes: [mix({ to_mic: true, slots: [slotStatus({ bypass: true }), slotStatus({ load_error: 'gone' })] })],
    routing: { ...BASE, Music: ['Headphones'] }, sent: [['ChatMic', true]], setMix: [false] },
  { name: 'in place counts as direct', storage: { 'quorvel.tomic': '{"Music":true}' }, running: true,
    mixes: [mix({ in_place: true, active: true, slots: [slotStatus({ adds: true, loaded: true })] })], sent: [], setMix: [] },
  { name: 'filtered voice: the Stream Mix route leaves and is noted', running: true,
    storage: { 'quorvel.tomic': '{"Music":true}', 'quorvel.fv': FV_RECORD }, routing: FV_ROUTING,
    mixes: [mix({ slots: FX, active: true })], sent: [['ChatMic', false], ['BroadcastMix', false]], setMix: [true],
    notes: { 'quorvel.mixstream': { Music: true } } },
  { name: 'out of filtered voice: the owed Stream Mix route comes back once', running: true,
    storage: { 'quorvel.tomic': '{"Music":true}', 'quorvel.mixstream': '{"Music":true}' },
    routing: { ...BASE, Music: ['Headphones'] }, mixes: [mix({ slots: FX, active: true, to_mic: true })],
    sent: [['BroadcastMix', true]], setMix: [], notes: { 'quorvel.mixstream': {} } },
  { name: 'a listen channel: the raw channel leaves the headphones and is noted', running: true,
    storage: { 'quorvel.tomic': '{"Music":true}' }, routing: { ...BASE, System: ['Headphones'] },
    mixes: [mix({ slots: FX, active: true, to_mic: true })], sent: [['ChatMic', false], ['Headphones', false]],
    setMix: [], notes: { 'quorvel.mixhp': { Music: true } }, listen: [{ device: 'System (TC-HELICON GoXLR)', db: -16.1 }] },
  { name: 'the engine stopped: the headphones route comes back, no listen output', running: false,
    storage: { 'quorvel.tomic': '{"Music":true}', 'quorvel.mixhp': '{"Music":true}' },
    routing: { ...BASE, Music: ['BroadcastMix'], System: ['Headphones'] }, mixes: [mix({ slots: FX, to_mic: true })],
    sent: [['Headphones', true]], setMix: [], notes: { 'quorvel.mixhp': {} },
    listen: [{ device: null, db: 0 }] },
];

for (const row of ROWS) {
  test('reconcile: ' + row.name, async () => {
    const { stand, gx, ev } = await openMixes(row);
    assert.deepEqual(routes(gx, 'Music'), row.sent, 'routes of Music');
    // The flag goes again while the session's status still shows the old one (it lags one poll).
    assert.deepEqual([...new Set(calls(stand, 'set_mix', 'Music').map((a) => a.toMic))], row.setMix, 'set_mix');
    for (const a of calls(stand, 'set_mix')) assert.equal(a.output, a.ch + ' (TC-HELICON GoXLR)');
    if (row.tomic) assert.deepEqual(JSON.parse(await stored(ev, 'quorvel.tomic') || '{}'), row.tomic);
    for (const [k, v] of Object.entries(row.notes || {})) assert.deepEqual(JSON.parse(await stored(ev, k)), v, k);
    if (row.listen) assert.deepEqual(calls(stand, 'set_mix_listen'), row.listen);
    assert.equal(await stored(ev, 'quorvel.tomic.v'), '1');
    // The console now shows the changes: further passes send nothing.
    const n = gx.exec.length;
    const m = stand.called('set_mix').length + stand.called('set_mix_listen').length;
    await stand.advance(600);
    assert.deepEqual(gx.exec.slice(n).filter((c) => c.SetRoute && c.SetRoute.input === 'Music'), []);
    assert.equal(stand.called('set_mix').length + stand.called('set_mix_listen').length, m);
    assert.deepEqual(stand.errors || [], []);
  });
}

test('owed routes survive a reload and are put back once the reason is gone', async () => {
  const row = ROWS.find((r) => r.name.startsWith('filtered voice'));
  const { page, stand, gx, ev } = await openMixes(row);
  assert.deepEqual(JSON.parse(await stored(ev, 'quorvel.mixstream')), { Music: true });
  // Filtered voice off (another program changed the routing back meanwhile), then a reload.
  await ev(() => localStorage.removeItem('quorvel.fv'));
  gx.state.routing = { ...BASE, Music: ['Headphones'] };
  gx.exec.length = 0;
  await page.reload();
  await ev(() => localStorage.setItem('quorvel.run', '0'));
  await stand.advance(5400, 200);
  assert.deepEqual(routes(gx, 'Music'), [['BroadcastMix', true]]);
  assert.deepEqual(JSON.parse(await stored(ev, 'quorvel.mixstream')), {});
});

test('levels: listen gain +8.5, +12 held, -40 held; mix level -28.3 and the fader mute; make-up 24 dB', async () => {
  const listen = async (sample, system) => {
    const { stand } = await openMixes({ running: true, volumes: { Sample: sample, System: system },
      routing: { ...BASE, System: ['Headphones'] }, storage: { 'quorvel.tomic': '{"Music":true}' },
      mixes: [mix({ slots: FX, active: true, to_mic: true })] });
    return calls(stand, 'set_mix_listen').map((a) => a.db);
  };
  assert.deepEqual(await listen(255, 217), [8.5]);
  assert.deepEqual(await listen(255, 191), [12]);
  assert.deepEqual(await listen(64, 255), [-40]);

  const { stand, gx, ev } = await openMixes({ running: true, volumes: { Music: 115, Sample: 255 },
    storage: { 'quorvel.tomic': '{"Music":true}', 'quorvel.mixtrim': '{"Music":3}' },
    mixes: [mix({ slots: FX, active: true, to_mic: true })] });
  assert.deepEqual(calls(stand, 'set_mix_gain', 'Music'), [{ ch: 'Music', db: -28.3, muted: false }]);
  gx.state.fader_muted = [false, false, true, false];
  await stand.advance(200);
  assert.deepEqual(calls(stand, 'set_mix_gain', 'Music').at(-1), { ch: 'Music', db: -28.3, muted: true });
  gx.state.volumes.Music = 0;
  await stand.advance(200);
  assert.deepEqual(await ev((ep) => window.quorvel.faderMakeup(ep), MUSIC), { db: 24, need: 120, ch: 'Music', muted: true });
});
