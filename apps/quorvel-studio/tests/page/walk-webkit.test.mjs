// Every page of the real Linux window (GTK + WebKitGTK under an X server of the test's own), in
// its main states, at nine window sizes, in English and Arabic: nothing overlaps, nothing is cut,
// text reads, the faders stand upright and the colour wheel is drawn, also after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openWindow } from './webview.mjs';
import { report, walkPages, walkStandIn, walkStorage } from './layout-walk.mjs';

test('every page in the Linux window: English and Arabic, nine sizes, quiet and busy', async () => {
  const stand = walkStandIn();
  const win = await openWindow(stand);
  try {
    const { page } = win;
    const faults = [];
    for (const lang of ['en', 'ar']) {
      // The language and the chosen mixer come from the page's storage, read at load.
      await page.evaluate((entries) => { for (const [k, v] of entries) localStorage.setItem(k, v); }, Object.entries(walkStorage(lang)));
      await page.reload();
      await page.waitForFunction(() => document.getElementById('picker').hidden && document.documentElement.lang === 'ar' === (localStorage.getItem('quorvel.lang') === 'ar'));
      const target = { name: 'webkit', page, stand, resize: (w, h) => page.setWindowSize(w, h) };
      faults.push(...await walkPages(target, lang));
    }
    report(faults, 'webkit');
    assert.deepEqual(faults, []);
  } finally {
    await win.close();
  }
});
