// The page in Chromium with the real program as its native side, on the simulated devices: a
// plug-in that throws in its processing while the voice path runs is bypassed and marked in its
// row, the status names it, and the run goes on, so the page does not start it again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { dumpPage, launch, openPage } from './harness.mjs';
import { addGain, until, withProgram } from './program.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const waitPill = (page, re, timeout = 30000) =>
  page.waitForFunction((src) => new RegExp(src).test(document.getElementById('state')?.textContent), re.source, { timeout });

test('a plug-in that throws while running is bypassed and told, and the page does not restart the run', { timeout: 480000 }, async () => {
  await withProgram(async (program, stand) => {
    const bundle = join(process.env.QVT_PLUGIN_DIR, 'QvtThrow.vst3');
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    await waitPill(page, /^Running \d+:\d\d$/);
    await addGain(page, stand, 'Qvt Throw');
    await page.waitForFunction(() => window.quorvel.lastStatus?.running === true &&
      window.quorvel.lastStatus.slots.some((s) => s.name === 'Qvt Throw' && s.loaded), null, { timeout: 60000 });

    assert.equal((await program.send({ control: 'plugin-throw', bundle, at: 'process' })).ok, null);
    await page.waitForFunction(() => [...document.querySelectorAll('#slots .slot')].some((r) =>
      r.classList.contains('failed') && r.querySelector('.name')?.textContent === 'Qvt Throw'), null, { timeout: 60000 });
    const s = await page.evaluate(() => window.quorvel.lastStatus);
    const row = s.slots.find((x) => x.name === 'Qvt Throw');
    assert.equal(row.load_error, 'plugin error: process threw an exception');
    assert.equal(row.bypass, true);
    assert.equal(s.error, 'Qvt Throw: plugin error: process threw an exception');
    assert.equal(s.running, true);

    // Many status turns and device checks later the run is the same one: no start was sent.
    const starts = stand.called('start').length;
    const polls = stand.called('status').length;
    await until(() => stand.called('status').length >= polls + 40, '40 more status turns', 120000);
    assert.equal(stand.called('start').length, starts, 'the page started the run again');
    assert.match(await page.evaluate(() => document.getElementById('state').textContent), /^Running \d+:\d\d$/);
    assert.equal((await page.evaluate(() => window.quorvel.lastStatus)).running, true);
    assert.equal((await program.send({ control: 'plugin-throw', bundle, at: '' })).ok, null);
  });
});
