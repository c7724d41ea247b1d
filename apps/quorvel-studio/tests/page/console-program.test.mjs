// The console page in Chromium with the real program behind it, driving the simulated console
// through the vendor-driver seam: connect and picture, a fader drag that moves the console's
// fader, a routing cell and the +48V confirmation through the real checks, a refused value with
// the console layer's own text, and an unplug and replug that keep the picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { until, withProgram } from './program.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

test('the console page against the real program and the simulated console', { timeout: 360000 }, async () => {
  await withProgram(async (program, stand) => {
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    const ev = (f, a) => page.evaluate(f, a);
    const text = (id) => ev((i) => document.getElementById(i).textContent, id);
    const state = async () => (await program.send({ call: 'goxlr_status', args: {} })).ok.state;
    await page.waitForFunction(() => document.getElementById('gx-state').textContent === 'Connected', null, { timeout: 30000 });
    assert.equal(await ev(() => document.querySelectorAll('#gx-channels .gx-strip').length), 4);
    assert.equal(await ev(() => document.querySelectorAll('#gx-knobs .ring').length), 4);
    assert.match(await text('sys-mixer'), /^GoXLR \u00b7 serial S220202153DI7 \u00b7 firmware /);
    await ev(() => { document.querySelector('#gx-channels .gx-strip').dataset.mark = '1'; });

    // Fader A to the top: the console's volume and its motorised fader follow.
    const track = await page.locator('#gx-channels .gx-strip .gx-track').first().boundingBox();
    await page.mouse.move(track.x + track.width / 2, track.y + track.height / 2);
    await page.mouse.down();
    await page.mouse.move(track.x + track.width / 2, track.y - 50, { steps: 5 });
    await page.mouse.up();
    const ch = (await state()).fader_channels[0];
    await until(async () => (await state()).volumes[ch] === 255, 'the volume of ' + ch);
    await until(async () => (await program.send({ control: 'console-faders' })).ok[0] === 255, 'the console\'s fader A');

    // A routing cell passes the real checks and shows in the next status.
    await page.click('#secnav button[data-sec="sec-routing"]');
    const before = (await state()).routing.Game || [];
    const on = !before.includes('LineOut');
    await page.click('#gx-matrix input[data-in="Game"][data-out="LineOut"]');
    await until(async () => ((await state()).routing.Game || []).includes('LineOut') === on, 'the route Game to Line Out');
    await page.waitForFunction((want) => document.querySelector('#gx-matrix input[data-in="Game"][data-out="LineOut"]').checked === want, on);
    assert.equal(await ev(() => document.getElementById('gx-error').hidden), true);

    // +48V: the page's confirmation and the program's own question, answered yes.
    await page.click('#secnav button[data-sec="sec-mic"]');
    await program.send({ control: 'dialog', yes: true });
    await page.selectOption('#gx-mictype', 'Condenser');
    await page.click('#gx-phantom-ok');
    await until(async () => (await state()).mic_type === 'Condenser', 'the condenser input');
    await page.waitForFunction(() => document.getElementById('gx-mictype').value === 'Condenser');
    assert.equal(await ev(() => document.getElementById('gx-error').hidden), true);

    // A gain beyond the console's range (the slider stretched): refused with the console's text.
    await ev(() => {
      const g = document.getElementById('gx-gain');
      g.max = '100';
      g.value = '90';
      g.dispatchEvent(new Event('input'));
    });
    await page.waitForFunction(() => !document.getElementById('gx-error').hidden, null, { timeout: 10000 });
    assert.equal(await text('gx-error'), 'invalid value: analog gain 90 dB outside hardware range 0..=72 dB');
    await page.waitForFunction(() => /Refused: invalid value: analog gain 90 dB/.test(document.getElementById('gx-log').textContent));

    // Unplugged and back: the same picture.
    assert.equal((await program.send({ control: 'console', plugged: false })).ok, null);
    await page.waitForFunction(() => document.getElementById('gx-state').textContent === 'Searching\u2026', null, { timeout: 30000 });
    assert.equal(await ev(() => document.getElementById('gx-device').classList.contains('off')), true);
    assert.equal((await program.send({ control: 'console', plugged: true })).ok, null);
    await page.waitForFunction(() => document.getElementById('gx-state').textContent === 'Connected', null, { timeout: 30000 });
    assert.equal(await ev(() => document.querySelector('#gx-channels .gx-strip').dataset.mark), '1', 'not rebuilt');
    assert.deepEqual(stand.errors || [], []);
    await page.close();
  });
});
