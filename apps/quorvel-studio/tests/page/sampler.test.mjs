// The Sampler page and the console picture's sampler corner on the stand-in: lengths, volume,
// a stored output that is gone, empty, cut and failed pads, a bank change made on the console,
// the file dialog, and numbers sent for the console's pads and banks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { samplerStatus, padStatus, OUTPUTS } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
// The mixer was chosen on an earlier run, so the page opens on its views.
const openSampler = (opts) => openPage(browser, dump, { storage: { 'quorvel.mixer': 'goxlr' }, ...opts });

function padsWith(bank, list) {
  const pads = [0, 1, 2].map(() => [0, 1, 2, 3].map(() => padStatus()));
  pads[bank] = list.map((p) => padStatus(p));
  return pads;
}
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#sm-pads .sm-pad')].map((r) => ({
  cls: r.className, name: r.querySelector('.nm b').textContent, small: r.querySelector('.nm small').textContent,
  play: r.querySelector('.play').textContent, playOff: r.querySelector('.play').disabled, clrOff: r.querySelector('.clr').disabled,
})));
const picture = (page) => page.evaluate(() => [...document.querySelectorAll('#gx-device .gx-btn.pad')].map((b) => ({
  assigned: b.classList.contains('assigned'), playing: b.classList.contains('playing'), text: b.textContent, title: b.title,
})));

test('pads, lengths, volume and a stored output that is not connected', async () => {
  let status = samplerStatus({
    pads: padsWith(0, [{ name: 'Airhorn', seconds: 12.34, playing: true }, { name: 'Long', seconds: 130, cut: true },
      { name: 'Broken', error: 'unsupported format' }, {}]),
    output: 'Gone (USB)', volume_db: -60,
  });
  const { page, stand } = await openSampler({ clock: true, answers: { sampler_status: () => status } });
  await page.click('#secnav [data-sec="sec-sampler"]');
  await page.waitForFunction(() => document.querySelectorAll('#sm-pads .sm-pad').length === 4);
  await stand.settle();
  assert.deepEqual(await rows(page), [
    { cls: 'sm-pad playing', name: 'Airhorn', small: 'Top left \u00b7 12.3 s', play: '\u25a0', playOff: false, clrOff: false },
    { cls: 'sm-pad', name: 'Long', small: 'Top right \u00b7 2:10 (first 2:00 only)', play: '\u25b6', playOff: false, clrOff: false },
    { cls: 'sm-pad err', name: 'Broken', small: 'unsupported format', play: '\u25b6', playOff: true, clrOff: false },
    { cls: 'sm-pad', name: 'Empty', small: 'Bottom right', play: '\u25b6', playOff: true, clrOff: true },
  ]);
  assert.deepEqual(await picture(page), [
    { assigned: true, playing: true, text: 'Airhorn', title: 'Airhorn: press to play / stop' },
    { assigned: true, playing: false, text: 'Long', title: 'Long: press to play / stop' },
    { assigned: false, playing: false, text: 'Broken', title: 'Broken: press to play / stop' },
    { assigned: false, playing: false, text: '', title: 'Empty pad. Choose a sound in Sampler below' },
  ]);
  const page2 = await page.evaluate(() => ({
    options: [...document.getElementById('sm-output').options].map((o) => [o.value, o.textContent]),
    chosen: document.getElementById('sm-output').value, vol: document.getElementById('sm-vol').value,
    volText: document.getElementById('sm-volval').textContent, folder: document.getElementById('sm-folder').textContent,
    tab: document.querySelector('#sm-banks .on').dataset.bank, lit: [...document.querySelectorAll('#gx-device .bank.lit')].map((b) => b.dataset.bank),
  }));
  assert.deepEqual(page2, {
    options: [...OUTPUTS.map((o) => [o, o]), ['Gone (USB)', 'Gone (USB) (not found)']], chosen: 'Gone (USB)',
    vol: '-40', volText: '-60.0 dB', folder: status.folder, tab: '0', lit: ['0'],
  });

  // Lengths at their edges, and the volume text of other values.
  const lens = [[59.96, '60.0 s'], [75.2, '1:15'], [119.6, '2:00']];
  status = samplerStatus({ pads: padsWith(0, lens.map(([s]) => ({ name: 'x', seconds: s })).concat([{}])), volume_db: 3.5 });
  await stand.advance(200);
  assert.deepEqual((await rows(page)).slice(0, 3).map((r) => r.small),
    ['Top left \u00b7 60.0 s', 'Top right \u00b7 1:15', 'Bottom left \u00b7 2:00']);
  assert.equal(await page.evaluate(() => document.getElementById('sm-volval').textContent), '+3.5 dB');
  status = samplerStatus({ volume_db: 0 });
  await stand.advance(200);
  assert.equal(await page.evaluate(() => document.getElementById('sm-volval').textContent), '0.0 dB');

  // The slider: its text at once and the value as a number, whatever the sampler says.
  await page.evaluate(() => { const v = document.getElementById('sm-vol'); v.focus(); v.value = '-12'; v.dispatchEvent(new Event('input')); });
  assert.equal(await page.evaluate(() => document.getElementById('sm-volval').textContent), '-12.0 dB');
  await stand.settle();
  assert.deepEqual(stand.called('sampler_set_volume').map((c) => c.args), [{ db: -12 }]);
  await page.close();
  assert.deepEqual(stand.errors || [], []);
});

test('a bank changed on the console rebuilds the rows; clicks send numbers; errors show until a command succeeds', async () => {
  let status = samplerStatus();
  const { page, stand } = await openSampler({ clock: true, answers: {
    sampler_status: () => status, sampler_pad: null, sampler_bank: null, sampler_stop_all: null, sampler_assign: null,
    sampler_set_output: null, open_sounds_folder: () => { throw 'C:\\Sounds: access denied'; },
  } });
  await page.click('#secnav [data-sec="sec-sampler"]');
  await stand.advance(200);
  status = samplerStatus({ bank: 2, pads: padsWith(2, [{}, { name: 'Drum', seconds: 1 }, {}, {}]) });
  await stand.advance(200);
  assert.equal(await page.evaluate(() => document.querySelector('#sm-pads .sm-pad .nm b').textContent), 'Empty');
  assert.equal(await page.evaluate(() => document.querySelector('#sm-banks .on').dataset.bank), '2');
  stand.calls.length = 0;
  await page.click('#sm-pads .sm-pad:nth-child(2) .play');
  // The console picture's buttons (drawn by the console page, which may cover them while it connects).
  const press = (sel) => page.evaluate((q) => document.querySelector(q).click(), sel);
  await press('#gx-device .gx-btn.pad[data-pad="3"]');
  await press('#gx-device .gx-btn.bank[data-bank="1"]');
  await page.click('#sm-banks [data-bank="0"]');
  await press('#gx-clear');
  await page.click('#sm-stop');
  await page.click('#sm-pads .sm-pad:nth-child(2) .clr');
  await page.selectOption('#sm-output', OUTPUTS[1]);
  await stand.settle();
  const sent = stand.calls.filter((c) => /^sampler_(?!status)/.test(c.cmd)).map((c) => [c.cmd, c.args]);
  assert.deepEqual(sent, [
    ['sampler_pad', { bank: 2, pad: 1 }], ['sampler_pad', { bank: 2, pad: 3 }], ['sampler_bank', { bank: 1 }],
    ['sampler_bank', { bank: 0 }], ['sampler_stop_all', {}], ['sampler_stop_all', {}],
    ['sampler_assign', { bank: 2, pad: 1, path: null }], ['sampler_set_output', { name: OUTPUTS[1] }],
  ]);
  // A failure stays until a command sent the same way succeeds; the sampler's own error shows on every poll.
  await page.click('#sm-openfolder');
  await stand.advance(300);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('sm-error').hidden, document.getElementById('sm-error').textContent]),
    [false, 'C:\\Sounds: access denied']);
  await page.click('#sm-stop');
  await stand.settle();
  assert.equal(await page.evaluate(() => document.getElementById('sm-error').hidden), true);
  status = { ...status, error: 'Pad C2: unsupported format' };
  await stand.advance(200);
  assert.equal(await page.evaluate(() => document.getElementById('sm-error').textContent), 'Pad C2: unsupported format');
  await page.close();
  assert.deepEqual(stand.errors || [], []);
});

test('the file dialog: its title, folder and types; a cancel sends nothing; a pick loads', async () => {
  const { page, stand } = await openSampler({ answers: {
    sampler_status: samplerStatus({ bank: 1 }), sampler_assign: () => new Promise((r) => setTimeout(() => r(null), 300)),
  } });
  await page.click('#secnav [data-sec="sec-sampler"]');
  await page.waitForFunction(() => document.querySelectorAll('#sm-pads .sm-pad').length === 4);
  stand.dialogs.push(null);
  await page.click('#sm-pads .sm-pad:nth-child(2) .pick');
  await stand.settle();
  const open = stand.called('shell:dialog.open')[0].args;
  assert.deepEqual(open, { directory: false, multiple: false, title: 'Sound for pad B \u00b7 Top right',
    defaultPath: samplerStatus().folder, filters: 'Audio|wav,mp3,m4a,aac,wma,flac' });
  assert.equal(stand.called('sampler_assign').length, 0);
  assert.equal(await page.evaluate(() => document.getElementById('sm-msg').textContent), '');
  stand.dialogs.push('C:\\Sounds\\horn.wav');
  await page.click('#sm-pads .sm-pad:nth-child(3) .pick');
  await page.waitForFunction(() => document.getElementById('sm-msg').textContent === 'Loading\u2026');
  await page.waitForFunction(() => document.getElementById('sm-msg').textContent === '');
  assert.deepEqual(stand.called('sampler_assign').map((c) => c.args), [{ bank: 1, pad: 2, path: 'C:\\Sounds\\horn.wav' }]);
  await page.close();
});

test('outside the program the script does nothing; before a snapshot console pads are ignored', async () => {
  const outside = await openSampler({ inShell: false });
  assert.equal(await outside.page.evaluate(() => document.querySelectorAll('#sm-pads .sm-pad').length), 0);
  await outside.page.close();
  const { page, stand } = await openSampler({ answers: { sampler_status: () => { throw 'the sampler is gone'; },
    sampler_bank: null, sampler_pad: null } });
  await page.waitForFunction(() => document.getElementById('sm-error').textContent === 'the sampler is gone');
  await page.evaluate(() => {
    document.querySelector('#gx-device .gx-btn.pad').click();
    document.querySelector('#gx-device .gx-btn.bank').click();
  });
  await stand.settle();
  assert.equal(stand.called('sampler_pad').length, 0);
  assert.deepEqual(stand.called('sampler_bank').map((c) => c.args), [{ bank: 0 }]);
  assert.equal(await page.evaluate(() => document.getElementById('sm-folder').textContent), '\u00b7');
  await page.close();
});
