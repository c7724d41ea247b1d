// The page in Chromium with the real program as its native side, on the simulated devices: the
// voice path starts by itself, waits while a device is unplugged and comes back after the
// replug, and a test plug-in added from the list gets its row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { startProgram, ProgramStandIn } from './program.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const CHAT_MIC = 'Chat Mic (TC-HELICON GoXLR)';
async function until(f, ms = 20000) {
  for (const end = Date.now() + ms; !f(); await new Promise((r) => setTimeout(r, 50))) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + f);
  }
}
const waitPill = (page, re, timeout = 30000) =>
  page.waitForFunction((src) => new RegExp(src).test(document.getElementById('state').textContent), re.source, { timeout });

test('the voice path runs by itself, waits for an unplugged device, and a plug-in gets its row', { timeout: 240000 }, async () => {
  const program = startProgram();
  try {
    await program.ready;
    const stand = new ProgramStandIn(program);
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    await waitPill(page, /^Running \d+:\d\d$/);
    const s = await page.evaluate(() => window.quorvel.lastStatus);
    assert.equal(s.input, CHAT_MIC, 'the guess took the console microphone');
    assert.equal(await page.evaluate(() => document.getElementById('startstop').textContent), 'Isolation on');
    assert.deepEqual(stand.called('log_event').map((c) => c.args.line), ['devices present, starting']);

    // Unplugged: the run ends, the page waits for the device and says nothing else.
    assert.equal((await program.send({ control: 'unplug', endpoint: CHAT_MIC })).ok, null);
    await waitPill(page, /^Waiting for the devices\u2026$/);
    await page.waitForFunction((n) => [...document.getElementById('input').options].some((o) => o.textContent === n + ' (not connected)'), CHAT_MIC);
    assert.equal(await page.evaluate(() => document.getElementById('error').hidden), true);
    await page.waitForFunction(() => window.quorvel.lastStatus && window.quorvel.lastStatus.error !== null);
    await until(() => stand.called('log_event').some((c) => c.args.line === `waiting for input ${CHAT_MIC}`));
    // Back: the next try starts it again on the same choice.
    const starts = stand.called('start').length;
    assert.equal((await program.send({ control: 'replug', endpoint: CHAT_MIC })).ok, null);
    await waitPill(page, /^Running /);
    assert.equal(stand.called('start').length, starts + 1);
    assert.equal(await page.evaluate(() => document.getElementById('input').value), CHAT_MIC);

    // Our gain plug-in: the folder from the picker, the rescan, "Add filter", its row.
    await page.click('#secnav button[data-sec="sec-filters"]');
    stand.dialogs.push(process.env.QVT_PLUGIN_DIR);
    await page.click('#changefolder');
    await page.waitForFunction(() => [...document.getElementById('addsel').options].some((o) => o.textContent === 'Qvt Gain'), null, { timeout: 120000 });
    assert.match(await page.evaluate(() => document.getElementById('scanmsg').textContent), /^\d+ usable/);
    const value = await page.evaluate(() => [...document.getElementById('addsel').options].find((o) => o.textContent === 'Qvt Gain').value);
    await page.selectOption('#addsel', value);
    await page.click('#addbtn');
    await page.waitForFunction(() => [...document.querySelectorAll('#slots .slot .name')].some((n) => n.textContent === 'Qvt Gain'), null, { timeout: 60000 });
    // The rebuilt graph runs it.
    await page.waitForFunction(() => /\u00b5s avg/.test(document.querySelector('#slots .slot .perf').textContent), null, { timeout: 60000 });
    await waitPill(page, /^Running /);
    await page.close();
    assert.deepEqual(stand.errors || [], []);
  } finally {
    program.child.kill('SIGKILL');
    program.remove();
  }
});
