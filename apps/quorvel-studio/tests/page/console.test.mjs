// The console views against the console stand-in on a fake clock: the picture and its status
// loop, the level bars, the driver box, the Volumes, Routing and Mic controls, the knobs, the
// effects and the Configure page.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch } from './harness.mjs';
import { openConsoleWith } from './console.mjs';
import { sessionStatus } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
// Pages share their storage: none outlives its test, also when the test fails.
afterEach(async () => { for (const p of browser.context.pages()) await p.close(); });

const openConsole = (opts) => openConsoleWith(browser, dump, opts);

// Drags with the mouse from the element's centre through the given offsets (pixels).
async function drag(page, sel, moves) {
  const b = await page.locator(sel).first().boundingBox();
  const x = b.x + b.width / 2;
  const y0 = b.y + b.height / 2;
  await page.mouse.move(x, y0);
  await page.mouse.down();
  for (const dy of moves) await page.mouse.move(x, typeof dy === 'function' ? dy(b) : y0 + dy);
  await page.mouse.up();
}
const volumes = (gx, ch) => gx.sent('SetVolume').filter((c) => c.SetVolume.channel === ch).map((c) => c.SetVolume.value);

test('fader drags: top 255, bottom 0, beyond the track clamped; one command in flight per channel, newest wins', async () => {
  const { page, stand, gx, text } = await openConsole();
  assert.equal(await text('#gx-state'), 'Connected');
  assert.equal(await text('#gx-channels .gx-strip .gx-val'), '75%');
  await drag(page, '#gx-channels .gx-strip .gx-track', [(b) => b.y + 17, (b) => b.y - 80]);
  await stand.settle();
  assert.equal(gx.state.volumes.Mic, 255);
  await drag(page, '#gx-channels .gx-strip .gx-track', [(b) => b.y + b.height - 17, (b) => b.y + b.height + 80]);
  await stand.settle();
  assert.equal(gx.state.volumes.Mic, 0);
  assert.equal(await text('#gx-channels .gx-strip .gx-val'), '0%');

  // Slow answers: the picture and the Volumes slider of Mic share one queue.
  gx.exec.length = 0;
  gx.slow = true;
  await drag(page, '#gx-channels .gx-strip .gx-track', [(b) => b.y + 17]);
  await page.click('#secnav button[data-sec="sec-mixer"]');
  for (const v of [10, 20, 30]) {
    await page.evaluate((x) => {
      const s = document.querySelector('#gx-volumes .vstrip[data-ch="Mic"] input');
      s.value = String(x);
      s.dispatchEvent(new Event('input'));
    }, v);
  }
  assert.deepEqual(volumes(gx, 'Mic'), [128], 'the press at the middle; the rest waits');
  await gx.letGo();
  await stand.settle();
  assert.deepEqual(volumes(gx, 'Mic'), [128, 30], 'only the newest after the answer (255, 10 and 20 dropped)');
  gx.slow = false;
  await gx.letGo(true);
  await stand.settle();
  assert.equal(gx.state.volumes.Mic, 30);
  assert.deepEqual(stand.errors || [], []);
  await page.close();
});

test('a released fader keeps its value 400 ms; two mute clicks before a status send the same value', async () => {
  const { page, stand, gx, text } = await openConsole();
  await drag(page, '#gx-channels .gx-strip:nth-child(2) .gx-track', [(b) => b.y + 17]);
  await stand.settle();
  gx.state.volumes.Chat = 51;  // moved on the console meanwhile
  await stand.advance(300);
  assert.equal(await text('#gx-channels .gx-strip:nth-child(2) .gx-val'), '100%');
  await stand.advance(200);
  assert.equal(await text('#gx-channels .gx-strip:nth-child(2) .gx-val'), '20%');

  await page.click('#gx-channels .gx-strip:nth-child(3) .mute');
  await page.click('#gx-channels .gx-strip:nth-child(3) .mute');
  await stand.settle();
  assert.deepEqual(gx.sent('SetFaderMute').map((c) => c.SetFaderMute), [{ fader: 'C', muted: true }, { fader: 'C', muted: true }]);
  await stand.advance(100);
  assert.deepEqual(await page.evaluate(() => { const b = document.querySelector('#gx-channels .gx-strip:nth-child(3) .mute'); return [b.className, b.title]; }),
    ['gx-btn mute lit muted', 'Muted']);
  await page.close();
});

test('the picture is rebuilt only for a new console id; a refusal shows the console\'s text', async () => {
  const { page, stand, gx, ev, text } = await openConsole();
  await ev(() => { document.querySelector('#gx-channels .gx-strip').dataset.mark = '1'; });
  const marked = () => ev(() => document.querySelector('#gx-channels .gx-strip').dataset.mark === '1');
  gx.unplug();
  await stand.advance(100);
  assert.deepEqual([await text('#gx-state'), await text('#gx-overlay'), await ev(() => document.getElementById('gx-device').className)],
    ['Searching\u2026', 'Looking for the GoXLR. Check the USB cable and power.', 'gxdev off']);
  gx.error = 'device I/O error: <b>gone</b>';
  await stand.advance(100);
  assert.deepEqual([await text('#gx-overlay'), await ev(() => document.querySelector('#gx-overlay b'))], ['GoXLR: device I/O error: <b>gone</b>', null]);
  gx.replug();
  await stand.advance(100);
  assert.equal(await marked(), true, 'same console: no rebuild');
  assert.equal(await text('#sys-mixer'), 'GoXLR \u00b7 serial S220202153DI7 \u00b7 firmware 1.5.0.0');
  gx.swap('goxlr-2-9');
  await stand.advance(100);
  assert.equal(await marked(), false, 'another console: rebuilt');

  // A value the console layer refuses, then a good one clears the line.
  await page.click('#secnav button[data-sec="sec-effects"]');
  await ev(() => { const s = document.getElementById('fx-gender'); s.add(new Option('bad', '30')); });
  await page.selectOption('#fx-gender', '30');
  await stand.settle();
  assert.deepEqual([await text('#gx-error'), await ev(() => document.getElementById('gx-error').hidden)],
    ['invalid value: gender range must be 12, 25 or 50', false]);
  assert.match((await stand.advance(100), await text('#gx-log li')), /^\d\d:\d\d:\d\d {2}Refused: invalid value: gender range/);
  await page.selectOption('#fx-gender', '50');
  await stand.settle();
  assert.equal(await ev(() => document.getElementById('gx-error').hidden), true);
  // The activity list holds the console's notes as text, rewritten only when they change.
  gx.note('<i>Serial</i> S22 & more');
  await stand.advance(100);
  await ev(() => { document.querySelector('#gx-log li').dataset.mark = '1'; });
  await stand.advance(200);
  assert.deepEqual(await ev(() => [document.querySelector('#gx-log li').dataset.mark, document.querySelector('#gx-log li').textContent.slice(10),
    document.querySelector('#gx-log i')]), ['1', '<i>Serial</i> S22 & more', null]);
  await page.close();
});

test('a Mini: no knobs in the picture or on the Effects page, which says so', async () => {
  const { page, ev, text } = await openConsole({ console: { model: 'GoXlrMini' } });
  assert.deepEqual(await ev(() => [document.querySelectorAll('#gx-knobs > *').length, document.querySelectorAll('#fx-knobs > *').length,
    document.getElementById('sec-effects').classList.contains('nofx')]), [0, 0, true]);
  assert.equal(await text('#fx-state'), 'This GoXLR model has no voice effects.');
  assert.equal(await text('#sys-mixer'), 'GoXLR Mini \u00b7 serial S220202153DI7 \u00b7 firmware 1.5.0.0');
  await page.close();
});

test('level bars: empty while stopped or muted, nothing at -60 dB, null is silence, the Headphones bus', async () => {
  const { page, stand, gx, ev } = await openConsole();
  const bars = () => ev(() => [...document.querySelectorAll('#gx-channels .gx-strip')].map((s) => s.style.getPropertyValue('--lv')));
  stand.answers.status = sessionStatus({ running: false, channel_db: { Chat: 0 } });
  await stand.advance(200);
  assert.deepEqual(await bars(), ['0.0%', '0.0%', '0.0%', '0.0%']);
  // Faders: Mic 191, Chat 220, Music 100, and Headphones on D at 180.
  gx.state.fader_channels[3] = 'Headphones';
  gx.state.routing = { Chat: ['Headphones'], Music: ['Headphones'], Samples: ['Headphones'] };
  gx.state.volumes.Sample = 255;
  stand.answers.status = sessionStatus({ running: true, channel_db: { Mic: -120, Chat: -30, Music: 0, Sample: null }, out_peak_db: [null, -60] });
  await stand.advance(200);
  const f = (db) => Math.min(1, Math.max(0, (db + 60) / 60));
  const lv = (x) => (x * 100).toFixed(1) + '%';
  const bus = Math.max(220 / 255 * f(-30), 100 / 255 * f(0));
  assert.deepEqual(await bars(), [lv(0), lv(f(-30) * 220 / 255), lv(1 * 100 / 255), lv(bus * 180 / 255)]);
  // A muted Music counts as silent on the bus, and its own bars are empty.
  gx.state.fader_muted[2] = true;
  await stand.advance(200);
  assert.deepEqual(await bars(), [lv(0), lv(f(-30) * 220 / 255), '0.0%', lv(220 / 255 * f(-30) * 180 / 255)]);
  await page.close();
});

test('mic level: null, 0 and 1, 4,074', async () => {
  const { page, stand, gx, ev } = await openConsole();
  for (const [raw, shown] of [[null, '\u00b7'], [0, '-\u221e'], [1, '-\u221e'], [4074, '0 dB'], [65535, '0 dB'], [1234, '-10 dB']]) {
    gx.state.mic_level = raw;
    await stand.advance(100);
    const got = await ev(() => [document.getElementById('gx-micdb2').textContent, document.getElementById('gx-miclvl2').style.getPropertyValue('--fill'), window.quorvel.micDb]);
    assert.equal(got[0], shown, String(raw));
    if (raw === null) assert.deepEqual(got.slice(1), ['0%', null]);
    if (raw >= 4074) assert.deepEqual(got.slice(1), ['100%', 0]);
  }
  await page.close();
});

test('the driver box is built once; its install answers and failures', async () => {
  // Before the worker has taken the Connect, nothing is known to be missing.
  const early = await openConsole({ console: { driver: false }, answers: { goxlr_connect: null } });
  assert.deepEqual([await early.text('#gx-state'), await early.text('#gx-overlay')], ['Not connected', 'Looking for the GoXLR. Check the USB cable and power.']);
  early.gx.enabled = true;
  await early.stand.advance(100);
  assert.deepEqual([await early.text('#gx-state'), await early.ev(() => !!document.querySelector('#gx-overlay .drv-install'))], ['Searching\u2026', true]);
  await early.page.close();
  for (const [install, note, enabled] of [
    ['installed', 'Driver installed. Connecting\u2026', false],
    ['installed; restart Windows to finish', 'Driver installed; restart Windows to finish. Connecting\u2026', false],
    [{ fail: 'The driver install was cancelled.' }, 'The driver install was cancelled.', true],
  ]) {
    const { page, stand, gx, ev, text } = await openConsole({ console: { driver: false } });
    assert.equal(await text('#gx-overlay div'), 'The official GoXLR driver (TC-Helicon) is not installed, so VESKO DUO cannot reach the mixer.');
    await ev(() => { document.querySelector('.drv-install').dataset.mark = '1'; });
    gx.install = install;
    let finish;
    const answer = stand.answers.install_goxlr_driver;
    stand.answers.install_goxlr_driver = Object.assign(() => new Promise((r) => { finish = r; }).then(answer), { held: true });
    await page.click('.drv-install');
    await stand.advance(200);
    assert.deepEqual(await ev(() => [document.querySelector('.drv-install').dataset.mark, document.querySelector('.drv-install').disabled,
      document.querySelector('.drv-note').textContent]), ['1', true, 'Installing\u2026 approve the Windows prompt.']);
    const connects = stand.called('goxlr_connect').length;
    finish();
    await stand.settle();
    assert.deepEqual(await ev(() => [document.querySelector('.drv-note').textContent, document.querySelector('.drv-install').disabled]), [note, !enabled]);
    assert.equal(stand.called('goxlr_connect').length, connects + (enabled ? 0 : 1));
    await page.close();
  }
});

test('gain hint, +48V confirmation, Mic to Headphones, volume percentages', async () => {
  const { page, stand, gx, ev, text } = await openConsole();
  for (const [db, hint, warn] of [[41, 'Low: recommended 42 to 62 dB', true], [42, 'Recommended 42 to 62 dB', false],
    [62, 'Recommended 42 to 62 dB', false], [63, 'High: recommended 42 to 62 dB', true]]) {
    gx.state.mic_gain_db.Dynamic = db;
    await stand.advance(100);
    assert.deepEqual([await text('.gainhint'), await ev(() => document.querySelector('.gainhint').classList.contains('warn')),
      await text('#gx-gainval')], [hint, warn, db + ' dB']);
  }
  await page.click('#secnav button[data-sec="sec-mic"]');
  await page.selectOption('#gx-mictype', 'Condenser');
  assert.equal(await ev(() => document.getElementById('gx-phantom').hidden), false);
  await stand.advance(100);
  assert.equal(await ev(() => document.getElementById('gx-mictype').value), 'Condenser', 'left alone while the box shows');
  await page.click('#gx-phantom-no');
  await stand.settle();
  assert.deepEqual([gx.sent('SetMicType'), await ev(() => document.getElementById('gx-mictype').value)], [[], 'Dynamic']);
  await page.selectOption('#gx-mictype', 'Condenser');
  await page.selectOption('#gx-mictype', 'Jack');
  await stand.settle();
  assert.equal(await ev(() => document.getElementById('gx-phantom').hidden), true);
  await page.selectOption('#gx-mictype', 'Condenser');
  await page.click('#gx-phantom-ok');
  await stand.settle();
  assert.deepEqual(gx.sent('SetMicType').map((c) => c.SetMicType), [{ mic_type: 'Jack', confirm_phantom_power: false },
    { mic_type: 'Condenser', confirm_phantom_power: true }]);

  await page.click('#secnav button[data-sec="sec-routing"]');
  assert.equal(await ev(() => document.querySelector('#gx-matrix input[data-in="Music"][data-out="ChatMic"]').title), 'Music \u2192 Chat Mic');
  await page.click('#gx-matrix input[data-in="Mic"][data-out="Headphones"]');
  await stand.settle();
  assert.deepEqual(gx.exec.slice(-2), [{ SetRoute: { input: 'Mic', output: 'Headphones', enabled: true } },
    { SetVolume: { channel: 'MicMonitor', value: 191 } }]);
  await page.click('#secnav button[data-sec="sec-mixer"]');
  await stand.advance(100);
  const shown = await ev(() => Object.fromEntries([...document.querySelectorAll('#gx-volumes .vstrip')].map((s) => [s.dataset.ch, [s.querySelector('b').textContent, s.querySelector('.fd').textContent]])));
  assert.deepEqual([shown.Mic, shown.MicMonitor, shown.Music], [['75%', 'A'], ['75%', ''], ['39%', 'C']]);
  assert.deepEqual(Object.keys(shown), ['Mic', 'Chat', 'Music', 'Game', 'Console', 'LineIn', 'System', 'Sample', 'Headphones', 'MicMonitor', 'LineOut']);
  await page.close();
});

test('knobs: angles and arcs, a 23 px drag from 3 gives 8; the effect buttons; behaviours without bindings', async () => {
  const { page, stand, gx, ev } = await openConsole();
  const ring = (k) => ev((n) => { const r = document.querySelector(`#gx-knobs [data-ring="${n}"]`);
    return [r.querySelector('.dial').style.transform, r.style.getPropertyValue('--a0'), r.style.getPropertyValue('--a1'), r.title]; }, k);
  for (const [k, v, want] of [['Pitch', 0, ['rotate(0deg)', '135deg', '135deg', 'Pitch: 0']],
    ['Pitch', 24, ['rotate(135deg)', '135deg', '270deg', 'Pitch: 24']], ['Reverb', 0, ['rotate(-135deg)', '0deg', '0deg', 'Reverb: 0']],
    ['Reverb', 12, ['rotate(0deg)', '0deg', '135deg', 'Reverb: 12']]]) {
    gx.state.encoders[k] = v;
    await stand.advance(100);
    assert.deepEqual(await ring(k), want, k + ' ' + v);
  }
  gx.state.encoders.Pitch = 5;
  await stand.advance(100);
  assert.deepEqual(await ev(() => [...document.querySelectorAll('#fx-knobs output')].map((o) => o.textContent)), ['12', '+5', '0', '0']);
  gx.state.encoders.Pitch = 3;
  await stand.advance(100);
  await drag(page, '#gx-knobs [data-ring="Pitch"]', [-23]);
  await stand.settle();
  assert.deepEqual(gx.sent('SetEncoder').at(-1), { SetEncoder: { encoder: 'Pitch', value: 8 } });
  await drag(page, '#gx-knobs [data-ring="Pitch"]', [-400]);
  await stand.settle();
  assert.deepEqual(gx.sent('SetEncoder').at(-1), { SetEncoder: { encoder: 'Pitch', value: 24 } });

  // Robot with FX off: one command with both on; FX then toggles only FX.
  gx.exec.length = 0;
  await page.click('#gx-device [data-btn="EffectRobot"]');
  await stand.advance(100);
  await page.click('#gx-device [data-btn="EffectFx"]');
  await stand.advance(100);
  assert.deepEqual(gx.sent('SetVoiceFx').map((c) => c.SetVoiceFx), [
    { on: true, megaphone: false, robot: true, hardtune: false, gender_range: 25 },
    { on: false, megaphone: false, robot: true, hardtune: false, gender_range: 25 }]);
  await page.click('#secnav button[data-sec="sec-effects"]');
  await page.click('#sec-effects .fx-tile:nth-child(1)');
  await stand.advance(100);
  await page.click('#sec-effects .fx-tile:nth-child(1)');
  await stand.advance(100);
  assert.deepEqual(gx.sent('SetVoiceFx').slice(2).map((c) => [c.SetVoiceFx.on, c.SetVoiceFx.megaphone]), [[true, true], [true, false]]);

  // No bindings reported: only the chosen button goes out.
  stand.answers.goxlr_status = () => ({ ...gx.status(), bindings: null });
  await stand.advance(100);
  await page.click('#secnav button[data-sec="sec-configure"]');
  await page.selectOption('#gx-faders .cfg-fader:nth-child(2) .bh', 'PushToTalk');
  await stand.settle();
  assert.deepEqual(stand.called('goxlr_set_bindings').map((c) => c.args.bindings), [{ behaviors: { Fader2Mute: 'PushToTalk' } }]);
  // The headphone jack with its level at 0 also sends 191.
  gx.exec.length = 0;
  await page.click('#gx-monitor');
  await stand.settle();
  assert.deepEqual(gx.exec, [{ SetRoute: { input: 'Mic', output: 'Headphones', enabled: true } }, { SetVolume: { channel: 'MicMonitor', value: 191 } }]);
  assert.deepEqual(stand.errors || [], []);
  await page.close();
});
