// The Mic page and its status loop, and the keep-running device check, against the stand-in on a
// fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { sessionStatus, INPUTS, OUTPUTS } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const CHAT_MIC = 'Chat Mic (TC-HELICON GoXLR)';
const CHAT = 'Chat (TC-HELICON GoXLR)';
const SAMPLE = 'Sample (TC-HELICON GoXLR)';
const settings = (o) => ({ 'quorvel.settings': JSON.stringify(o) });

async function open(opts = {}) {
  const r = await openPage(browser, dump, { clock: 'paused', ...opts });
  await r.stand.settle();
  return r;
}
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const setRange = (page, id, v) => page.evaluate(([i, x]) => {
  const el = document.getElementById(i);
  el.value = String(x);
  el.dispatchEvent(new Event('input'));
}, [id, v]);

test('labels, the time format and numbers that leave as numbers', async () => {
  const { page, stand } = await open();
  for (const [v, want] of [[1.5, '+1.5 dB'], [0, '0.0 dB'], [-3, '-3.0 dB']]) {
    await setRange(page, 'gain', v);
    assert.equal(await text(page, 'gainval'), want);
  }
  assert.deepEqual(stand.called('set_gain').at(-1).args, { db: -3 });
  await setRange(page, 'igain', 2.5);
  assert.equal(await text(page, 'igainval'), '+2.5 dB');
  // The hear-yourself level plus the console fader's make-up, as one number.
  await page.evaluate(() => {
    window.quorvel.faderMakeup = () => ({ db: 6, need: 30, ch: 'Chat', muted: false });
    document.getElementById('hy-on').checked = true;
  });
  await setRange(page, 'hy-lvl', 3);
  await stand.settle();
  assert.equal(await text(page, 'hy-val'), '+3 dB');
  assert.deepEqual(stand.called('set_monitor').at(-1).args, { device: await page.evaluate(() => document.getElementById('hy-dev').value), db: 9 });
  assert.equal(await text(page, 'hy-fader'), 'The Chat fader is low: VESKO DUO adds 24 dB, the rest is missing. Raise the Chat fader for a louder, cleaner sound.');
  assert.equal(await text(page, 'hy-raise'), 'Raise Chat to 100%');
  assert.deepEqual(await page.evaluate(() => [fmtTime(3725), fmtTime(75.9), fmtTime(0)]), ['62:05', '1:15', '0:00']);
  // The saved settings hold numbers, and the input gain is never read back.
  const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('quorvel.settings')));
  assert.equal(saved.gain, -3);
  assert.equal(saved.igain, 2.5);
  assert.deepEqual(saved.hear.db, 3);
  await page.close();
});

test('the silence hint and the closed-gate note; a null peak counts as silence', async () => {
  const { page, stand } = await open();
  await page.evaluate(() => { window.quorvel.micDb = -30; });
  stand.answers.status = sessionStatus({ running: true, input: CHAT_MIC, in_peak_db: [-120, -120], out_peak_db: [-120] });
  await stand.advance(1400);
  assert.equal(await shown(page, 'hint'), false);
  await stand.advance(400);
  assert.equal(await shown(page, 'hint'), true);
  assert.equal(await text(page, 'hint'), `No signal at all from "${CHAT_MIC}" (digital silence). The mic is probably connected to a different device, or muted on the hardware. Try another input.`);
  // Filtered voice mode on another input than Sample.
  await page.evaluate(() => { window.quorvel.fvMode = () => true; });
  await stand.advance(100);
  assert.equal(await text(page, 'hint'), "Your filtered voice isn't on Chat Mic yet. VESKO DUO puts it there by itself.");
  // The hint stays while the silence lasts, and goes with the first sound.
  await page.evaluate(() => { window.quorvel.micDb = -40; window.quorvel.fvMode = undefined; });
  await stand.advance(300);
  assert.equal(await shown(page, 'hint'), true);
  stand.answers.status = sessionStatus({ running: true, input: CHAT_MIC, in_peak_db: [-60], out_peak_db: [-60] });
  await stand.advance(100);
  assert.equal(await shown(page, 'hint'), false);
  // The console hears only room noise: no count; one such turn sets the count back to zero.
  stand.answers.status = sessionStatus({ running: true, input: CHAT_MIC, in_peak_db: [-120, -120], out_peak_db: [-120] });
  await stand.advance(2500);
  assert.equal(await shown(page, 'hint'), false);
  await page.evaluate(() => { window.quorvel.micDb = -30; });
  await stand.advance(1000);
  await page.evaluate(() => { window.quorvel.micDb = -35; });
  await stand.advance(100);
  await page.evaluate(() => { window.quorvel.micDb = -30; });
  await stand.advance(1000);
  assert.equal(await shown(page, 'hint'), false);
  // An empty input list while running is no silence.
  stand.answers.status = sessionStatus({ running: true, input: CHAT_MIC, in_peak_db: [], out_peak_db: [-50] });
  await stand.advance(2000);
  assert.equal(await shown(page, 'hint'), false);
  // Speech in, nothing out (a null output peak is a NaN from a filter): the gate note after 2 s.
  stand.answers.status = sessionStatus({ running: true, input: CHAT_MIC, in_peak_db: [-25, -20], out_peak_db: [null] });
  await stand.advance(1900);
  assert.equal(await shown(page, 'hint'), false);
  assert.equal(await text(page, 'fv-db'), '-\u221e');
  assert.equal(await page.evaluate(() => document.getElementById('fv-lvl').style.getPropertyValue('--fill')), '0%');
  await stand.advance(300);
  assert.equal(await text(page, 'hint'), 'Your voice reaches VESKO DUO (-20 dB) but nothing comes out of your filters: a gate (e.g. DeeGate) stays closed at this level. Raise Input gain (Signal card) until your voice peaks around \u221212 dB, or raise the mic gain.');
  // Sound out clears it at once; an input of -35 dB never raises it.
  stand.answers.status = sessionStatus({ running: true, input: CHAT_MIC, in_peak_db: [-20], out_peak_db: [-36] });
  await stand.advance(100);
  assert.equal(await shown(page, 'hint'), false);
  assert.equal(await text(page, 'fv-db'), '-36 dB');
  assert.equal(await page.evaluate(() => document.getElementById('fv-lvl').style.getPropertyValue('--fill')), '50%');
  stand.answers.status = sessionStatus({ running: true, input: CHAT_MIC, in_peak_db: [-35, null], out_peak_db: [-110] });
  await stand.advance(3000);
  assert.equal(await shown(page, 'hint'), false);
  await page.close();
});

test('RU Zudez: the switches move together and the loop pauses 1.5 s after a change', async () => {
  const { page, stand } = await open();
  stand.answers.status = sessionStatus({ ai_focus: false, ai_focus_amount: 0.4 });
  await stand.advance(200);
  const boxes = () => page.evaluate(() => [...document.querySelectorAll('input.ai-focus')].map((b) => b.checked));
  const slider = () => page.evaluate(() => {
    const s = document.querySelector('input.ai-focus-amt');
    return [s.value, s.disabled, document.querySelector('.ai-focus-amtval').textContent];
  });
  // Off: the strength is disabled but shows the stored amount.
  assert.deepEqual(await slider(), ['40', true, '40%']);
  await page.evaluate(() => document.querySelector('#stats input.ai-focus').click());
  await stand.settle();
  assert.deepEqual(await boxes(), [true, true]);
  assert.deepEqual(stand.called('set_ai_focus').at(-1).args, { on: true });
  // The status still says off for a while: the switches stay on until 1.5 s have passed.
  await stand.advance(1400);
  assert.deepEqual(await boxes(), [true, true]);
  await stand.advance(200);
  assert.deepEqual(await boxes(), [false, false]);
  stand.answers.status = sessionStatus({ ai_focus: true, ai_focus_amount: 0.4, running: true });
  await stand.advance(100);
  assert.deepEqual(await slider(), ['40', false, '40%']);
  assert.equal(await page.evaluate(() => document.querySelector('.ai-focus-note').textContent), 'on, adds 30 ms');
  await page.evaluate(() => {
    const s = document.querySelector('input.ai-focus-amt');
    s.value = '75';
    s.dispatchEvent(new Event('input'));
  });
  await stand.settle();
  assert.deepEqual(stand.called('set_ai_focus_amount').at(-1).args, { amount: 0.75 });
  await stand.advance(1000);
  assert.deepEqual(await slider(), ['75', false, '75%']);
  await stand.advance(600);
  assert.deepEqual(await slider(), ['40', false, '40%']);
  await page.close();
});

test('an unplugged choice stays chosen as "(not connected)"; over ASIO the suffix goes', async () => {
  const { page, stand } = await open({ storage: settings({ input: 'Old Mic', output: CHAT }) });
  const chosen = () => page.evaluate(() => {
    const o = document.getElementById('input').selectedOptions[0];
    return [o.value, o.textContent];
  });
  assert.deepEqual(await chosen(), ['Old Mic', 'Old Mic (not connected)']);
  stand.answers.status = sessionStatus({ running: true, asio: false });
  await stand.advance(200);
  assert.deepEqual(await chosen(), ['Old Mic', 'Old Mic (not connected)']);
  stand.answers.status = sessionStatus({ running: true, asio: true, seconds: 75.9 });
  await stand.advance(200);
  assert.deepEqual(await chosen(), ['Old Mic', 'Old Mic']);
  assert.equal(await text(page, 'state'), 'Running 1:15');
  assert.equal(await text(page, 'startstop'), 'Isolation on');
  await page.close();
  // No saved devices and no name that matches a guess: the first of each list.
  const other = await open({ answers: { devices: { inputs: ['Line B', 'Line C'], outputs: ['Out X', 'Out Y'] } } });
  assert.deepEqual(await other.page.evaluate(() => ['input', 'output', 'hy-dev'].map((i) => document.getElementById(i).value)), ['Line B', 'Out X', 'Out X']);
  await other.page.close();
});

test('keep-running: first try after 3 s, 500 ms while missing, 5 s after a failure, one log line per change', async () => {
  const present = { inputs: INPUTS, outputs: OUTPUTS };
  const { page, stand } = await open({ storage: { ...settings({ input: CHAT_MIC, output: CHAT }), 'quorvel.run': '0' },
    answers: { devices: { inputs: INPUTS.slice(1), outputs: OUTPUTS } } });
  // The stored "stay stopped" does not outlive the launch.
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.run')), null);
  // The voice page's start-up and the sampler's output list.
  assert.equal(stand.called('devices').length, 2, 'the start-up fills the lists');
  await stand.advance(2900);
  assert.equal(stand.called('devices').length, 2);
  assert.equal(await text(page, 'state'), 'Waiting for the devices\u2026');
  await stand.advance(200);
  assert.equal(stand.called('devices').length, 3);
  assert.deepEqual(stand.called('log_event').map((c) => c.args.line), [`waiting for input ${CHAT_MIC}`]);
  assert.deepEqual(stand.called('asio_channel').map((c) => c.args), [{ name: CHAT_MIC, output: false }]);
  await stand.advance(380);
  assert.equal(stand.called('devices').length, 3, 'at most one try per 500 ms');
  await stand.advance(300);
  assert.equal(stand.called('devices').length, 4);
  assert.equal(stand.called('log_event').length, 1, 'the same text is not logged again');
  assert.equal(stand.called('asio_ready').length, 0);
  // Back: the next try starts it with the chosen devices, gains and mute.
  stand.answers.devices = present;
  let fails = 0;
  stand.answers.start = () => { fails++; throw 'audio device not found: x'; };
  await stand.advance(500);
  assert.equal(stand.called('log_event').at(-1).args.line, 'devices present, starting');
  assert.deepEqual(stand.called('start').at(-1).args, { input: CHAT_MIC, output: CHAT, gainDb: 0, inputGainDb: 0, muted: false });
  assert.equal(fails, 1);
  await stand.advance(4700);
  assert.equal(fails, 1, 'the next try waits 5 s after a failure');
  await stand.advance(400);
  assert.equal(fails, 2);
  // Running: the check is idle.
  stand.answers.start = null;
  await stand.advance(5000);
  stand.answers.status = sessionStatus({ running: true });
  // The console's program list asks for the outputs once, at its first turn outside the wait.
  await stand.advance(5000);
  const before = stand.called('devices').length;
  await stand.advance(3000);
  assert.equal(stand.called('devices').length, before);
  await page.close();
});

test('keep-running over ASIO: the console channels missing from Windows, 500 ms after a failure', async () => {
  const { page, stand } = await open({ storage: settings({ input: CHAT_MIC, output: CHAT }),
    answers: { devices: { inputs: ['Microphone (USB Audio)'], outputs: ['Headphones (USB Audio)'] },
      asio_channel: () => true, asio_ready: true, start: () => { throw 'driver busy'; } } });
  await stand.advance(3100);
  assert.deepEqual(stand.called('asio_channel').map((c) => c.args), [{ name: CHAT_MIC, output: false }, { name: CHAT, output: true }]);
  assert.deepEqual(stand.called('start').map((c) => c.args.input), [CHAT_MIC]);
  assert.deepEqual(stand.called('log_event').map((c) => c.args.line), ['GoXLR ASIO driver ready, starting']);
  await stand.advance(600);
  assert.equal(stand.called('start').length, 2);
  assert.equal(stand.called('log_event').length, 1);
  await page.close();
});

test('a start failing three times with one text while the devices are there is shown', async () => {
  const { page, stand } = await open({ storage: settings({ input: CHAT_MIC, output: CHAT }),
    answers: { start: () => { throw 'the plug-in host crashed'; } } });
  stand.answers.status = sessionStatus({ error: 'the plug-in host crashed' });
  await stand.advance(3100);
  assert.equal(await text(page, 'state'), 'Waiting for the devices\u2026');
  assert.equal(await shown(page, 'error'), false);
  await stand.advance(10300);
  assert.equal(stand.called('start').length, 3);
  assert.equal(await text(page, 'state'), 'Stopped (error)');
  assert.equal(await page.evaluate(() => document.getElementById('state').className), 'pill err');
  assert.equal(await text(page, 'error'), 'the plug-in host crashed');
  // Tries go on; a success brings the waiting state back.
  stand.answers.start = null;
  stand.answers.status = sessionStatus({ error: 'An audio device stopped (unplugged or reconfigured).' });
  await stand.advance(5100);
  assert.equal(stand.called('start').length, 4);
  assert.equal(await text(page, 'state'), 'Waiting for the devices\u2026');
  await page.close();
});

test('signal: the selection error, a stay-stopped choice and the error of a run not wanted', async () => {
  const { page, stand } = await open({ storage: settings({ input: CHAT_MIC, output: CHAT }) });
  const err = await page.evaluate(() => window.quorvel.signal('Nope', 'Chat (TC-HELICON GoXLR)', true).then(() => 'ok', (e) => e.message));
  assert.equal(err, '"Nope" is not in the input list');
  const err2 = await page.evaluate(() => window.quorvel.signal('Chat Mic (TC-HELICON GoXLR)', 'Nope', true).then(() => 'ok', (e) => e.message));
  assert.equal(err2, '"Nope" is not in the output list');
  await page.evaluate((s) => window.quorvel.signal(s, s, false), SAMPLE);
  await stand.settle();
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.run')), '0');
  assert.equal(stand.called('start').length, 0);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('quorvel.settings'))).input, SAMPLE);
  stand.answers.status = sessionStatus({ error: 'An audio device stopped (unplugged or reconfigured).' });
  await stand.advance(6000);
  assert.equal(stand.called('start').length, 0, 'not wanted: no try');
  assert.equal(await text(page, 'state'), 'Stopped (error)');
  assert.equal(await text(page, 'error'), 'An audio device stopped (unplugged or reconfigured).');
  assert.equal(await page.evaluate(() => window.quorvel.waiting), false);
  // Hear myself switched on while stopped starts it again through signal.
  await page.evaluate(() => document.getElementById('hy-on').click());
  await stand.settle();
  assert.deepEqual(stand.called('start').map((c) => c.args.input), [SAMPLE]);
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.run')), '1');
  await page.close();
});

test('a dead input in filtered-voice mode: one reopen per dead spell, 8 s apart', async () => {
  const { page, stand } = await open({ storage: settings({ input: SAMPLE, output: SAMPLE }) });
  const dead = sessionStatus({ running: true, input: SAMPLE, in_peak_db: [-120], out_peak_db: [-120] });
  const live = sessionStatus({ running: true, input: SAMPLE, in_peak_db: [-30], out_peak_db: [-30] });
  await page.evaluate(() => { window.quorvel.micDb = -20; });
  stand.answers.status = dead;
  await stand.advance(3000);
  // Filtered-voice mode off: no reopen, though the input counts as dead.
  assert.equal(stand.called('start').length, 0);
  assert.equal(await page.evaluate(() => window.quorvel.inputDead), true);
  stand.answers.status = live;
  await stand.advance(100);
  assert.equal(await page.evaluate(() => window.quorvel.inputDead), false);
  await page.evaluate(() => { window.quorvel.fvMode = () => true; });
  stand.answers.status = dead;
  await stand.advance(1700);
  assert.equal(stand.called('start').length, 1);
  await stand.advance(6000);
  assert.equal(stand.called('start').length, 1, 'one reopen per dead spell');
  // Sound for one turn, then a new dead spell within 8 s of the reopen: it waits for the 8 s.
  stand.answers.status = live;
  await stand.advance(100);
  stand.answers.status = dead;
  await stand.advance(1600);
  assert.equal(stand.called('start').length, 1, 'within 8 s of the last reopen');
  await stand.advance(400);
  assert.equal(stand.called('start').length, 2);
  await page.close();
});
