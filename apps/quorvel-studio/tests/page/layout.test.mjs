// The page before any script runs (its inventory) and the style sheet's layout rules, with
// screenshots for review.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage, shotPath } from './harness.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const IDS = ['picker', 'picker-cards', 'brand', 'product', 'change-mixer', 'mixer-name', 'gx-dot', 'lang-btn', 'stats', 'state', 'cpu', 'latency',
  'glitches', 'shell', 'secnav', 'view-main', 'plugins', 'version', 'news', 'news-text', 'news-close', 'gx-error', 'gx-device', 'gx-state',
  'gx-channels', 'gx-knobs', 'gx-pads', 'gx-clear', 'gx-cough', 'gx-overlay', 'gx-appsmenu', 'gx-mixmenu', 'sup-dot', 'upd-dot',
  'hm-in', 'hm-indb', 'hm-out', 'hm-outdb', 'hm-fv', 'hm-hy', 'hm-fvstate', 'hm-n',
  'fv-on', 'fv-state', 'fv-reroute', 'gx-miclvl2', 'gx-micdb2', 'fv-lvl', 'fv-db', 'gain', 'gainval', 'gx-mictype', 'gx-phantom', 'gx-phantom-ok',
  'gx-phantom-no', 'gx-gain', 'gx-gainval', 'error', 'hint', 'sig', 'sig-path', 'sig-state', 'input', 'output', 'igain', 'igainval', 'mute', 'startstop',
  'hy-on', 'hy-dev', 'hy-lvl', 'hy-val', 'hy-note', 'hy-fader', 'hy-raise',
  'addsel', 'addbtn', 'bkoffer', 'bkoffertext', 'bkofferyes', 'bkofferno', 'slots', 'folder', 'openfolder', 'changefolder', 'v3count', 'folder2',
  'openfolder2', 'changefolder2', 'v2count', 'scan', 'scanmsg', 'bkdir', 'bknow', 'bkwhere', 'bkrestore', 'bkmsg', 'pf-undo', 'pf-fetch',
  'pf-reload', 'pf-find', 'pf-q', 'pf-cats', 'pf-list', 'pf-msg', 'gx-volumes', 'gx-faders', 'gx-coughmode', 'gx-monitor', 'gx-monlvl', 'gx-monval',
  'autostart', 'gx-cfgmsg', 'fx-gender', 'fx-on', 'megaphone', 'robot', 'hardtune', 'fx-knobs', 'fx-state', 'gx-routenote', 'gx-matrix',
  'sm-banks', 'sm-stop', 'sm-pads', 'sm-output', 'sm-vol', 'sm-volval', 'sm-folder', 'sm-openfolder', 'sm-msg', 'sm-error',
  'gx-lights', 'gx-wheel', 'gx-wheelv', 'gx-wheelsw', 'gx-wheelhex', 'gx-wheelpart', 'gx-lightfollow', 'gx-lightpreset', 'gx-lightapply',
  'gx-lightstate', 'gx-fadermeter', 'gx-lightsoff', 'gx-lightstry', 'gx-live', 'gx-log', 'sys-version', 'sys-mixer', 'sys-data', 'sb-pass', 'sb-save',
  'sb-open', 'sb-msg', 'open-licenses', 'sup', 'sup-reload', 'sup-list', 'sup-form', 'sup-text', 'sup-go', 'sup-msg', 'pub-pair', 'pub-code',
  'pub-pair-go', 'pub-form', 'pub-name', 'pub-desc', 'pub-go', 'pub-forget', 'pub-msg', 'upd-version', 'upd-box', 'upd-title', 'upd-date',
  'upd-newnotes', 'upd-prog', 'upd-bar', 'upd-install', 'upd-check', 'upd-msg'];
const HIDDEN = ['fv-reroute', 'gx-phantom', 'error', 'hint', 'sig-path', 'hy-fader', 'hy-raise', 'bkoffer', 'pf-undo', 'pf-fetch', 'pf-reload',
  'pf-find', 'news', 'gx-error', 'sup', 'pub-form', 'upd-newnotes', 'upd-prog', 'upd-install', 'sup-dot', 'upd-dot', 'gx-routenote',
  'sm-error', 'gx-cfgmsg', 'gx-appsmenu', 'gx-mixmenu'];
const DOTS = ['mixer-name', 'plugins', 'hm-indb', 'hm-outdb', 'hm-n', 'gx-gainval', 'gx-monval', 'folder', 'folder2', 'sm-folder',
  'sys-version', 'sys-mixer', 'sys-data', 'upd-version'];
const SLIDERS = { gain: [-20, 18, 0.5, 0], igain: [-20, 30, 0.5, 0], 'hy-lvl': [-30, 6, 1, 0], 'gx-gain': [0, 72, 1, 36],
  'gx-monlvl': [0, 255, 1, 128], 'sm-vol': [-40, 12, 0.5, 0], 'gx-wheelv': [0, 100, 1, 100] };

test('inventory with scripts blocked: every control, placeholder, hidden element and start value', async () => {
  const { page } = await openPage(browser, dump, { inShell: false, blockScripts: true });
  const seen = await page.evaluate(([ids, hidden, dots, sliders]) => {
    const $ = (id) => document.getElementById(id);
    const range = (el) => [Number(el.min), Number(el.max), el.step === '' ? 1 : Number(el.step), Number(el.value)];
    return {
      missing: ids.filter((id) => !$(id)),
      duplicates: [...document.querySelectorAll('[id]')].map((e) => e.id).filter((id, i, all) => all.indexOf(id) !== i),
      shown: hidden.filter((id) => $(id).getClientRects().length > 0 && getComputedStyle($(id)).display !== 'none'),
      notHidden: hidden.filter((id) => !$(id).hidden),
      dots: dots.filter((id) => $(id).textContent !== '·'),
      sliders: Object.fromEntries(Object.keys(sliders).map((id) => [id, range($(id))])),
      amount: range(document.querySelector('#sec-filters .ai-focus-amt')),
      amountText: document.querySelector('#sec-filters .ai-focus-amtval').textContent,
      values: ['gainval', 'igainval', 'hy-val', 'sm-volval', 'startstop', 'sig-state', 'bkdir', 'upd-title'].map((id) => $(id).textContent),
      nav: [...document.querySelectorAll('#secnav button')].map((b) => [b.dataset.sec, b.textContent.trim(), b.classList.contains('on'),
        b.querySelector('svg').getAttribute('aria-hidden')]),
      groups: [...document.querySelectorAll('#secnav h4')].map((h) => h.textContent),
      pages: [...document.querySelectorAll('#view-main > section.page')].map((p) => p.id + (p.classList.contains('cols') ? ' cols' : '') + (p.classList.contains('on') ? ' on' : '')),
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      inHead: [...document.head.querySelectorAll('script, link:not([rel=preload])')].map((e) => e.getAttribute('src') || e.getAttribute('href')),
      preloads: [...document.head.querySelectorAll('link[rel=preload]')].map((e) => [e.getAttribute('href'), e.getAttribute('as')]),
      options: ['gx-mictype', 'gx-coughmode', 'fx-gender'].map((id) => [...$(id).options].map((o) => o.value + '=' + o.textContent)),
      presets: [...$('gx-lightpreset').options].map((o) => o.value).join(','),
      picker: getComputedStyle($('picker')).display,
      lang: [document.documentElement.lang, document.title, $('lang-btn').title, $('change-mixer').title],
      limits: [$('sb-pass').maxLength, $('sup-text').maxLength, $('sup-text').rows, $('pub-code').maxLength, $('pub-name').maxLength, $('pub-desc').maxLength, $('gx-wheelhex').maxLength],
      wheel: [$('gx-wheel').width, $('gx-wheel').height],
      asio: (() => { const i = document.querySelector('.asio img'); return [i.getAttribute('src'), i.width, i.height, i.alt]; })(),
    };
  }, [IDS, HIDDEN, DOTS, SLIDERS]);
  assert.deepEqual(seen.missing, []);
  assert.deepEqual(seen.duplicates, []);
  assert.deepEqual(seen.shown, []);
  assert.deepEqual(seen.notHidden, []);
  assert.deepEqual(seen.dots, []);
  assert.deepEqual(seen.sliders, SLIDERS);
  assert.deepEqual(seen.amount, [0, 100, 1, 100]);
  assert.equal(seen.amountText, '100%');
  assert.deepEqual(seen.values, ['0.0 dB', '0.0 dB', '0 dB', '0.0 dB', 'Isolation off', 'Not connected', 'Not backed up yet', 'Checking for updates…']);
  assert.deepEqual(seen.nav.map((n) => n[0]), ['sec-home', 'sec-mic', 'sec-filters', 'sec-effects', 'sec-sampler', 'sec-mixer', 'sec-routing',
    'sec-configure', 'sec-lighting', 'sec-vesko', 'sec-system', 'sec-update']);
  assert.deepEqual(seen.nav.map((n) => n[1]), ['Home', 'Mic', 'Filters', 'Effects', 'Sampler', 'Volumes', 'Routing', 'Configure', 'Lighting',
    'VESKO', 'System', 'Update']);
  assert.deepEqual(seen.nav.map((n) => n[2]), [true, ...Array(11).fill(false)]);
  assert.ok(seen.nav.every((n) => n[3] === 'true'));
  assert.deepEqual(seen.groups, ['Voice', 'Mixer', 'App']);
  assert.deepEqual(seen.pages, ['sec-home on', 'sec-mic', 'sec-filters cols', 'sec-mixer cols', 'sec-configure cols', 'sec-effects cols',
    'sec-routing', 'sec-sampler', 'sec-lighting', 'sec-system cols', 'sec-vesko cols', 'sec-update cols']);
  assert.deepEqual(seen.scripts, ['i18n.js', 'devices.js', 'app.js', 'goxlr.js', 'sampler.js', 'cloud.js', 'lockbox.js', 'home.js', 'window.js']);
  assert.deepEqual(seen.inHead, ['style.css', 'i18n.js']);
  // The faces the first paint needs come with the style sheet; every one is a face the style sheet declares.
  const faces = dump.file('style.css').toString().match(/fonts\/[\w-]+\.woff2/g);
  assert.deepEqual(seen.preloads, ['quorvelsans-Regular', 'quorvelsans-Bold', 'quorveldisplay-Bold', 'quorvelsansarabic-Regular']
    .map((f) => ['fonts/' + f + '.woff2', 'font']));
  assert.ok(seen.preloads.every(([f]) => faces.includes(f)));
  assert.deepEqual(seen.options, [
    ['Dynamic=Dynamic (XLR)', 'Condenser=Condenser (XLR, +48V)', 'Jack=Jack (3.5 mm)'],
    ['PushToMute=Hold to mute', 'Toggle=Press to mute / unmute', 'PushToTalk=Hold to talk (muted otherwise)'],
    ['12=Narrow', '25=Medium', '50=Wide']]);
  assert.equal(seen.presets, 'quorvel,sunset,forest,mono,gold,ice,ruby,neon,ocean,rose,amethyst,lava,aurora,midnight');
  assert.equal(seen.picker, 'flex');
  assert.deepEqual(seen.lang, ['en', 'VESKO DUO', 'Language / اللغة', 'Choose another mixer']);
  assert.deepEqual(seen.limits, [200, 2000, 3, 14, 60, 400, 7]);
  assert.deepEqual(seen.wheel, [240, 240]);
  assert.deepEqual(seen.asio, ['asio.png', 126, 80, 'ASIO Compatible']);
  await page.close();
});

// The layout without zoom, at a given width and height, on a given page; one tab serves a
// whole table of cases.
async function layoutTab() {
  const { page } = await openPage(browser, dump, { inShell: false });
  await page.evaluate(() => {
    document.getElementById('picker').hidden = true;
    document.getElementById('mute').checked = true;
  });
  return page;
}

async function styles(page, width, height, sec, probe, dir, arg) {
  await page.setViewportSize({ width, height });
  await page.evaluate(([sec, dir]) => {
    document.documentElement.dir = dir ? 'rtl' : 'ltr';
    document.documentElement.lang = dir ? 'ar' : 'en';
    document.querySelector(`#secnav button[data-sec="${sec}"]`).click();
  }, [sec, dir]);
  await page.waitForTimeout(dir ? 200 : 0);
  return page.evaluate(probe, arg);
}

const cols = (id) => {
  const s = getComputedStyle(document.getElementById(id));
  return { cols: s.gridTemplateColumns.split(' ').length, cardOverflow: getComputedStyle(document.querySelector('#' + id + ' > .card')).overflowY };
};

test('width rules: one column up to 1099 px, two from 1100, one up to 1000 everywhere', async () => {
  const cases = [
    [1000, 800, 'sec-filters', { cols: 1, cardOverflow: 'visible' }],
    [1099, 800, 'sec-filters', { cols: 1, cardOverflow: 'visible' }],
    [1100, 800, 'sec-filters', { cols: 2, cardOverflow: 'auto' }],
    [1099, 800, 'sec-mixer', { cols: 1, cardOverflow: 'auto' }],
    [1100, 800, 'sec-system', { cols: 2, cardOverflow: 'auto' }],
    [1800, 1000, 'sec-configure', { cols: 1, cardOverflow: 'visible' }],
    [2000, 1000, 'sec-configure', { cols: 1, cardOverflow: 'visible' }],
    [2001, 1000, 'sec-configure', { cols: 2, cardOverflow: 'auto' }],
  ];
  const page = await layoutTab();
  for (const [w, h, sec, want] of cases) {
    assert.deepEqual(await styles(page, w, h, sec, cols, false, sec), want, `${sec} at ${w}`);
  }
  await page.close();
});

test('the console picture: on Home and Lighting, beside some pages from 1700 px, larger on big screens', async () => {
  const probe = () => {
    const card = getComputedStyle(document.getElementById('device-card'));
    const main = getComputedStyle(document.getElementById('view-main'));
    return { card: card.display !== 'none', grid: main.display === 'grid' ? main.gridTemplateColumns.split(' ')[0] : null,
      zoom: getComputedStyle(document.getElementById('gx-device')).zoom };
  };
  const cases = [
    [1320, 900, 'sec-home', { card: true, grid: null, zoom: '1' }],
    [1320, 900, 'sec-lighting', { card: true, grid: null, zoom: '0.72' }],
    [1320, 900, 'sec-mixer', { card: false, grid: null, zoom: '1' }],
    [1700, 1000, 'sec-mixer', { card: true, grid: '800px', zoom: '1' }],
    [1700, 1000, 'sec-lighting', { card: true, grid: '800px', zoom: '1' }],
    [1700, 1000, 'sec-filters', { card: false, grid: null, zoom: '1' }],
    [1700, 1000, 'sec-mic', { card: false, grid: null, zoom: '1' }],
    [1899, 1050, 'sec-home', { card: true, grid: null, zoom: '1' }],
    [1900, 1050, 'sec-home', { card: true, grid: null, zoom: '1.3' }],
    [1900, 1049, 'sec-home', { card: true, grid: null, zoom: '1' }],
  ];
  const page = await layoutTab();
  for (const [w, h, sec, want] of cases) {
    assert.deepEqual(await styles(page, w, h, sec, probe), want, `${sec} at ${w}x${h}`);
  }
  await page.close();
});

test('right to left: mirrored shell, window buttons and console picture stay left to right', async () => {
  const probe = () => {
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const cb = document.getElementById('mute');
    return {
      sideRight: box('#secnav').left > box('#view-main').left,
      border: getComputedStyle(document.getElementById('secnav')).borderLeftWidth,
      device: getComputedStyle(document.getElementById('gx-device')).direction,
      knob: getComputedStyle(cb, '::after').transform,
      product: getComputedStyle(document.getElementById('product')).letterSpacing,
      gxLabel: getComputedStyle(document.querySelector('.gx-label')).letterSpacing,
      title: getComputedStyle(document.querySelector('#sec-mic .card h2')).fontSize,
      pill: getComputedStyle(document.getElementById('gx-state')).unicodeBidi,
      value: [getComputedStyle(document.getElementById('gainval')).direction, getComputedStyle(document.getElementById('gainval')).unicodeBidi],
    };
  };
  const page = await layoutTab();
  const r = await styles(page, 1400, 900, 'sec-mic', probe, 'rtl');
  assert.deepEqual(r, { sideRight: true, border: '1px', device: 'ltr', knob: 'matrix(1, 0, 0, 1, -16, 0)', product: 'normal', gxLabel: '2.4px',
    title: '14px', pill: 'plaintext', value: ['ltr', 'isolate'] });
  await page.close();
});

test('screenshots for review; in Arabic the window buttons stay at the top right in their order', async () => {
  for (const rtl of [false, true]) {
    const { page } = await openPage(browser, dump, { answers: { device_photo: null } });
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--wz') !== '');
    if (rtl) await page.evaluate(() => { document.documentElement.dir = 'rtl'; document.documentElement.lang = 'ar'; });
    await page.waitForTimeout(100);
    await page.screenshot({ path: shotPath(rtl ? 'picker-rtl' : 'picker-ltr') });
    const bar = await page.evaluate(() => [...document.querySelectorAll('.pickbar .winctl button')].map((b) => Math.round(b.getBoundingClientRect().left)).concat(innerWidth));
    assert.ok(bar[0] < bar[1] && bar[1] < bar[2] && bar[2] > bar[3] - 120, String(bar));
    await page.evaluate(() => { document.getElementById('picker').hidden = true; });
    const hdr = await page.evaluate(() => [...document.querySelectorAll('header .winctl button')].map((b) => [b.className, Math.round(b.getBoundingClientRect().left)]));
    assert.deepEqual(hdr.map((b) => b[0]), ['wc-min', 'wc-max', 'wc-close']);
    assert.ok(hdr[0][1] < hdr[1][1] && hdr[1][1] < hdr[2][1], String(hdr));
    assert.ok(hdr[2][1] > (await page.evaluate(() => innerWidth)) - 60, 'close button at the right edge');
    for (const sec of ['sec-home', 'sec-mic', 'sec-filters', 'sec-system', 'sec-update']) {
      await page.click(`#secnav button[data-sec="${sec}"]`);
      await page.screenshot({ path: shotPath(`${sec}-${rtl ? 'rtl' : 'ltr'}`) });
    }
    await page.close();
  }
});
