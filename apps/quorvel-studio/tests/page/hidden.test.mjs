// The page while its window is hidden in the tray or minimised: every poll that carries a check
// goes on at its cadence, nothing is written to the document, and the page is drawn from the last
// answers the moment it is seen again; the sampler's poll, which only draws, rests until then.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch } from './harness.mjs';
import { openConsoleWith, GX_OUTPUTS } from './console.mjs';
import { sessionStatus, samplerStatus, padStatus } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
afterEach(async () => { for (const p of browser.context.pages()) await p.close(); });

const CHAT_MIC = 'Chat Mic (TC-HELICON GoXLR)';
const CHAT = 'Chat (TC-HELICON GoXLR)';
const settings = { 'quorvel.settings': JSON.stringify({ input: CHAT_MIC, output: CHAT }) };

// Hides or shows the page as the web view does for a window hidden to the tray or restored.
function setSeen(page, seen) {
  return page.evaluate((on) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => !on });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'visible' : 'hidden') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, seen);
}
// Counts every change to the document from now on (nodes, attributes, texts, styles).
function watchWrites(page) {
  return page.evaluate(() => {
    window.__writes = [];
    window.__watch = new MutationObserver((records) => window.__writes.push(...records));
    window.__watch.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}
function writes(page) {
  return page.evaluate(() => {
    const all = window.__writes.concat(window.__watch.takeRecords());
    return all.map((r) => {
      const t = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      return r.type + ' ' + (t ? (t.id || t.className || t.tagName) : '?') + (r.attributeName ? ' ' + r.attributeName : '');
    });
  });
}

test('hidden: polls and the device check go on, nothing is drawn; shown: the last answers are drawn at once', async () => {
  const { page, stand, gx, text } = await openConsoleWith(browser, dump, { storage: settings });
  // A bank with one sound, so the sampler has something to draw.
  const pads = (playing) => samplerStatus({ pads: [0, 1, 2].map((b) => [0, 1, 2, 3].map((p) =>
    (b === 0 && p === 0 ? padStatus({ name: 'Airhorn', path: 'C:\\s\\airhorn.wav', seconds: 2, playing }) : padStatus()))) });
  stand.answers.sampler_status = pads(false);
  await stand.advance(600);
  assert.equal(await text('#gx-state'), 'Connected');
  assert.equal(await text('#state'), 'Waiting for the devices\u2026');
  assert.equal(stand.called('start').length, 0, 'the first device check comes 3 s after the load');

  await setSeen(page, false);
  await watchWrites(page);
  const counts = () => ({ status: stand.called('status').length, goxlr: stand.called('goxlr_status').length,
    sampler: stand.called('sampler_status').length });
  const was = counts();
  await stand.advance(3000);
  // The keep-running check still asks for the devices and starts the voice path.
  assert.ok(stand.called('devices').length >= 2);
  assert.deepEqual(stand.called('start').at(-1).args, { input: CHAT_MIC, output: CHAT, gainDb: 0, inputGainDb: 0, muted: false });
  // The polls that carry checks keep their cadence: 80 ms and 60 ms after each answer (40 ms
  // steps here). The sampler's, which only draws, rests after the turn it was in.
  const now = counts();
  assert.ok(now.status - was.status >= 3000 / 120, `status polled ${now.status - was.status} times`);
  assert.ok(now.goxlr - was.goxlr >= 3000 / 100, `goxlr_status polled ${now.goxlr - was.goxlr} times`);
  assert.ok(now.sampler - was.sampler <= 1, `sampler_status polled ${now.sampler - was.sampler} times`);

  // The answers change while no one looks: running, a loud voice, a fader moved, a pad playing.
  stand.answers.status = sessionStatus({ running: true, seconds: 75, input: CHAT_MIC, output: CHAT,
    in_peak_db: [-18], out_peak_db: [-20] });
  gx.state.volumes.Mic = 51;
  gx.state.mic_level = 4000;
  stand.answers.sampler_status = pads(true);
  await stand.advance(1000);
  // The voice page's checks still read the console's microphone level.
  assert.equal(await page.evaluate(() => Math.round(window.quorvel.micDb)), -0);
  assert.equal(await page.evaluate(() => window.quorvel.lastStatus.seconds), 75);
  assert.deepEqual(await writes(page), [], 'a hidden page writes nothing');
  assert.equal(await text('#state'), 'Waiting for the devices\u2026');

  assert.equal(counts().sampler, now.sampler, 'the sampler asks nothing while hidden');
  // Shown: drawn at once from the last answers, before any further poll; the sampler asks at once.
  const polled = counts();
  await setSeen(page, true);
  assert.equal(await text('#state'), 'Running 1:15');
  assert.equal(await text('#startstop'), 'Isolation on');
  assert.equal(await text('#fv-db'), '-20 dB');
  assert.equal(await text('#gx-channels .gx-strip .gx-val'), '20%');
  await page.waitForFunction(() => document.querySelector('#sm-pads .sm-pad').classList.contains('playing'));
  assert.deepEqual(counts(), { ...polled, sampler: polled.sampler + 1 });
  assert.ok((await writes(page)).length > 0);
  // Its loop goes on at its cadence.
  await stand.advance(1000);
  assert.ok(counts().sampler - polled.sampler >= 1000 / 140, `sampler_status polled ${counts().sampler - polled.sampler} times`);
});

test('hidden: a failed status poll is shown when the page is seen again; the console commands owed still go out', async () => {
  const mix = { ch: 'Music', output: 'Music (TC-HELICON GoXLR)', to_mic: false, active: false, note: null, peak_db: -120,
    in_place: false, gain_db: 0, slots: [] };
  const { page, stand, gx, text, ev } = await openConsoleWith(browser, dump, {
    storage: { ...settings, 'quorvel.tomic': '{"Music":true}' },
    answers: { status: sessionStatus({ mixes: [mix] }), devices: { inputs: [], outputs: GX_OUTPUTS }, audio_apps: [],
      app_icons: {}, set_mix: null, set_mix_gain: null, set_mix_listen: null } });
  // Stopped by the user: the program list's next turn reads the console's outputs.
  await ev(() => localStorage.setItem('quorvel.run', '0'));
  await stand.advance(5400, 200);
  const routesOfMusic = () => gx.sent('SetRoute').filter((c) => c.SetRoute.input === 'Music' && c.SetRoute.output === 'ChatMic');
  assert.ok(gx.state.routing.Music.includes('ChatMic'));
  await setSeen(page, false);
  await watchWrites(page);
  stand.answers.status = () => { throw 'the engine did not respond'; };
  // Another program takes Music off Chat Mic: the stored choice puts it back, also while hidden.
  const before = routesOfMusic().length;
  gx.state.routing.Music = gx.state.routing.Music.filter((o) => o !== 'ChatMic');
  await stand.advance(600);
  assert.equal(routesOfMusic().length, before + 1);
  assert.ok(gx.state.routing.Music.includes('ChatMic'));
  assert.deepEqual(await writes(page), [], 'a hidden page writes nothing');
  await setSeen(page, true);
  assert.equal(await text('#error'), 'the engine did not respond');
  assert.equal(await page.evaluate(() => document.getElementById('error').hidden), false);
});

test('shown: answers that change only levels and the run time repaint the meters, not the console view', async () => {
  const mix = { ch: 'Music', output: 'Music (TC-HELICON GoXLR)', to_mic: true, active: true, note: null, peak_db: -30,
    in_place: false, gain_db: 0, slots: [] };
  const running = (n) => sessionStatus({ running: true, seconds: 75 + n, input: CHAT_MIC, output: CHAT, cpu_percent: 3 + n,
    in_peak_db: [-18 - n], out_peak_db: [-20 - n], channel_db: { Music: -25 - n }, mixes: [{ ...mix, peak_db: -30 - n }] });
  const { page, stand, gx } = await openConsoleWith(browser, dump, { storage: { ...settings, 'quorvel.tomic': '{"Music":true}' } });
  stand.answers.status = running(0);
  await stand.advance(2000);
  await watchWrites(page);
  for (let n = 1; n <= 5; n++) {
    stand.answers.status = running(n);
    gx.state.mic_level = 1000 * n;
    await stand.advance(200);
  }
  const seen = await writes(page);
  // The meters, the run time and the load line move; nothing else is written again.
  const METERS = /^(attributes (gx-strip|fv-lvl|hm-in|hm-out|gx-miclvl2) style|childList (state|cpu|gx-micdb2|fv-db|hm-indb|hm-outdb))$/;
  assert.deepEqual([...new Set(seen.filter((w) => !METERS.test(w)))], []);
  for (const w of ['childList state', 'attributes gx-strip style', 'childList gx-micdb2']) assert.ok(seen.includes(w), w + ' in ' + [...new Set(seen)]);
});
