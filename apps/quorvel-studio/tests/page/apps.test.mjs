// Programs on the console's channels against the console stand-in and a program list: the chip's
// icons and tooltip, the menu's rows, a closed program, a refused move, the store's limit, the
// icon check, and no listing while the voice path waits for its devices.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch } from './harness.mjs';
import { openConsoleWith, GX_OUTPUTS } from './console.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
afterEach(async () => { for (const p of browser.context.pages()) await p.close(); });

const MUSIC = 'Music (TC-HELICON GoXLR)';
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const app = (n, over = {}) => ({ name: 'App ' + n, exe: 'C:\\Apps\\app' + n + '.exe', pids: [100 + n], playing_on: [MUSIC],
  chosen: MUSIC, ...over });

async function openApps({ apps, icons = {}, storage = {}, waiting = false, answers = {} }) {
  const r = await openConsoleWith(browser, dump, { storage,
    answers: { devices: { inputs: [], outputs: GX_OUTPUTS }, audio_apps: () => structuredClone(apps()), app_icons: icons,
      set_app_output: null, ...answers } });
  if (!waiting) await r.ev(() => localStorage.setItem('quorvel.run', '0'));
  await r.stand.advance(5400, 200);
  return r;
}
// Fader C carries Music.
const chip = (ev) => ev(() => {
  const c = document.querySelectorAll('#gx-channels .gx-apps')[2];
  return { title: c.title, icons: c.querySelectorAll('img.ai').length, letters: c.querySelectorAll('.ai.letter').length,
    text: c.textContent, disabled: c.disabled };
});
const openMenu = async (r) => {
  await r.ev(() => document.querySelectorAll('#gx-channels .gx-apps')[2].click());
  await r.stand.settle();
};
const rows = (ev) => ev(() => [...document.querySelectorAll('#gx-appsmenu .am-row')].map((row) => ({
  name: row.querySelector('b').textContent, line: row.querySelector('small').textContent,
  on: row.querySelector('input').checked, disabled: row.querySelector('input').disabled, closed: row.classList.contains('closed') })));

test('five programs on Music: four icons and a tooltip naming all five; a bad icon is not shown', async () => {
  const list = [1, 2, 3, 4, 5].map((n) => app(n));
  const icons = Object.fromEntries(list.map((a) => [a.exe, PNG]));
  icons[list[0].exe] = 'data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=';
  const { ev, stand } = await openApps({ apps: () => list, icons });
  assert.deepEqual(await chip(ev), { title: 'App 1, App 2, App 3, App 4, App 5', icons: 3, letters: 1, text: 'A', disabled: false });
  assert.equal(stand.called('app_icons').length, 1, 'each icon asked once');
  // Mic has no Windows output.
  assert.equal(await ev(() => document.querySelector('#gx-channels .gx-apps').textContent), '\u00b7');
});

test('a closed program shows "Not running" with its switch disabled; a refused move puts the switch back', async () => {
  const storage = { 'quorvel.apps.known': JSON.stringify({ 'C:\\Apps\\gone.exe': { name: 'Gone <b>x</b>', chosen: MUSIC } }) };
  const r = await openApps({ apps: () => [app(1, { chosen: null, playing_on: ['Headphones (USB Audio)'] })], storage,
    answers: { set_app_output: () => { throw 'audio device not found: ' + MUSIC; } } });
  await openMenu(r);
  assert.deepEqual(await rows(r.ev), [
    { name: 'App 1', line: 'No channel \u00b7 Headphones (USB Audio)', on: false, disabled: false, closed: false },
    { name: 'Gone <b>x</b>', line: 'Not running', on: true, disabled: true, closed: true },
  ]);
  await r.ev(() => document.querySelector('#gx-appsmenu .am-row input').click());
  await r.stand.settle();
  assert.deepEqual(r.stand.called('set_app_output').map((c) => c.args), [{ pids: [101], output: MUSIC }]);
  assert.equal((await rows(r.ev))[0].on, false);
  assert.equal(await r.text('#gx-error'), 'audio device not found: ' + MUSIC);
});

test('the store keeps at most 200 programs, dropping the oldest seen', async () => {
  const known = Object.fromEntries([...Array(200).keys()].map((i) => ['C:\\Old\\p' + i + '.exe', { name: 'P' + i, chosen: MUSIC }]));
  const { ev } = await openApps({ apps: () => [app(1)], storage: { 'quorvel.apps.known': JSON.stringify(known) } });
  const stored = Object.keys(JSON.parse(await ev(() => localStorage.getItem('quorvel.apps.known'))));
  assert.equal(stored.length, 200);
  assert.equal(stored.includes('C:\\Old\\p0.exe'), false);
  assert.equal(stored.at(-1), 'C:\\Apps\\app1.exe');
});

test('the list is not asked while the voice path waits for its devices', async () => {
  const { stand } = await openApps({ apps: () => [app(1)], waiting: true });
  assert.equal(stand.called('audio_apps').length, 0);
});

test('the programs menu and a channel\'s filter menu show one at a time, each hides at a click outside, and a moved program shows on its chip at once', async () => {
  let list = [app(1, { chosen: null })];
  const r = await openApps({ apps: () => list, answers: { set_app_output: ({ pids, output }) => {
    if (pids[0] === 101) list = [app(1, { chosen: output })];
    return null;
  } } });
  const shown = () => r.ev(() => ['gx-appsmenu', 'gx-mixmenu'].filter((id) => !document.getElementById(id).hidden));
  const fxMusic = () => r.ev(() => document.querySelectorAll('#gx-channels .tm-fx')[2].click());
  assert.equal((await chip(r.ev)).text, '+ APPS');
  await openMenu(r);
  assert.deepEqual(await shown(), ['gx-appsmenu']);
  await fxMusic();
  assert.deepEqual(await shown(), ['gx-mixmenu']);
  await openMenu(r);
  assert.deepEqual(await shown(), ['gx-appsmenu']);
  await r.ev(() => document.body.click());
  assert.deepEqual(await shown(), []);
  await fxMusic();
  await r.ev(() => document.body.click());
  assert.deepEqual(await shown(), []);
  // The move is drawn without waiting for the next console status (the clock stands still).
  await openMenu(r);
  await r.ev(() => document.querySelector('#gx-appsmenu .am-row input').click());
  await r.stand.settle();
  assert.deepEqual(r.stand.called('set_app_output').map((c) => c.args), [{ pids: [101], output: MUSIC }]);
  assert.deepEqual(await chip(r.ev), { title: 'App 1', icons: 0, letters: 1, text: 'A', disabled: false });
  assert.deepEqual(await shown(), ['gx-appsmenu']);
});
