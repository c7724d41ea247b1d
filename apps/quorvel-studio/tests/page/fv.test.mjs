// Filtered voice against the console and session stand-ins on a fake clock: the switch-on and
// switch-off orders, the raw-mic fallback's times, the Sample raise, silencing and repair once per
// connection, the state line, the cases where a failure must not lose the user's devices or
// routes, and unticking Mic to Sampler on the routing grid.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch } from './harness.mjs';
import { openConsoleWith, consoleState } from './console.mjs';
import { sessionStatus, INPUTS, OUTPUTS } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
afterEach(async () => { for (const p of browser.context.pages()) await p.close(); });

const SAMPLE = 'Sample (TC-HELICON GoXLR)';
const CHAT_MIC = 'Chat Mic (TC-HELICON GoXLR)';
const CHAT = 'Chat (TC-HELICON GoXLR)';
const RAW = consoleState().routing;
const FV_BASE = [['Mic', 'Sampler', true], ...['Chat', 'Music', 'Game', 'Console', 'LineIn', 'System']
  .map((i) => [i, 'Sampler', false]), ['Samples', 'ChatMic', true], ['Samples', 'BroadcastMix', true]];
const FV_QUIET = [['Samples', 'Headphones', false], ['Mic', 'Headphones', false]];
// The console's routing in filtered-voice mode, the raw mic still on Chat Mic and Stream Mix.
const IN_PLACE = { ...RAW, Mic: ['BroadcastMix', 'ChatMic', 'Sampler'], Samples: ['BroadcastMix', 'ChatMic'] };
const record = (signal = { input: CHAT_MIC, output: CHAT, running: false }) =>
  JSON.stringify({ routes: [...FV_BASE, ['Mic', 'ChatMic'], ['Mic', 'BroadcastMix'], ...FV_QUIET].map(([i, o]) => [i, o, (RAW[i] || []).includes(o)]), signal });

async function openFv({ routing = RAW, state = {}, storage = {}, status = sessionStatus(), caps } = {}) {
  const r = await openConsoleWith(browser, dump, {
    console: { state: { routing: structuredClone(routing), ...state }, caps },
    answers: { devices: { inputs: INPUTS, outputs: OUTPUTS }, audio_apps: [], app_icons: {}, status,
      set_mix: null, set_mix_gain: null, set_mix_listen: null },
    storage: { 'quorvel.settings': JSON.stringify({ input: CHAT_MIC, output: CHAT }), ...storage },
  });
  await r.stand.advance(400);
  return r;
}
const routes = (gx) => gx.sent('SetRoute').map((c) => [c.SetRoute.input, c.SetRoute.output, c.SetRoute.enabled]);
const flip = (ev) => ev(() => document.getElementById('fv-on').click());
const line = (ev) => ev(() => [document.getElementById('fv-state').className, document.getElementById('fv-state').textContent]);
const devicesShown = (ev) => ev(() => [document.getElementById('input').value, document.getElementById('output').value]);
const fvStored = async (ev) => JSON.parse(await ev(() => localStorage.getItem('quorvel.fv')));

test('switch-on: start on Sample, store, then reroute; switch-off: Mic rows first, devices back', async () => {
  const { stand, gx, ev } = await openFv({ state: { routing: structuredClone(RAW) } });
  await flip(ev);
  await stand.advance(200);
  const start = stand.calls.findIndex((c) => c.cmd === 'start');
  const firstRoute = stand.calls.findIndex((c) => c.cmd === 'goxlr_exec' && c.args.cmd.SetRoute);
  assert.deepEqual(stand.calls[start].args.input, SAMPLE);
  assert.ok(start >= 0 && start < firstRoute, 'the filters run on Sample before any route moves');
  assert.deepEqual(routes(gx), [...FV_BASE, ...FV_QUIET]);
  const rec = await fvStored(ev);
  assert.deepEqual(rec.signal, { input: CHAT_MIC, output: CHAT, running: false });
  assert.equal(rec.routes.length, 13);
  assert.equal(await ev(() => document.getElementById('fv-on').checked), true);

  gx.exec.length = 0;
  await flip(ev);
  await stand.advance(200);
  assert.deepEqual(routes(gx).map(([i, o]) => i + '>' + o), ['Mic>Sampler', 'Mic>ChatMic', 'Mic>BroadcastMix',
    'Mic>Headphones', 'Chat>Sampler', 'Music>Sampler', 'Game>Sampler', 'Console>Sampler', 'LineIn>Sampler',
    'System>Sampler', 'Samples>ChatMic', 'Samples>BroadcastMix', 'Samples>Headphones']);
  assert.deepEqual(gx.state.routing.Mic.sort(), RAW.Mic.slice().sort(), 'the raw routes as they were');
  assert.deepEqual(await devicesShown(ev), [CHAT_MIC, CHAT]);
  assert.equal(await ev(() => localStorage.getItem('quorvel.fv')), null);
  assert.deepEqual(await line(ev), ['muted small', 'Off: Chat Mic and Stream Mix carry the raw mic.']);
});

test('switch-off without a record sends the inverted rows, Mic first, and leaves the devices', async () => {
  const { stand, gx, ev } = await openFv({ routing: IN_PLACE, storage: { 'quorvel.fv': record() } });
  gx.exec.length = 0;
  await ev(() => {
    localStorage.removeItem('quorvel.fv');
    document.getElementById('fv-on').click();
  });
  await stand.advance(200);
  const inverted = [...FV_BASE, ['Mic', 'ChatMic', false], ['Mic', 'BroadcastMix', false]].map(([i, o, on]) => [i, o, !on]);
  assert.deepEqual(routes(gx), [...inverted.filter((r) => r[0] === 'Mic'), ...inverted.filter((r) => r[0] !== 'Mic')]);
  assert.equal(stand.called('start').length, 0);
});

test('raw-mic fallback: leaves after more than 400 ms live, back after more than 1,500 ms down', async () => {
  const status = sessionStatus({ running: true, input: SAMPLE, output: SAMPLE, in_peak_db: [-30] });
  const { stand, gx } = await openFv({ routing: IN_PLACE, status, storage: { 'quorvel.fv': record() },
    state: { fader_channels: ['Mic', 'Chat', 'Music', 'Sample'] } });
  const mic = () => routes(gx).filter(([i, o]) => i === 'Mic' && o !== 'Sampler' && o !== 'Headphones');
  await stand.advance(600);
  assert.deepEqual(mic(), [['Mic', 'ChatMic', false], ['Mic', 'BroadcastMix', false]]);
  // Running with no input peaks is not live.
  status.in_peak_db = [];
  await stand.advance(1400);
  assert.equal(mic().length, 2, 'not yet after 1.4 s');
  await stand.advance(400);
  assert.deepEqual(mic().slice(2), [['Mic', 'ChatMic', true], ['Mic', 'BroadcastMix', true]]);
  assert.deepEqual(gx.sent('SetVolume'), [], 'Sample on a fader: its volume is the user\'s');
});

test('Sample raise: to 255 at most every 5 s', async () => {
  const status = sessionStatus({ running: true, input: SAMPLE, output: SAMPLE, in_peak_db: [-30] });
  const { stand, gx } = await openFv({ routing: IN_PLACE, status, storage: { 'quorvel.fv': record() } });
  assert.deepEqual(gx.sent('SetVolume'), [{ SetVolume: { channel: 'Sample', value: 255 } }]);
  gx.state.volumes.Sample = 100;
  await stand.advance(4000);
  assert.equal(gx.sent('SetVolume').length, 1);
  await stand.advance(1200);
  assert.equal(gx.sent('SetVolume').length, 2);
});

test('silencing and repair once per connection; the repair comes back after a reconnect', async () => {
  const { stand, gx, ev } = await openFv({ routing: { ...IN_PLACE, Mic: ['ChatMic', 'Sampler', 'Headphones'] },
    storage: { 'quorvel.fv': record() } });
  assert.deepEqual(routes(gx).filter(([, o]) => o === 'Headphones'), FV_QUIET.slice().reverse().filter(([i]) => i === 'Mic'));
  // A power cycle: the console's own routing.
  gx.exec.length = 0;
  gx.state.routing = structuredClone(RAW);
  await stand.advance(300);
  assert.deepEqual(routes(gx), [...FV_BASE, ...FV_QUIET]);
  gx.exec.length = 0;
  gx.state.routing = { ...structuredClone(RAW), Mic: ['ChatMic', 'Sampler'], Samples: ['Headphones'] };
  await stand.advance(600);
  assert.deepEqual(routes(gx), [], 'once per connection');
  assert.equal(await ev(() => document.getElementById('fv-reroute').hidden), false);
  assert.deepEqual(await line(ev), ['muted small warn',
    'The GoXLR routing changed (power cycle or another app), so your voice may not reach Discord.']);
  gx.unplug();
  await stand.advance(200);
  gx.replug();
  await stand.advance(300);
  assert.deepEqual(routes(gx).filter(([, o]) => o !== 'Headphones').slice(0, 9), FV_BASE);
});

const LINES = [
  { name: 'mode off', storage: {}, text: ['muted small', 'Off: Chat Mic and Stream Mix carry the raw mic.'] },
  { name: 'Mic to Sampler off', routing: { ...IN_PLACE, Mic: ['ChatMic'] }, hy: true,
    text: ['muted small warn', 'Mic \u2192 Sampler is off, so your voice reaches nobody (not VESKO DUO, not Discord). To stop hearing yourself, use Hear myself instead.'] },
  { name: 'raw mic on Chat Mic', routing: IN_PLACE,
    text: ['muted small warn', 'VESKO DUO\'s audio isn\'t running: Discord gets your raw mic until it is.'] },
  { name: 'devices not on Sample', routing: { ...IN_PLACE, Mic: ['Sampler'] },
    text: ['muted small warn', 'Your filtered voice isn\'t on Chat Mic yet. VESKO DUO puts it there by itself.'] },
  { name: 'on', routing: { ...IN_PLACE, Mic: ['Sampler'] }, settings: { input: SAMPLE, output: SAMPLE },
    text: ['muted small on', 'On: Chat Mic and Stream Mix carry your filtered voice.'], pill: 'Connected: Chat Mic gets your filtered voice' },
];
test('the state line', async () => {
  for (const row of LINES) {
    const storage = row.storage || { 'quorvel.fv': record() };
    if (row.settings) storage['quorvel.settings'] = JSON.stringify(row.settings);
    // Routes the page would change itself fail here, so each row keeps its routing.
    const { page, stand, gx, ev } = await openFv({ routing: row.routing || RAW, storage, caps: { route_outputs: [] } });
    gx.exec.length = 0;
    await stand.advance(100);
    assert.deepEqual(await line(ev), row.text, row.name);
    if (row.pill) assert.equal(await ev(() => document.getElementById('sig-state').textContent), row.pill);
    await page.close();
  }
});

test('mended: a failed start puts the noted devices back, so a second try captures them again', async () => {
  const { stand, ev } = await openFv();
  stand.answers.start = () => { throw 'audio device not found: ' + SAMPLE; };
  await flip(ev);
  await stand.settle();
  assert.equal(await ev(() => document.getElementById('fv-on').checked), false);
  assert.deepEqual(await line(ev), ['muted small warn', 'audio device not found: ' + SAMPLE]);
  assert.deepEqual(await devicesShown(ev), [CHAT_MIC, CHAT]);
  assert.equal(await ev(() => localStorage.getItem('quorvel.fv')), null);
  stand.answers.start = null;
  await flip(ev);
  await stand.advance(200);
  assert.deepEqual((await fvStored(ev)).signal, { input: CHAT_MIC, output: CHAT, running: false });
});

test('mended: switching off while unplugged restores the devices now and the routes at the next connect', async () => {
  const { stand, gx, ev } = await openFv({ routing: IN_PLACE, storage: { 'quorvel.fv': record() } });
  await ev(() => { document.getElementById('input').value = 'Sample (TC-HELICON GoXLR)'; });
  gx.unplug();
  await stand.advance(200);
  assert.equal(await ev(() => document.getElementById('fv-on').disabled), false);
  gx.exec.length = 0;
  await flip(ev);
  await stand.advance(200);
  assert.equal(await ev(() => localStorage.getItem('quorvel.fv')), null);
  assert.deepEqual(await devicesShown(ev), [CHAT_MIC, CHAT]);
  assert.equal(JSON.parse(await ev(() => localStorage.getItem('quorvel.fvowed'))).length, 13);
  assert.deepEqual(routes(gx), []);
  gx.replug();
  await stand.advance(1000);
  assert.equal(routes(gx).length, 13, JSON.stringify(routes(gx)));
  assert.deepEqual(gx.state.routing.Mic.slice().sort(), RAW.Mic.slice().sort());
  assert.equal(await ev(() => localStorage.getItem('quorvel.fvowed')), null);
});

test('mended: a refused route while switching on leaves the mode on with the warning and the repair button', async () => {
  const { stand, gx, ev } = await openFv({ caps: { route_outputs: ['Headphones', 'BroadcastMix', 'ChatMic', 'LineOut'] } });
  await flip(ev);
  await stand.advance(300);
  assert.deepEqual(routes(gx).filter(([, o]) => o !== 'Headphones'), [['Mic', 'Sampler', true]], 'stopped at the first refusal');
  assert.equal(await ev(() => document.getElementById('fv-on').checked), true);
  assert.ok(await fvStored(ev));
  assert.equal(await ev(() => document.getElementById('fv-reroute').hidden), false);
  assert.equal((await line(ev))[0], 'muted small warn');
  assert.ok(gx.log.some((l) => l.endsWith('Refused: unsupported: GoXLR does not support route Mic -> Sampler')));
});

test('routing grid: unticking Mic to Sampler keeps the route and stops the hearing instead', async () => {
  const routing = { ...IN_PLACE, Mic: ['Headphones', ...IN_PLACE.Mic], Samples: ['Headphones', 'BroadcastMix', 'ChatMic'] };
  const { stand, gx, ev, text } = await openFv({ routing, storage: { 'quorvel.fv': record() } });
  // The user turned the headphone routes back on after the connect's silencing.
  gx.state.routing = structuredClone(routing);
  await ev(() => { document.getElementById('hy-on').checked = true; });
  await stand.advance(200);
  gx.exec.length = 0;
  const untick = async () => {
    await ev(() => document.querySelector('#gx-matrix input[data-in="Mic"][data-out="Sampler"]').click());
    await stand.advance(200);
    return ev(() => document.querySelector('#gx-matrix input[data-in="Mic"][data-out="Sampler"]').checked);
  };
  assert.equal(await untick(), true);
  assert.deepEqual(routes(gx), [...FV_QUIET]);
  assert.ok(gx.state.routing.Mic.includes('Sampler'));
  assert.equal(await ev(() => document.getElementById('hy-on').checked), false);
  assert.equal(stand.called('set_monitor').at(-1).args.device, null);
  assert.equal(await text('#gx-routenote'), 'Mic \u2192 Sampler carries your voice to VESKO DUO, so it stays on (off = nobody hears you). ' +
    'To stop hearing yourself, VESKO DUO turned off what plays your voice in your headphones instead: Samples \u2192 Headphones, ' +
    'Mic \u2192 Headphones and Hear myself.');
  // Out of filtered voice the box is an ordinary route.
  await ev(() => localStorage.removeItem('quorvel.fv'));
  gx.exec.length = 0;
  await untick();
  assert.deepEqual(routes(gx), [['Mic', 'Sampler', false]]);
});
