// The Filters page: the installed list, the rack rows built from the status answers, the quick
// control, and the folder rows, against the stand-in on a fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { sessionStatus, slotStatus, filtersAnswer } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

async function open(opts = {}) {
  const r = await openPage(browser, dump, { clock: 'paused', storage: { 'quorvel.mixer': 'goxlr' }, ...opts });
  // Counts the window-wide pointer-release listeners that are still in place.
  await r.page.evaluate(() => {
    const add = window.addEventListener.bind(window);
    window.__releases = [];
    window.addEventListener = (type, fn, o) => {
      if (type === 'pointerup') window.__releases.push(o && o.signal);
      return add(type, fn, o);
    };
  });
  await r.stand.settle();
  await r.page.evaluate(() => document.querySelector('#secnav button[data-sec="sec-filters"]').click());
  return r;
}
const options = (page) => page.evaluate(() => [...document.getElementById('addsel').options].map((o) => [o.value, o.textContent]));
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#slots .slot')].map((r) => ({
  cls: r.className, name: r.querySelector('.name').textContent, edit: r.querySelector('.edit').textContent,
  perf: r.querySelector('.perf').textContent, on: r.querySelector('input[type=checkbox]').checked,
  st: r.querySelector('.st').textContent, up: r.querySelector('.up').disabled, down: r.querySelector('.down').disabled,
  open: r.querySelector('.open').disabled, quick: !!r.querySelector('.quick:not([hidden])'),
})));

const GATE = { path: 'C:\\VST3\\gate.vst3', cid: 'AA11', name: 'NoiseGATE Pro', vendor: 'Acme', file: 'gate.vst3', kind: 'VST3' };
const EQ = { path: 'C:\\VST2\\eq.dll', cid: 'BB22', name: 'Vedare EQ', vendor: 'Vedare', file: 'eq.dll', kind: 'VST2' };

test('the installed list: empty with and without the folder, shown names and counts, adding', async () => {
  const { page, stand } = await open({ answers: { filters: filtersAnswer({ exists: false, vst2_exists: false }) } });
  assert.deepEqual(await options(page), [['', 'Folder missing. Open folder']]);
  assert.equal(await page.evaluate(() => document.getElementById('addbtn').disabled), true);
  assert.equal(await page.evaluate(() => document.getElementById('v2count').textContent), 'Folder missing');
  // The rescan at start-up found filters: the list is read again.
  stand.answers.filters = filtersAnswer({ vst2_exists: false, plugins: [GATE, EQ] });
  stand.answers.scan_plugins = { modules: 3, usable: 2, failed: 1, seconds: 0.5 };
  await page.evaluate(() => document.getElementById('scan').click());
  await stand.settle();
  assert.equal(await page.evaluate(() => document.getElementById('scanmsg').textContent), '2 usable, 1 failed');
  assert.deepEqual(stand.called('scan_plugins').at(-1).args, { rescan: false });
  assert.deepEqual(await options(page), [['', 'Choose a filter'], ['0', 'NoiseGATE Pro'], ['1', 'VESKO EQ \u00b7 VST2']]);
  assert.deepEqual(await page.evaluate(() => ['v3count', 'v2count', 'plugins', 'folder'].map((i) => document.getElementById(i).textContent)),
    ['1 VST3', 'Folder missing', '2', 'C:\\Program Files\\VESKO DUO\\VST3']);
  assert.equal(await page.evaluate(() => window.quorvel.filterName('Vedare EQ')), 'VESKO EQ');
  // Adding sends the entry and goes back to the first entry; a failure lands in the error line.
  stand.answers.add_plugin = () => { throw 'the engine did not respond'; };
  await page.selectOption('#addsel', '1');
  await page.click('#addbtn');
  await stand.settle();
  assert.deepEqual(stand.called('add_plugin').at(-1).args, { path: EQ.path, cid: EQ.cid, name: EQ.name, vendor: EQ.vendor, mix: null });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('addsel').value, document.getElementById('addbtn').textContent,
    document.getElementById('error').textContent]), ['', 'Add filter', 'the engine did not respond']);
  // A failed rescan keeps the list and shows its text.
  stand.answers.scan_plugins = () => { throw 'no scanner'; };
  await page.evaluate(() => document.getElementById('scan').click());
  await stand.settle();
  assert.equal(await page.evaluate(() => document.getElementById('scanmsg').textContent), 'no scanner');
  assert.equal((await options(page)).length, 3);
  // Changing a folder: the picker, the setter and a rescan; cancelling does nothing.
  const scans = stand.called('scan_plugins').length;
  stand.answers.set_filters_folder = null;
  stand.dialogs.push(null, '/home/user/vst3');
  await page.click('#changefolder');
  await stand.settle();
  assert.equal(stand.called('set_filters_folder').length, 0);
  await page.click('#changefolder');
  await stand.settle();
  assert.deepEqual(stand.called('set_filters_folder').map((c) => c.args), [{ path: '/home/user/vst3' }]);
  assert.equal(stand.called('shell:dialog.open').at(-1).args.title, 'Choose your filters folder (VST3)');
  assert.equal(stand.called('scan_plugins').length, scans + 1);
  await page.close();
});

test('rows: the key rule, names shown as text, listening, failures and the switch', async () => {
  const { page, stand } = await open();
  const weird = slotStatus({ name: 'A<b>&amp;', loaded: true, avg_us: 41.6, errors: 2, last_edit: 'Gain = 3 dB' });
  const gate = slotStatus({ name: 'NoiseGATE Pro', loaded: true, bypass: true, quick: { id: 7, title: 'Threshold', value: 0.25, text: '-40 dB' } });
  stand.answers.status = sessionStatus({ running: true, slots: [weird, gate] });
  await stand.advance(100);
  let r = await rows(page);
  assert.deepEqual(r.map((x) => [x.cls, x.name, x.edit, x.perf, x.on, x.st, x.up, x.down, x.quick]), [
    ['slot', 'A<b>&amp;', '\u270e Gain = 3 dB', '42 \u00b5s avg \u00b7 2 errors', true, 'On', true, false, false],
    ['slot gate bypassed', 'NoiseGATE Pro', '', '0 \u00b5s avg', false, 'Off', false, true, true],
  ]);
  assert.equal(await page.evaluate(() => document.querySelector('.gate .qv').textContent), '25');
  // Bypass and quick value change in place: the rows stay the same elements.
  await page.evaluate(() => { window.__row = document.querySelector('#slots .slot'); });
  stand.answers.status = sessionStatus({ running: true, slots: [{ ...weird, bypass: true }, { ...gate, bypass: false, quick: { ...gate.quick, value: 0.5 } }] });
  await stand.advance(100);
  assert.equal(await page.evaluate(() => window.__row === document.querySelector('#slots .slot')), true);
  r = await rows(page);
  assert.deepEqual(r.map((x) => [x.cls, x.on]), [['slot bypassed', false], ['slot gate', true]]);
  assert.equal(await page.evaluate(() => document.querySelector('.gate .qv').textContent), '50');
  // A failed load rebuilds the rows; while stopped, listening shows the filter's peaks.
  stand.answers.status = sessionStatus({ running: true, slots: [{ ...weird, loaded: false, load_error: 'bad module' }, gate] });
  await stand.advance(100);
  assert.equal(await page.evaluate(() => window.__row === document.querySelector('#slots .slot')), false);
  r = await rows(page);
  assert.deepEqual([r[0].cls, r[0].edit, r[0].perf, r[0].open], ['slot failed', 'not loaded: bad module', '', true]);
  assert.equal(r[1].quick, true);
  stand.answers.status = sessionStatus({ running: false, slots: [slotStatus({ name: 'Solo', listen_in_db: -50, listen_out_db: -110 })] });
  await stand.advance(100);
  r = await rows(page);
  assert.deepEqual([r[0].edit, r[0].perf, r[0].open, r[0].up, r[0].down], ['mic -50.0 dB \u2192 out -110.0 dB (the filter silences it)', '\u00b7', false, true, true]);
  stand.answers.status = sessionStatus({ running: false, slots: [slotStatus({ name: 'Solo', listen_in_db: -61, listen_out_db: -120 })] });
  await stand.advance(100);
  assert.equal((await rows(page))[0].edit, 'mic -61.0 dB \u2192 out -\u221e dB');
  // The row's buttons go through act: numbers out, the error line cleared on success.
  await page.evaluate(() => { document.getElementById('error').textContent = 'old'; document.getElementById('error').hidden = false; });
  Object.assign(stand.answers, { set_bypass: null, move_plugin: null, remove_plugin: null, open_editor: null });
  await page.click('#slots .slot .toggle');
  await page.click('#slots .slot .open');
  await page.click('#slots .slot .del');
  await stand.settle();
  assert.deepEqual(stand.called('set_bypass').at(-1).args, { index: 0, bypass: true, mix: null });
  assert.deepEqual(stand.called('open_editor').at(-1).args, { index: 0, input: await page.evaluate(() => document.getElementById('input').value), mix: null });
  assert.deepEqual(stand.called('remove_plugin').at(-1).args, { index: 0, mix: null });
  assert.equal(await page.evaluate(() => document.getElementById('error').hidden), true);
  // No slots: the one paragraph.
  stand.answers.status = sessionStatus({ slots: [] });
  await stand.advance(100);
  assert.equal(await page.evaluate(() => document.getElementById('slots').textContent), 'No filters: your voice passes through unchanged. Add your filters with Add filter.');
  await page.close();
});

test('the quick control: 40 ms throttle, a 45 ms final send, one send on release while stopped', async () => {
  const { page, stand } = await open();
  const q = { id: 7, title: 'Threshold', value: 0.25, text: '-40 dB' };
  stand.answers.set_quick = (a) => ({ ...q, id: a.id, value: a.value, text: String(a.value) });
  stand.answers.filter_params = [q];
  // A gate added without a control yet: no value, and one filter_params call.
  stand.answers.status = sessionStatus({ running: true, slots: [slotStatus({ name: 'DeeGate', loaded: true })] });
  await stand.advance(300);
  assert.equal(await page.evaluate(() => document.querySelector('.gate .qv').textContent), '\u00b7');
  assert.equal(stand.called('filter_params').length, 1);
  stand.answers.status = sessionStatus({ running: true, slots: [slotStatus({ name: 'DeeGate', loaded: true, quick: q })] });
  await stand.advance(100);
  const move = (v) => page.evaluate((x) => {
    const s = document.querySelector('.gate input[type=range]');
    s.value = String(x);
    s.dispatchEvent(new Event('input'));
  }, v);
  await move(300);
  await move(310);
  await page.clock.runFor(20);
  await move(320);
  await stand.settle();
  assert.deepEqual(stand.called('set_quick').map((c) => c.args.value), [0.3]);
  await page.clock.runFor(30);
  await stand.settle();
  assert.equal(stand.called('set_quick').length, 1, 'the final send waits 45 ms after the last move');
  await page.clock.runFor(20);
  await stand.settle();
  assert.deepEqual(stand.called('set_quick').map((c) => c.args), [{ index: 0, mix: null, id: 7, value: 0.3 }, { index: 0, mix: null, id: 7, value: 0.32 }]);
  await page.clock.runFor(50);
  await move(330);
  await stand.settle();
  assert.equal(stand.called('set_quick').length, 3, 'more than 40 ms after the last send');
  // Stopped: moving sends nothing, the release sends once.
  stand.answers.status = sessionStatus({ running: false, slots: [slotStatus({ name: 'DeeGate', quick: q })] });
  await stand.advance(100);
  const sent = stand.called('set_quick').length;
  await page.evaluate(() => document.querySelector('.gate input[type=range]').dispatchEvent(new Event('pointerdown')));
  for (const v of [400, 500, 600]) await move(v);
  await stand.advance(200);
  assert.equal(stand.called('set_quick').length, sent);
  await page.evaluate(() => document.querySelector('.gate input[type=range]').dispatchEvent(new Event('change')));
  await stand.settle();
  assert.deepEqual(stand.called('set_quick').slice(sent).map((c) => c.args.value), [0.6]);
  // Each rebuild removed the window-wide listeners of the rows it replaced.
  assert.equal(await page.evaluate(() => window.__releases.length) > 1, true);
  assert.equal(await page.evaluate(() => window.__releases.filter((s) => !s || !s.aborted).length), 1);
  await page.close();
});
