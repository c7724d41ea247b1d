// The page's command calls against the real dispatcher's argument readers: every command the
// scripts send has a row in the page's argument table, and what the typed call sends for a
// control's value passes the readers of the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dumpPage, launch, openPage } from './harness.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

// Arguments as the page's controls hand them to the typed call: slider values are texts.
const FIXTURES = {
  status: {}, devices: {}, stop: {}, asio_ready: {}, filters: {}, open_filters_folder: {}, open_vst2_folder: {},
  app_info: {}, update_check: {}, update_install: {}, autostart_get: {}, open_licenses: {},
  start: { input: 'Chat Mic (TC-HELICON GoXLR)', output: 'Chat (TC-HELICON GoXLR)', gainDb: '-3.5', inputGainDb: '0', muted: true },
  set_gain: { db: '1.5' }, set_input_gain: { db: '-20' }, set_muted: { muted: false },
  set_ai_focus: { on: true }, set_ai_focus_amount: { amount: 75 / 100 },
  set_monitor: { device: null, db: Number('3') + 24 },
  asio_channel: { name: 'Sample (TC-HELICON GoXLR)', output: true }, log_event: { line: 'devices present, starting' },
  scan_plugins: { rescan: false },
  add_plugin: { path: 'C:\\VST3\\a.vst3', cid: 'AB12', name: 'Qvt Gain', vendor: 'Quorvel', mix: null },
  set_bypass: { index: 0, bypass: true, mix: null }, open_editor: { index: 2, input: 'Chat Mic (TC-HELICON GoXLR)', mix: null },
  move_plugin: { index: 1, delta: -1 }, remove_plugin: { index: 0, mix: null }, filter_params: { index: 0, mix: null },
  set_quick: { index: 0, mix: null, id: 4294967295, value: '500' / 1000 },
  set_filters_folder: { path: '/home/user/vst3' }, set_vst2_folder: { path: 'D:\\VST2' },
  backup_info: { extra: '/media/usb' }, backup_now: { dir: null, ui: { 'quorvel.run': '1' } }, restore_backup: { path: 'D:\\VESKO DUO Backup' },
  sealed_save: { path: '/home/user/VESKO DUO.veskobackup', password: 'correct horse', ui: {} },
  sealed_open: { path: '/home/user/VESKO DUO.veskobackup', password: 'correct horse' },
  autostart_set: { on: false }, device_photo: { id: 'goxlr' },
  goxlr_status: {}, goxlr_connect: {}, install_goxlr_driver: {}, lights_off_get: {}, lights_off_set: { on: true },
  goxlr_exec: { cmd: { SetRoute: { input: 'Mic', output: 'Headphones', enabled: true } } },
  goxlr_set_bindings: { bindings: { behaviors: { Fader2Mute: 'PushToTalk' } } },
  // The sampler page: numbers from the console picture's data attributes and the volume slider.
  sampler_status: {}, sampler_pad: { bank: 0, pad: Number('3') }, sampler_bank: { bank: Number('2') }, sampler_stop_all: {},
  sampler_assign: { bank: 1, pad: 0, path: null }, sampler_set_output: { name: 'Sample (TC-HELICON GoXLR)' },
  sampler_set_volume: { db: Number('-12.5') }, open_sounds_folder: {},
  // The cloud page: the pairing code goes as typed.
  cloud_status: {}, vesko_filters: {}, vesko_filters_fetch: {}, vesko_filter_apply: { id: 'warm' }, vesko_filter_undo: {},
  support_list: {}, support_send: { text: 'Hello' }, vesko_news: {}, publisher_pair: { code: ' ABCD-EFGH-IJKL ' },
  publisher_send: { name: 'Warm', description: '' },
  audio_apps: {}, app_icons: { exes: ['C:\\Games\\game.exe'] }, set_app_output: { pids: [4120, 4188], output: null },
  set_mix: { ch: 'Music', output: 'Music (TC-HELICON GoXLR)', toMic: true },
  set_mix_gain: { ch: 'Music', db: Number('-28.3'), muted: false }, set_mix_listen: { device: null, db: 0 },
};

// The program's own argument lists, in the page's type words.
function programTable() {
  return JSON.parse(execFileSync(process.env.QUORVEL_ARGS_CHECK, ['--table']).toString());
}

function readersSay(calls) {
  const input = calls.map((c) => JSON.stringify({ cmd: c.cmd, args: c.args })).join('\n') + '\n';
  return execFileSync(process.env.QUORVEL_ARGS_CHECK, { input }).toString().trim().split('\n');
}

test('every command the scripts send has a row, and its fixture passes the readers', async () => {
  const { page, stand } = await openPage(browser, dump, { inShell: true });
  const table = await page.evaluate(() => COMMAND_ARGS);
  // The names the scripts call, read from their source.
  const ui = process.env.QUORVEL_UI_DIR;
  const called = new Set();
  for (const f of readdirSync(ui).filter((x) => x.endsWith('.js'))) {
    const src = readFileSync(join(ui, f), 'utf8');
    for (const m of src.matchAll(/\b(?:call|act|invoke|typedCall)\(\s*'([a-z_0-9]+)'/g)) called.add(m[1]);
  }
  for (const cmd of called) assert.ok(cmd in table, cmd + ' has no row in the argument table');
  assert.deepEqual(Object.keys(FIXTURES).sort(), Object.keys(table).sort(), 'one fixture per row');
  // Each row is the program's list: the same keys with the same types (the order may differ).
  const program = programTable();
  for (const [cmd, row] of Object.entries(table)) {
    assert.ok(cmd in program, cmd + ' is no command of the program');
    const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));
    assert.deepEqual(sorted(row), sorted(program[cmd]), cmd + ': the page sends what the program reads');
  }
  for (const cmd of Object.keys(table)) stand.answers[cmd] = null;
  stand.calls.length = 0;
  const refused = await page.evaluate(async (fx) => {
    const out = {};
    for (const [cmd, args] of Object.entries(fx)) out[cmd] = await window.invoke(cmd, args).then(() => null, (e) => String(e));
    return out;
  }, FIXTURES);
  assert.deepEqual(Object.entries(refused).filter(([, v]) => v !== null), []);
  // The fixtures, and whatever the running page sent meanwhile.
  const sent = stand.calls.filter((c) => !c.cmd.startsWith('shell:'));
  for (const cmd of Object.keys(FIXTURES)) assert.ok(sent.some((c) => c.cmd === cmd), cmd + ' was sent');
  // Numbers leave as numbers.
  const start = sent.find((c) => c.cmd === 'start' && c.args.muted === true).args;
  assert.deepEqual([start.gainDb, start.inputGainDb], [-3.5, 0]);
  const verdicts = readersSay(sent);
  assert.deepEqual(sent.map((c, i) => [c.cmd, verdicts[i]]).filter(([, v]) => v !== 'ok'), []);
  await page.close();
});

test('the readers refuse what the typed call keeps from leaving', async () => {
  // The same commands sent raw, as a sum of slider texts or a text index would: the program refuses them.
  const verdicts = readersSay([
    { cmd: 'set_monitor', args: { device: null, db: '0' + '0' } },
    { cmd: 'set_bypass', args: { index: '0', bypass: true, mix: null } },
    { cmd: 'start', args: { input: 'a', output: 'b', gainDb: 0, inputGainDb: 0 } },
  ]);
  for (const v of verdicts) assert.match(v, /^invalid args `/);
  const { page } = await openPage(browser, dump, { inShell: true });
  const out = await page.evaluate(() => Promise.all([
    window.invoke('set_gain', { db: 'loud' }).then(() => 'sent', (e) => String(e)),
    window.invoke('start', { input: 'a', output: 'b', gainDb: 0, inputGainDb: 0 }).then(() => 'sent', (e) => String(e)),
  ]));
  assert.deepEqual(out, ['set_gain: db is not a number', 'start: muted is missing']);
  await page.close();
});
