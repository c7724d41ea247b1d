// Every page of the window in Chromium, in its main states, at nine window sizes, in English and
// Arabic: nothing overlaps, nothing is cut, text reads, the faders stand upright and the colour
// wheel is drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { report, walkPages, walkStandIn, walkStorage } from './layout-walk.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

test('every page in Chromium: English and Arabic, nine sizes, quiet and busy', async () => {
  const faults = [];
  for (const lang of ['en', 'ar']) {
    const { page, stand } = await openPage(browser, dump, { stand: walkStandIn(), storage: walkStorage(lang) });
    await page.waitForFunction(() => !!window.quorvel && document.getElementById('picker').hidden);
    const target = { name: 'chromium', page, stand, resize: (w, h) => stand.resize(w, h) };
    faults.push(...await walkPages(target, lang));
    assert.deepEqual(stand.errors || [], []);
    await page.close();
  }
  report(faults, 'chromium');
  assert.deepEqual(faults, []);
});
