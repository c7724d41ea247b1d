// Channel mixes against the console and session stand-ins on a fake clock: the reconcile table
// (console routes, the channel's mix, the choice, filtered voice, engine), its quiet second pass,
// the owed routes across a reload, the levels sent with the copies and the listen channel, the
// channel's filter menu and the hear-myself fader fix.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch } from './harness.mjs';
import { openConsoleWith, consoleState, GX_OUTPUTS } from './console.mjs';
import { sessionStatus, slotStatus, filtersAnswer } from './records.mjs';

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

async function openMixes({ routing = BASE, volumes = {}, muted, mixes = [], running = false, storage = {}, answers = {} }) {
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
      set_mix_gain: null, set_mix_listen: null, status, ...answers },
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

// The strips carry Mic, Chat, Music and System (faders A to D).
const fx = (ev, k) => ev((i) => document.querySelectorAll('#gx-channels .tm-fx')[i].click(), k);
const menu = (ev) => ev(() => {
  const m = document.getElementById('gx-mixmenu');
  const q = (s) => m.querySelector(s);
  return { hidden: m.hidden, title: q('.mm-title') && q('.mm-title').textContent,
    note: q('.mm-note') && (q('.mm-note').hidden ? null : q('.mm-note').textContent),
    trim: q('.mm-gain') && !q('.mm-gain').hidden, level: q('.mm-lvl') && !q('.mm-lvl').hidden,
    levelText: q('.mm-lvl b') && q('.mm-lvl b').textContent, bar: q('.mm-lvl .bar i') && q('.mm-lvl .bar i').style.getPropertyValue('--fill'),
    list: q('.mm-list') && q('.mm-list').textContent, options: [...m.querySelectorAll('.mm-add option')].map((o) => o.textContent),
    addDisabled: q('.mm-add button') && q('.mm-add button').disabled, addnote: !!q('.mm-addnote') };
});

test('filter menu: FX opens it beside its button, again closes it, another FX moves it, a click outside closes it', async () => {
  const { stand, ev } = await openMixes({ mixes: [mix()], storage: { 'quorvel.tomic': '{"Music":false}' } });
  const sides = [];
  // A wide window, then a small one with System's button near its right edge, where the menu no
  // longer fits right of it.
  for (const [width, height, k, title] of [[1500, 900, 1, 'Chat'], [900, 500, 3, 'System']]) {
    await stand.resize(width, height);
    await stand.advance(200);
    if (k === 3) {
      await ev(() => Object.assign(document.querySelectorAll('#gx-channels .tm-fx')[3].style,
        { position: 'fixed', left: (window.innerWidth - 60) + 'px', top: '40px' }));
    }
    await fx(ev, k);
    await stand.advance(200);
    const m = await menu(ev);
    assert.equal(m.hidden, false);
    assert.equal(m.title, title + ' \u2192 Mic');
    // An empty library: no "Choose a filter" entry and the button disabled.
    assert.deepEqual(m.options, []);
    assert.equal(m.addDisabled, true);
    assert.equal(m.list, 'No filters: the GoXLR sends the channel to Chat Mic as you hear it.');
    const g = await ev((i) => {
      const b = document.querySelectorAll('#gx-channels .tm-fx')[i].getBoundingClientRect();
      const r = document.getElementById('gx-mixmenu').getBoundingClientRect();
      return { b: { left: b.left, right: b.right, top: b.top }, r: { left: r.left, right: r.right, top: r.top, bottom: r.bottom,
        width: r.width }, w: window.innerWidth, h: window.innerHeight };
    }, k);
    assert.equal(g.r.width, 380);
    const right = g.b.right + 10 + 380 <= g.w - 8;
    sides.push(right);
    const left = Math.min(Math.max(right ? g.b.right + 10 : g.b.left - 10 - 380, 8), g.w - 380 - 8);
    assert.ok(Math.abs(g.r.left - left) < 0.5, JSON.stringify(g));
    assert.ok(g.r.top >= 12 && g.r.bottom <= g.h - 12 + 0.5, 'inside the window: ' + JSON.stringify(g));
    if (g.b.top + (g.r.bottom - g.r.top) <= g.h - 12) assert.ok(Math.abs(g.r.top - Math.max(12, g.b.top)) < 0.5, 'beside the button');
    // The same FX again closes it.
    await fx(ev, k);
    await stand.advance(200);
    assert.equal((await menu(ev)).hidden, true);
  }
  assert.deepEqual(sides, [true, false], 'right of the button where it fits, else left of it');
  await fx(ev, 1);
  await fx(ev, 2);
  await stand.advance(200);
  assert.deepEqual([(await menu(ev)).hidden, (await menu(ev)).title], [false, 'Music \u2192 Mic']);
  await ev(() => document.body.click());
  assert.equal((await menu(ev)).hidden, true);
  // Mic has no Windows output: its FX does nothing.
  assert.equal(await ev(() => document.querySelectorAll('#gx-channels .tm-fx')[0].disabled), true);
});

test('filter menu: the library, adding, and each row\'s switch, Open and remove sent with the channel', async () => {
  const lib = [{ name: 'Comp One', path: 'C:\\VST3\\Comp.vst3', cid: 'A1', vendor: 'Cm', kind: 'VST3' },
    { name: 'Room Verb', path: 'C:\\VST3\\Room.vst3', cid: 'B2', vendor: 'Rm', kind: 'VST3' }];
  const slots = [slotStatus({ name: 'Room Verb', loaded: true, adds: true }), slotStatus({ name: 'Gate <b>x</b>', load_error: 'gone', bypass: true })];
  const { stand, ev, text } = await openMixes({ mixes: [mix({ slots })], storage: { 'quorvel.tomic': '{"Music":true}' },
    answers: { filters: filtersAnswer({ plugins: lib }), add_plugin: null, set_bypass: null, remove_plugin: null,
      open_editor: () => { throw 'the editor did not open'; } } });
  assert.deepEqual(await ev(() => { const b = document.querySelectorAll('#gx-channels .tm-fx')[2]; return [b.textContent, b.classList.contains('has')]; }),
    ['FX 2', true]);
  await fx(ev, 2);
  await stand.advance(200);
  const m = await menu(ev);
  assert.deepEqual(m.options, ['Choose a filter', 'Comp One', 'Room Verb']);
  assert.equal(m.addDisabled, false);
  assert.equal(m.addnote, true);
  assert.deepEqual(await ev(() => [...document.querySelectorAll('#gx-mixmenu .mm-row')].map((r) =>
    [r.querySelector('b').textContent, r.querySelector('b').parentElement.textContent, r.querySelector('input').checked])),
  [['Room Verb', 'Room Verb', true], ['Gate <b>x</b>', 'Gate <b>x</b>Error: gone', false]]);
  // With nothing chosen, "Add filter" does nothing; with an entry chosen it adds that entry to the channel.
  await ev(() => document.querySelector('#gx-mixmenu .mm-add button').click());
  await stand.settle();
  assert.equal(stand.called('add_plugin').length, 0);
  await ev(() => {
    document.querySelector('#gx-mixmenu .mm-add select').value = '1';
    document.querySelector('#gx-mixmenu .mm-add button').click();
  });
  await stand.settle();
  assert.deepEqual(calls(stand, 'add_plugin'), [{ path: lib[1].path, cid: 'B2', name: 'Room Verb', vendor: 'Rm', mix: 'Music' }]);
  assert.equal(await ev(() => document.querySelector('#gx-mixmenu .mm-add select').value), '');
  await ev(() => {
    const rows = document.querySelectorAll('#gx-mixmenu .mm-row');
    rows[0].querySelector('input').click();
    rows[1].querySelector('input').click();
    rows[1].querySelector('.mm-open').click();
    rows[0].querySelector('.mm-del').click();
  });
  await stand.settle();
  assert.deepEqual(calls(stand, 'set_bypass'), [{ index: 0, bypass: true, mix: 'Music' }, { index: 1, bypass: false, mix: 'Music' }]);
  assert.deepEqual(calls(stand, 'open_editor'), [{ index: 1, input: null, mix: 'Music' }]);
  assert.deepEqual(calls(stand, 'remove_plugin'), [{ index: 0, mix: 'Music' }]);
  assert.equal(await text('#gx-error'), 'the editor did not open');
});

test('filter menu: the note, the trim and level rows follow the channel\'s way into the mic', async () => {
  const FXA = [slotStatus({ name: 'Reverb', loaded: true })];
  const { stand, gx, ev } = await openMixes({ mixes: [mix()], storage: { 'quorvel.tomic': '{"Music":true}' } });
  const status = stand.answers.status;
  await fx(ev, 2);
  const ROWS2 = [
    { name: 'in place', mix: { in_place: true, active: true, peak_db: -12.4, slots: [slotStatus({ adds: true, loaded: true })] },
      note: 'The echo is added on this channel itself: its sound stays as it is, at this fader\'s level, with only the echo on top. You, Discord and the stream hear the same.',
      trim: false, level: true, levelText: '-12 dB', bar: '79.33333333333333%' },
    { name: 'not chosen', tomic: false, mix: { slots: FXA }, note: null, trim: true, level: true, levelText: '\u00b7', bar: '0%' },
    { name: 'direct', mix: {}, note: 'Straight from the GoXLR to Chat Mic: Discord hears exactly what you hear, at this fader\'s level, with no delay.',
      trim: false, level: false },
    { name: 'not playing', mix: { slots: FXA, note: 'the device is gone' }, note: 'Not playing: the device is gone', trim: true, level: true },
    { name: 'engine stopped', mix: { slots: FXA, active: true, peak_db: null }, note: 'Plays while VESKO DUO runs.', levelText: '\u00b7' },
    { name: 'filtered voice off', running: true, mix: { slots: FXA },
      note: 'Filters on my mic is off, so this goes to VESKO DUO\'s output, not to Discord.' },
    { name: 'no listen channel', running: true, fv: true, mix: { slots: FXA },
      note: 'You hear this channel without its filters: no GoXLR channel goes only to your headphones (System, Chat or Game without Stream Mix and Chat Mic).' },
    { name: 'a listen channel', running: true, fv: true, system: ['Headphones'], mix: { slots: FXA },
      note: 'You hear it with its filters, as Discord does (played on System; keep that fader up).' },
  ];
  for (const row of ROWS2) {
    await ev(([t, fv]) => {
      localStorage.setItem('quorvel.tomic', JSON.stringify({ Music: t }));
      if (fv) localStorage.setItem('quorvel.fv', fv);
      else localStorage.removeItem('quorvel.fv');
    }, [row.tomic !== false, row.fv ? FV_RECORD : null]);
    gx.state.routing = structuredClone(row.fv ? FV_ROUTING : BASE);
    if (row.system) gx.state.routing.System = row.system;
    status.running = row.running === true;
    status.mixes = [mix(row.mix)];
    await stand.advance(400);
    const m = await menu(ev);
    assert.equal(m.hidden, false, row.name);
    assert.equal(m.note, row.note, row.name);
    for (const k of ['trim', 'level', 'levelText', 'bar']) if (k in row) assert.equal(m[k], row[k], row.name + ': ' + k);
  }
});

test('hear-myself: the fix raises a low channel to full and unmutes a muted fader', async () => {
  const { stand, gx, ev } = await openMixes({ volumes: { Chat: 60 } });
  const raise = async () => {
    await ev(() => {
      const on = document.getElementById('hy-on');
      on.checked = true;
      window.sendHear();
    });
    await stand.settle();
    const t = await ev(() => [document.getElementById('hy-raise').hidden, document.getElementById('hy-raise').textContent]);
    await ev(() => document.getElementById('hy-raise').click());
    await stand.advance(200);
    return t;
  };
  await ev(() => {
    const sel = document.getElementById('hy-dev');
    const o = document.createElement('option');
    o.value = o.textContent = 'Chat (TC-HELICON GoXLR)';
    sel.append(o);
    sel.value = o.value;
  });
  assert.deepEqual(await raise(), [false, 'Raise Chat to 100%']);
  assert.deepEqual(gx.sent('SetVolume'), [{ SetVolume: { channel: 'Chat', value: 255 } }]);
  // Chat sits on fader B.
  gx.state.fader_muted = [false, true, false, false];
  await stand.advance(200);
  assert.deepEqual(await raise(), [false, 'Unmute Chat']);
  assert.deepEqual(gx.sent('SetFaderMute'), [{ SetFaderMute: { fader: 'B', muted: false } }]);
  assert.deepEqual(gx.state.fader_muted, [false, false, false, false]);
});
