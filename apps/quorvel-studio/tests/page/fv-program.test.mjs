// Filtered voice against the real program with the simulated console and devices: switching on
// moves the voice path to the Sample endpoints and the routes to the console; live audio takes
// the raw mic off Chat Mic and Stream Mix; without the Sample endpoint the raw mic comes back;
// switching off restores the routes and the devices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { until, withProgram } from './program.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const SAMPLE = 'Sample (TC-HELICON GoXLR)';
test('filtered voice on the real program and the simulated console', { timeout: 480000 }, async () => {
  await withProgram(async (program, stand) => {
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    const ev = (f, a) => page.evaluate(f, a);
    const gx = async () => (await program.send({ call: 'goxlr_status', args: {} })).ok.state;
    const voice = async () => (await program.send({ call: 'status', args: {} })).ok;
    const on = (st, i, o) => (st.routing[i] || []).includes(o);
    await page.waitForFunction(() => document.getElementById('gx-state').textContent === 'Connected', null, { timeout: 30000 });
    await page.waitForFunction(() => window.quorvel.current().running === true, null, { timeout: 30000 });
    const first = await voice();
    const before = await gx();

    await ev(() => document.getElementById('fv-on').click());
    await until(async () => {
      const s = await voice();
      return s.running && s.input === SAMPLE && s.output === SAMPLE;
    }, 'the voice path on the Sample endpoints');
    await until(async () => {
      const st = await gx();
      return on(st, 'Mic', 'Sampler') && on(st, 'Samples', 'ChatMic') && on(st, 'Samples', 'BroadcastMix') &&
        !on(st, 'Samples', 'Headphones');
    }, 'the filtered-voice routes on the console');
    await until(async () => {
      const st = await gx();
      return !on(st, 'Mic', 'ChatMic') && !on(st, 'Mic', 'BroadcastMix');
    }, 'the raw mic off Chat Mic and Stream Mix once the audio is live');
    await page.waitForFunction(() => document.getElementById('sig-state').textContent === 'Connected: Chat Mic gets your filtered voice');

    // Without the Sample endpoint the audio is not live: the raw mic comes back after 1.5 s.
    assert.equal((await program.send({ control: 'unplug', endpoint: SAMPLE })).ok, null);
    const gone = Date.now();
    await until(async () => {
      const st = await gx();
      return on(st, 'Mic', 'ChatMic') && on(st, 'Mic', 'BroadcastMix');
    }, 'the raw mic back');
    assert.ok(Date.now() - gone >= 1500, 'not before 1.5 s without live audio');

    await ev(() => document.getElementById('fv-on').click());
    await until(async () => {
      const st = await gx();
      return ['Mic', 'Samples'].every((i) => ['Headphones', 'BroadcastMix', 'ChatMic', 'Sampler']
        .every((o) => on(st, i, o) === on(before, i, o)));
    }, 'the routes as they were');
    await until(async () => {
      const s = await voice();
      return s.running && s.input === first.input && s.output === first.output;
    }, 'the first devices again').catch(async (e) => {
      const s = await voice();
      throw new Error(e.message + ': ' + JSON.stringify([s.input, s.output, s.running, s.error, first.input, first.output,
        await ev(() => [localStorage.getItem('quorvel.run'), localStorage.getItem('quorvel.settings')])]));
    });
    // The page drops its record once its own start on the first devices has answered, which can
    // come after the program already reports them.
    await page.waitForFunction(() => localStorage.getItem('quorvel.fv') === null, null, { timeout: 30000 });
    assert.deepEqual(stand.errors || [], []);
    await page.close();
  });
});
