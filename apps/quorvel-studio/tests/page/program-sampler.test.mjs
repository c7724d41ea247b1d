// The Sampler page with the real program on its simulated devices: a generated WAV put on a pad
// through the scripted open dialog plays, and "Stop all" stops it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { dumpPage, launch, openPage } from './harness.mjs';
import { withProgram } from './program.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

// Ten seconds of a 440 Hz tone, 48 kHz, 16-bit stereo.
function toneWav(path, seconds = 10) {
  const rate = 48000;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

test('a sound chosen through the dialog plays on its pad and Stop all stops it', { timeout: 360000 }, async () => {
  await withProgram(async (program, stand) => {
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    const wav = join(program.home, 'tone.wav');
    toneWav(wav);
    await page.click('#secnav [data-sec="sec-sampler"]');
    await page.waitForFunction(() => document.querySelectorAll('#sm-pads .sm-pad').length === 4, null, { timeout: 30000 });
    stand.dialogs.push(wav);
    await page.click('#sm-pads .sm-pad:nth-child(1) .pick');
    await page.waitForFunction(() => document.querySelector('#sm-pads .sm-pad .nm b').textContent !== 'Empty', null, { timeout: 60000 });
    assert.match(await page.evaluate(() => document.querySelector('#sm-pads .sm-pad .nm small').textContent), /^Top left · 10\.0 s$/);
    assert.deepEqual(stand.called('sampler_assign').map((c) => c.args), [{ bank: 0, pad: 0, path: wav }]);

    await page.click('#sm-pads .sm-pad:nth-child(1) .play');
    await page.waitForFunction(() => {
      const r = document.querySelector('#sm-pads .sm-pad');
      return r.classList.contains('playing') && r.querySelector('.play').textContent === '\u25a0';
    }, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.getElementById('sm-error').hidden), true,
      await page.evaluate(() => document.getElementById('sm-error').textContent));
    await page.click('#sm-stop');
    await page.waitForFunction(() => {
      const r = document.querySelector('#sm-pads .sm-pad');
      return !r.classList.contains('playing') && r.querySelector('.play').textContent === '\u25b6';
    }, null, { timeout: 30000 });
    await page.close();
    assert.deepEqual(stand.errors || [], []);
  });
});
