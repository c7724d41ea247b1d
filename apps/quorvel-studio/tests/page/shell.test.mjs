// The page's frame: navigation and jumps, the Home copy, the window buttons, drag regions and
// the zoom that follows the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const ready = (page) => page.waitForFunction(() => document.querySelector('.winctl') && document.querySelectorAll('#picker-cards .pick').length === 3);
const shown = (page) => page.evaluate(() => ({
  nav: [...document.querySelectorAll('#secnav button.on')].map((b) => b.dataset.sec),
  pages: [...document.querySelectorAll('#view-main > section.page.on')].map((p) => p.id),
}));

test('navigation shows one page, scrolls to the top, and a jump behaves the same', async () => {
  const { page } = await openPage(browser, dump, { storage: { 'quorvel.mixer': 'goxlr' }, answers: { device_photo: null } });
  await ready(page);
  await page.waitForFunction(() => document.getElementById('picker').hidden);
  assert.deepEqual(await shown(page), { nav: ['sec-home'], pages: ['sec-home'] });
  for (const sec of ['sec-mic', 'sec-filters', 'sec-update', 'sec-home']) {
    await page.click(`#secnav button[data-sec="${sec}"]`);
    assert.deepEqual(await shown(page), { nav: [sec], pages: [sec] });
  }
  // Home's jump buttons mark the navigation button too.
  await page.click('#sec-home [data-go="sec-filters"]');
  assert.deepEqual(await shown(page), { nav: ['sec-filters'], pages: ['sec-filters'] });
  await page.click('#secnav button[data-sec="sec-home"]');
  await page.click('#sec-home [data-go="sec-mic"]');
  assert.deepEqual(await shown(page), { nav: ['sec-mic'], pages: ['sec-mic'] });
  await page.close();
  // Opening the page that is already open scrolls the view to its top again (a narrow page
  // without zoom: the filters page then scrolls as a whole).
  const outside = await openPage(browser, dump, { inShell: false });
  await outside.page.setViewportSize({ width: 1000, height: 500 });
  await outside.page.evaluate(() => { document.getElementById('picker').hidden = true; });
  await outside.page.click('#secnav button[data-sec="sec-filters"]');
  await outside.page.evaluate(() => { document.getElementById('view-main').scrollTop = 300; });
  assert.ok(await outside.page.evaluate(() => document.getElementById('view-main').scrollTop) > 0);
  await outside.page.click('#secnav button[data-sec="sec-filters"]');
  assert.equal(await outside.page.evaluate(() => document.getElementById('view-main').scrollTop), 0);
  await outside.page.close();
  return;
  await page.close();
});

test('Home copies meters and switches every 60 ms, only while it shows', async () => {
  // The voice and console statuses never answer here, so that only the test writes the Mic
  // page's meters and the filtered-voice switch and line.
  const { page } = await openPage(browser, dump, { clock: true, storage: { 'quorvel.mixer': 'goxlr' },
    answers: { device_photo: null, status: () => new Promise(() => {}), goxlr_status: () => new Promise(() => {}) } });
  await page.clock.runFor(10);
  await ready(page);
  const setSources = (v) => page.evaluate((v) => {
    const $ = (id) => document.getElementById(id);
    $('gx-miclvl2').style.setProperty('--fill', v.w); $('fv-lvl').style.setProperty('--fill', v.w2);
    $('gx-micdb2').textContent = v.t; $('fv-db').textContent = v.t2; $('fv-state').textContent = v.s; $('plugins').textContent = v.n;
    $('fv-on').checked = v.c; $('hy-on').disabled = v.d;
  }, v);
  const home = () => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return [$('hm-in').style.getPropertyValue('--fill'), $('hm-out').style.getPropertyValue('--fill'), $('hm-indb').textContent, $('hm-outdb').textContent,
      $('hm-fvstate').textContent, $('hm-n').textContent, $('hm-fv').checked, $('hm-hy').disabled];
  });
  await setSources({ w: '40%', w2: '', t: '-20.0', t2: '-30.0', s: 'Filtered', n: '7', c: true, d: true });
  await page.clock.runFor(70);
  assert.deepEqual(await home(), ['40%', '0%', '-20.0', '-30.0', 'Filtered', '7', true, true]);
  // Another page shows: nothing is copied.
  await page.click('#secnav button[data-sec="sec-mic"]');
  await setSources({ w: '80%', w2: '10%', t: '-5.0', t2: '-6.0', s: '', n: '9', c: false, d: false });
  await page.clock.runFor(300);
  await page.evaluate(() => document.querySelector('#secnav button[data-sec="sec-home"]').classList.remove('on'));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('hm-indb').textContent, document.getElementById('hm-n').textContent]), ['-20.0', '7']);
  await page.click('#secnav button[data-sec="sec-home"]');
  await page.clock.runFor(70);
  assert.deepEqual(await home(), ['80%', '10%', '-5.0', '-6.0', '', '9', false, false]);
  // A change of a Home switch clicks the real switch.
  const clicks = await page.evaluate(() => {
    const seen = [];
    document.getElementById('fv-on').addEventListener('click', () => seen.push('fv-on'));
    document.getElementById('hy-on').addEventListener('click', () => seen.push('hy-on'));
    document.getElementById('hm-fv').click();
    document.getElementById('hm-hy').click();
    return seen;
  });
  assert.deepEqual(clicks, ['fv-on', 'hy-on']);
  await page.close();
});

test('zoom follows the window size, never below 1', async () => {
  const cases = [
    { size: [1320, 920], zoom: 1.03 },
    { size: [2560, 1440], zoom: 1.3 },
    { size: [1400, 2000], zoom: 1.09 }, // narrow but tall: by its width
    { size: [2600, 1000], zoom: 1.16 }, // wide but short: by its height
    // Smaller than the design size: drawn at its own size, the layout reflows.
    { size: [820, 540], zoom: 1 },
    { size: [1000, 1200], zoom: 1 },
    { size: [1900, 600], zoom: 1 },
  ];
  for (const c of cases) {
    const { page, stand } = await openPage(browser, dump, { size: { width: c.size[0], height: c.size[1] }, answers: { device_photo: null } });
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--wz') !== '');
    // One call, also for a factor of 1: a web view keeps its zoom across a reload of the page.
    const zooms = stand.called('shell:webview.set_zoom').map((x) => x.args.factor);
    assert.deepEqual(zooms, [c.zoom], c.size.join('x'));
    const wz = await page.evaluate(() => [document.documentElement.style.getPropertyValue('--wz'), innerWidth]);
    assert.equal(wz[0], String(c.zoom));
    // innerWidth × factor is the window's width.
    assert.ok(Math.abs(wz[1] * c.zoom - c.size[0]) < 1, `${wz[1]} × ${c.zoom} vs ${c.size[0]}`);
    await page.close();
  }
});

test('after a reload the zoom is fitted anew, though the web view kept the old factor', async () => {
  const { page, stand } = await openPage(browser, dump, { answers: { device_photo: null } });
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--wz') === '1.03');
  await page.reload();
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--wz') === '1.03');
  // Shrunk below the design size: drawn at 1, the whole window wide.
  await stand.resize(820, 540);
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--wz') === '1' && innerWidth === 820);
  assert.equal(stand.window.zoom, 1);
  await page.close();
});

test('a resize by less than the rounding step changes nothing; a refused zoom is tried again', async () => {
  const { page, stand } = await openPage(browser, dump, { answers: { device_photo: null } });
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--wz') === '1.03');
  await stand.resize(1322, 921);
  await page.waitForTimeout(150);
  assert.equal(stand.called('shell:webview.set_zoom').length, 1);
  // Refused twice, then accepted.
  let refusals = 2;
  const shell = stand.shell.bind(stand);
  stand.shell = async (op, args) => (op === 'webview.set_zoom' && refusals-- > 0 ? { err: 'busy' } : shell(op, args));
  await stand.resize(1600, 1000);
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--wz') === '1.16');
  assert.deepEqual(stand.called('shell:webview.set_zoom').map((x) => x.args.factor), [1.03, 1.16, 1.16, 1.16]);
  // The window buttons keep their size on screen.
  const box = await page.locator('header .wc-close').boundingBox();
  assert.ok(Math.abs(box.width * 1.16 - 40) < 1, String(box.width));
  await page.close();
});

test('drag regions: a press moves the window, a double click maximises, controls do neither', async () => {
  const { page, stand } = await openPage(browser, dump, { answers: { device_photo: null } });
  await ready(page);
  await page.click('#picker-cards .pick:not(.soon)');
  // Here the own clicks of the chip (it shows the picker) and of the language button (it reloads
  // the page in the other language) are kept out: only their press matters. The page must not
  // change under the cases that follow.
  await page.evaluate(() => document.addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest('#change-mixer, #lang-btn')) e.stopImmediatePropagation();
  }, true));
  const at = async (selector, where) => {
    const b = await page.locator(selector).first().boundingBox();
    return where === 'gap' ? { x: b.x + b.width - 4, y: b.y + b.height / 2 } : { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const cases = [
    { what: 'header', sel: 'header', where: 'gap', drag: true },
    { what: 'product name', sel: '#product', drag: true },
    { what: 'logo', sel: '#brand img', drag: true },
    { what: 'mixer chip', sel: '#change-mixer', drag: false },
    { what: 'language button', sel: '#lang-btn', drag: false },
    { what: 'RU Zudez switch', sel: 'header .hdr-focus', drag: false },
    { what: 'window button', sel: 'header .wc-min', drag: false, skipDouble: true },
  ];
  for (const c of cases) {
    const p = await at(c.sel, c.where);
    stand.calls.length = 0;
    await page.mouse.click(p.x, p.y);
    await page.waitForTimeout(60);
    const drags = stand.called('shell:window.start_dragging').length;
    assert.equal(drags, c.drag ? 1 : 0, c.what + ' press');
    if (c.skipDouble) continue;
    stand.calls.length = 0;
    await page.mouse.dblclick(p.x, p.y);
    await page.waitForTimeout(60);
    assert.equal(stand.called('shell:window.toggle_maximize').length, c.drag ? 1 : 0, c.what + ' double click');
  }
  // The picker's strip is a drag region with its own window buttons.
  await page.evaluate(() => { document.getElementById('picker').hidden = false; });
  const bar = await page.locator('.pickbar').boundingBox();
  stand.calls.length = 0;
  await page.mouse.click(bar.x + 40, bar.y + bar.height / 2);
  await page.waitForTimeout(60);
  assert.equal(stand.called('shell:window.start_dragging').length, 1);
  assert.equal(await page.locator('.pickbar .winctl button').count(), 3);
  await page.close();
});

test('window buttons call the shell and the maximise button follows the window', async () => {
  const { page, stand } = await openPage(browser, dump, { storage: { 'quorvel.mixer': 'goxlr' }, answers: { device_photo: null } });
  await page.waitForFunction(() => document.getElementById('picker').hidden && document.querySelector('header .winctl'));
  const order = await page.evaluate(() => [...document.querySelectorAll('header .winctl button')].map((b) => [b.className, b.title]));
  assert.deepEqual(order, [['wc-min', 'Minimize'], ['wc-max', 'Maximize'], ['wc-close', 'Close']]);
  stand.calls.length = 0;
  await page.click('header .wc-min');
  await page.click('header .wc-close');
  await page.click('header .wc-max');
  await page.waitForTimeout(60);
  assert.deepEqual(stand.calls.map((c) => c.cmd).filter((c) => c.startsWith('shell:window.') && c !== 'shell:window.is_maximized'),
    ['shell:window.minimize', 'shell:window.close', 'shell:window.toggle_maximize']);
  // A maximise shows as a resize; every window button then offers to restore.
  await stand.resize(1400, 1000);
  await page.waitForFunction(() => [...document.querySelectorAll('.wc-max')].every((b) => b.title === 'Restore'));
  assert.equal(await page.locator('.wc-max[title="Restore"]').count(), 2);
  assert.equal(await page.evaluate(() => document.querySelector('header .wc-max svg path') !== null), true);
  await page.close();
});
