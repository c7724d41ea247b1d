// The VESKO filters card with the real program on its simulated devices and the cloud service's
// stand-in on loopback: the catalogue lists a filter for our gain plug-in, "Use" puts it on the
// mic, and "Undo" brings the rack back as it was. The filter's signed answer carries a plug-in state
// of 60,000 characters, past the 64 KiB a signed message could once have.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { addGain, withProgram } from './program.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

// The rack's rows as the page shows them: name, and whether the row is switched off.
const rackRows = (page) => page.evaluate(() => [...document.querySelectorAll('#slots .slot')].map((r) =>
  r.querySelector('.name').textContent + (r.classList.contains('bypassed') ? ' (off)' : '')));

test('a catalogue filter is applied to the rack and Undo brings the rack back', { timeout: 480000 }, async () => {
  await withProgram(async (program, stand) => {
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    const msg = () => page.evaluate(() => document.getElementById('pf-msg').textContent);
    await addGain(page, stand);
    assert.deepEqual(await rackRows(page), ['Qvt Gain']);
    const gain = await page.evaluate(() => window.quorvel.library().find((p) => p.name === 'Qvt Gain'));
    assert.match(gain.cid, /^[0-9A-F]{32}$/);

    // The service's filter: our gain twice, the first switched off, the second with a state of
    // 60,000 base64 characters: the host's blob around the plug-in's own state (unity gain, read
    // from the front) and padding.
    const blob = Buffer.alloc(45000);
    blob.write('QVLSTAT1', 0, 'latin1');
    blob.writeUInt32LE(blob.length - 16, 8);
    blob.writeDoubleLE(1.0, 12);
    blob.writeUInt32LE(0, blob.length - 4);
    const bigState = blob.toString('base64');
    assert.equal(bigState.length, 60000);
    const slot = (extra) => ({ cid: gain.cid, name: 'Qvt Gain', vendor: gain.vendor, ...extra });
    const control = async (msg) => assert.equal((await program.send(msg)).ok, null);
    await control({ control: 'cloud-catalog', filters: [
      { id: 'clear-voice', name: 'Clear voice', version: 2, description: 'Two gains', category: 'Voice',
        needs: [{ cid: gain.cid, name: 'Qvt Gain' }] }] });
    await control({ control: 'cloud-signed', route: 'GET /v1/filters/clear-voice', payload: {
      kind: 'filter', id: 'clear-voice', version: 2,
      config: { schema: 1, slots: [slot({ bypass: true }), slot({ state_b64: bigState })] } } });

    await page.click('#pf-reload');
    await page.waitForFunction(() => document.querySelector('#pf-list .pfrow b')?.textContent === 'Clear voice', null, { timeout: 30000 });
    const use = '#pf-list .pfrow button:not(.pfstar)';
    assert.equal(await page.evaluate((s) => document.querySelector(s).textContent, use), 'Use');
    assert.equal(await page.evaluate((s) => document.querySelector(s).disabled, use), false);
    assert.equal(await page.evaluate(() => document.querySelector('#pf-list .pfmiss')), null);
    assert.equal(await page.evaluate(() => document.getElementById('pf-undo').hidden), true);

    await page.click(use);
    await page.waitForFunction(() => document.getElementById('pf-msg').textContent !== '', null, { timeout: 60000 });
    assert.equal(await msg(), 'Filter is on your mic. Undo brings your own filters back.');
    await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length === 2, null, { timeout: 30000 });
    assert.deepEqual(await rackRows(page), ['Qvt Gain (off)', 'Qvt Gain']);
    await page.waitForFunction(() => !document.getElementById('pf-undo').hidden, null, { timeout: 30000 });

    await page.click('#pf-undo');
    await page.waitForFunction(() => document.getElementById('pf-msg').textContent === 'Your filters are back.', null, { timeout: 60000 });
    await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length === 1, null, { timeout: 30000 });
    assert.deepEqual(await rackRows(page), ['Qvt Gain']);
    assert.equal(await page.evaluate(() => document.getElementById('pf-msg').classList.contains('bad')), false);
    await page.close();
    assert.deepEqual(stand.errors || [], []);
  });
});
