// The page as a person reaches it: every control of the page has an accessible name, keyboard
// focus shows on the drawn switches, text stands out from what lies under it by 4.5 : 1 (3 : 1 when
// large), native controls are drawn dark, the backup row's font, the Signal card's grid, the colour
// wheel drawn again when its page shows, and the rescan message that belongs to the list shown.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage, StandIn } from './harness.mjs';
import { ConsoleStandIn } from './console.mjs';
import { filtersAnswer } from './records.mjs';
import { PAGES } from './layout-walk.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
afterEach(async () => { for (const p of browser.context.pages()) await p.close(); });

// The page with a connected console, past its start-up.
async function openBusy(opts = {}) {
  const gx = new ConsoleStandIn();
  const r = await openPage(browser, dump, { ...opts, stand: gx.attach(new StandIn()),
    storage: { 'quorvel.mixer': 'goxlr', ...(opts.storage || {}) } });
  // Connected, and its parts done fading in from the look of a console that is away.
  await r.page.waitForFunction(() => {
    const dev = document.getElementById('gx-device');
    return !dev.classList.contains('off') && !dev.getAnimations({ subtree: true }).some((a) => a.transitionProperty === 'opacity');
  });
  return { ...r, gx };
}

const show = (page, sec) => page.evaluate((s) => document.querySelector(`#secnav button[data-sec="${s}"]`).click(), sec);

test('the controls named in the table have accessible names, in English and Arabic', async () => {
  const NAMES = [
    ['combobox', 'gx-mictype', 'Type', 'النوع'],
    ['slider', 'gx-gain', 'Gain', 'الكسب'],
    ['combobox', 'addsel', 'Choose a filter', 'اختر فلتر'],
    ['combobox', 'gx-coughmode', 'When pressed', 'عند الضغط'],
    ['slider', 'gx-monlvl', 'Level', 'المستوى'],
    ['textbox', 'gx-wheelhex', 'Colour code', 'رمز اللون'],
    ['combobox', 'gx-lightpreset', 'Palette', 'لوحة الألوان'],
  ];
  for (const lang of ['en', 'ar']) {
    const { page } = await openBusy({ storage: { 'quorvel.lang': lang } });
    for (const [role, id, en, ar] of NAMES) {
      const sec = await page.evaluate((i) => document.getElementById(i).closest('section.page').id, id);
      await show(page, sec);
      const found = page.getByRole(role, { name: lang === 'ar' ? ar : en, exact: true });
      assert.equal(await found.getAttribute('id'), id, `${lang}: the ${role} named ${lang === 'ar' ? ar : en}`);
    }
    await page.close();
  }
});

test('every control on every page has an accessible name', async () => {
  const { page } = await openBusy();
  const nameless = [];
  for (const sec of PAGES) {
    await show(page, sec);
    // The sources of a control's name, in the order the accessible-name rules take them.
    nameless.push(...await page.evaluate((s) => {
      const text = (e) => (e ? e.textContent.trim() : '');
      const out = [];
      for (const e of document.querySelectorAll('button, select, input, textarea')) {
        if (!e.checkVisibility() && !(e.closest('label') && e.closest('label').checkVisibility())) continue;
        if (e.type === 'hidden') continue;
        const by = (e.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean).map((id) => text(document.getElementById(id))).join(' ');
        const name = (e.getAttribute('aria-label') || '').trim() || by || [...(e.labels || [])].map(text).join(' ') ||
          (e.tagName === 'BUTTON' ? text(e) : '') || (e.title || '').trim() || (e.placeholder || '').trim();
        if (!name) out.push(s + ': ' + e.outerHTML.slice(0, 90));
      }
      return out;
    }, sec));
  }
  assert.deepEqual([...new Set(nameless)], []);
});

test('keyboard focus shows on the drawn switches as it does on every control', async () => {
  const { page } = await openBusy();
  await show(page, 'sec-effects');
  // Reaching the switch with the keyboard: the control before it, then Tab.
  await page.focus('#fx-gender');
  await page.keyboard.press('Tab');
  const seen = await page.evaluate(() => {
    const box = document.getElementById('fx-on');
    const s = getComputedStyle(box.nextElementSibling);
    return { focused: document.activeElement === box, visible: box.matches(':focus-visible'), outline: [s.outlineStyle, s.outlineWidth, s.outlineColor] };
  });
  assert.deepEqual(seen, { focused: true, visible: true, outline: ['solid', '2px', 'rgb(53, 200, 240)'] });
});

// The contrast of one text against what is drawn under it, from the computed styles: the colours
// of the element's backgrounds (every colour of a gradient counts) blended from the first opaque
// one up, the text's colour faded by the opacities above it. Answers the worst case.
function contrastOf(e) {
  const rgba = (t) => {
    const m = /rgba?\(([^)]+)\)/.exec(t);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1 });
  const layers = [];
  let opacity = 1;
  for (let x = e; x; x = x.parentElement) {
    const s = getComputedStyle(x);
    opacity *= Number(s.opacity);
    const img = s.backgroundImage;
    const stops = img && img !== 'none' && !/url\(/.test(img) ? [...img.matchAll(/rgba?\([^)]+\)/g)].map((m) => rgba(m[0])) : [];
    const c = rgba(s.backgroundColor);
    if (stops.length) layers.push(stops);
    if (c && c.a > 0) layers.push([c]);
    if ((c && c.a === 1) || stops.some((st) => st.a === 1)) break;
  }
  let under = [{ r: 10, g: 12, b: 16, a: 1 }];
  for (const layer of layers.reverse()) under = under.flatMap((u) => layer.map((l) => over(l, u))).slice(0, 64);
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const text = rgba(getComputedStyle(e).color);
  text.a *= opacity;
  return Math.min(...under.map((u) => {
    const t = lum(over(text, u));
    const b = lum(u);
    return (Math.max(t, b) + 0.05) / (Math.min(t, b) + 0.05);
  }));
}

test('text contrast on every page: 4.5 : 1, or 3 : 1 for large text', async () => {
  const { page } = await openBusy();
  const low = [];
  for (const sec of PAGES) {
    await show(page, sec);
    const found = await page.evaluate(([probe]) => {
      const contrast = new Function('return ' + probe)();
      const out = [];
      for (const e of document.querySelectorAll('body *')) {
        if (!e.checkVisibility || !e.checkVisibility({ opacityProperty: false, visibilityProperty: true })) continue;
        if (![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
        // Controls that cannot be used are exempt.
        if (e.closest(':disabled, [aria-disabled="true"], .gxdev.off')) continue;
        const s = getComputedStyle(e);
        const px = parseFloat(s.fontSize);
        const large = px >= 24 || (px >= 18.66 && Number(s.fontWeight) >= 700);
        const ratio = Math.round(contrast(e) * 100) / 100;
        out.push({ ratio, need: large ? 3 : 4.5, what: (e.id ? '#' + e.id : e.className || e.tagName) + ' "' + e.textContent.trim().slice(0, 30) + '"' });
      }
      return out;
    }, [contrastOf.toString()]);
    for (const f of found) if (f.ratio < f.need) low.push(`${sec}: ${f.what} ${f.ratio}`);
  }
  assert.deepEqual([...new Set(low)], []);
});

test('the keyboard reaches a page\'s own controls before the console picture\'s keys', async () => {
  const { page } = await openBusy();
  for (const sec of ['sec-home', 'sec-lighting']) {
    await show(page, sec);
    // Tab order of the window: every control that takes the focus, in document order (the page
    // sets no positive tab index).
    const seen = await page.evaluate(() => {
      const stops = [...document.querySelectorAll('button, select, input, a[href], [tabindex]')]
        .filter((e) => e.tabIndex >= 0 && !e.disabled && e.checkVisibility && e.checkVisibility());
      const first = (q) => stops.findIndex((e) => e.closest(q));
      return { page: first('.page.on'), picture: first('#gx-device'), positive: stops.some((e) => e.tabIndex > 0) };
    });
    assert.ok(seen.page >= 0 && seen.picture >= 0 && !seen.positive, JSON.stringify(seen));
    assert.ok(seen.page < seen.picture, `${sec}: the page's first control is stop ${seen.page}, the picture's ${seen.picture}`);
  }
});

test('native controls are drawn dark: the page declares its colour scheme', async () => {
  const { page } = await openPage(browser, dump, { inShell: false, blockScripts: true });
  const seen = await page.evaluate(() => [document.querySelector('meta[name="color-scheme"]')?.content,
    getComputedStyle(document.getElementById('addsel')).colorScheme]);
  assert.deepEqual(seen, ['dark', 'dark']);
});

test('markup classes: the Signal card is one grid of input, arrow and output; the repair button is small', async () => {
  const { page } = await openPage(browser, dump, { inShell: false, blockScripts: true });
  await page.evaluate(() => { document.getElementById('picker').hidden = true; });
  await show(page, 'sec-mic');
  const seen = await page.evaluate(() => {
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const sig = box('#sig');
    const [i, a, o] = [box('#sig > label:has(#input)'), box('#sig > .arrow'), box('#sig > label:has(#output)')];
    return { sig: document.getElementById('sig').className, reroute: document.getElementById('fv-reroute').className,
      row: i.right <= a.left && a.right <= o.left && Math.abs(i.bottom - o.bottom) < 1,
      across: ['#sig > h2', '#sig > .controls'].map((s) => Math.round(box(s).width) === Math.round(sig.width)) };
  });
  assert.deepEqual(seen, { sig: 'sub setup', reroute: 'small sample-fix', row: true, across: [true, true] });
});

test('the backup row: a folder in the path font, no folder in the row\'s own font', async () => {
  for (const dir of [null, 'D:\\VESKO DUO Backup']) {
    const { page } = await openBusy({ answers: { backup_info: { dir, found: [] } } });
    await page.waitForFunction((d) => document.getElementById('bkdir').textContent === (d || 'Not backed up yet') && !!d === !document.getElementById('bkwhere').hidden, dir);
    const fonts = await page.evaluate(() => [getComputedStyle(document.getElementById('bkdir')).fontFamily, getComputedStyle(document.body).fontFamily]);
    if (dir) assert.match(fonts[0], /monospace/);
    else assert.equal(fonts[0], fonts[1]);
    await page.close();
  }
});

test('the colour wheel is drawn when its page first shows, and again after its pixels were lost', async () => {
  const { page } = await openBusy();
  // The number of lit pixels, or with a number: whether that many are lit.
  const litPixels = (want) => {
    const c = document.getElementById('gx-wheel');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return want === undefined ? n : n === want;
  };
  const lit = () => page.evaluate(litPixels);
  const frames = (n) => page.waitForFunction((k) => new Promise((r) => {
    const next = () => (--k ? requestAnimationFrame(next) : r(true));
    requestAnimationFrame(next);
  }), n);
  // Not at the page's start: no one sees it before its page shows.
  await frames(2);
  assert.equal(await lit(), 0);
  await show(page, 'sec-lighting');
  await frames(1);
  const drawn = await lit();
  assert.ok(drawn > 40000, String(drawn));
  await show(page, 'sec-home');
  // The hidden page is drawn once (a busy machine may not have drawn it before the next step), then
  // the pixels go: what a web view that drops the pixels of a canvas it does not show leaves.
  await frames(2);
  await page.evaluate(() => { const c = document.getElementById('gx-wheel'); c.getContext('2d').clearRect(0, 0, c.width, c.height); });
  assert.equal(await lit(), 0);
  await show(page, 'sec-lighting');
  // Waits for the drawing, however long a loaded machine takes; a wheel never drawn again times out.
  await page.waitForFunction(litPixels, drawn);
});

test('a new level shows at once: every console meter and every bar of Home and Mic, with no movement toward it', async () => {
  const { page } = await openBusy();
  for (const sec of ['sec-home', 'sec-mic']) {
    await show(page, sec);
    // Each meter of the page gets a level other than its own, the way the scripts write one; its
    // style is read back at once, before any frame could have moved it.
    const faults = await page.evaluate(() => {
      const out = [];
      let checked = 0;
      const seen = (e) => e.checkVisibility() && ++checked;
      const other = (v) => ((parseFloat(v) || 0) > 50 ? '20%' : '80%');
      for (const strip of document.querySelectorAll('#gx-channels .gx-strip')) {
        const lv = other(strip.style.getPropertyValue('--lv'));
        strip.style.setProperty('--lv', lv);
        for (const led of strip.querySelectorAll('.led')) {
          if (!seen(led)) continue;
          const s = getComputedStyle(led, '::after').scale.split(' ');
          const got = s[0] === 'none' ? 100 : 100 * parseFloat(s[1] ?? s[0]);
          if (Math.abs(got - parseFloat(lv)) > 0.5) out.push(`LED meter at ${got.toFixed(1)}% for ${lv}`);
        }
      }
      for (const fill of document.querySelectorAll('.page.on :is(.bar, .hbar) > i')) {
        if (!seen(fill)) continue;
        const to = other(fill.style.getPropertyValue('--fill'));
        fill.style.setProperty('--fill', to);
        const x = getComputedStyle(fill).translate.split(' ')[0];
        const got = 100 + (/%$/.test(x) ? parseFloat(x) : 100 * parseFloat(x) / fill.parentElement.clientWidth);
        if (Math.abs(got - parseFloat(to)) > 0.5) out.push(`bar ${fill.id} at ${got.toFixed(1)}% for ${to}`);
      }
      const moving = document.getAnimations().filter((a) => a.effect && a.effect.target && a.effect.target.matches('.led, .bar > i, .hbar > i'));
      if (moving.length) out.push(`${moving.length} meters moving`);
      if (checked < 2) out.push(`only ${checked} meters shown`);
      return out;
    });
    assert.deepEqual(faults, [], sec);
  }
});

test('overlapping rescans: the list and its message come from the newest scan only', async () => {
  const GAIN = { path: 'D:\\Filters\\Qvt Gain.vst3', cid: 'A'.repeat(32), name: 'Qvt Gain', vendor: 'Qvt', kind: 'VST3' };
  // Answers the test lets go one by one.
  const held = { scan: [], filters: [] };
  let folder = 'C:\\Program Files\\VESKO DUO\\VST3';
  let filtersCalls = 0;
  const answers = {
    scan_plugins: () => new Promise((r) => held.scan.push(r)),
    // The start-up list is answered at once; later ones wait.
    filters: () => {
      const a = filtersAnswer({ folder, plugins: folder.startsWith('D:') ? [GAIN] : [] });
      return ++filtersCalls === 1 ? a : new Promise((r) => held.filters.push(() => r(a)));
    },
    set_filters_folder: (args) => { folder = args.path; return null; },
  };
  const { page, stand } = await openBusy({ answers });
  const seen = () => page.evaluate(() => [[...document.getElementById('addsel').options].map((o) => o.textContent).join(','),
    document.getElementById('scanmsg').textContent, document.getElementById('scan').disabled]);
  const until = async (f) => { while (!(await f())) await new Promise((r) => setTimeout(r, 20)); };
  await until(() => held.scan.length === 1);
  // The start-up scan ends and asks for the list; meanwhile the user picks a new folder.
  held.scan.shift()({ modules: 0, usable: 0, failed: 0, seconds: 0 });
  await until(() => held.filters.length === 1);
  stand.dialogs.push('D:\\Filters');
  await show(page, 'sec-filters');
  await page.click('#changefolder');
  await until(() => held.scan.length === 1);
  // The old scan's list arrives while the new scan runs: it is not shown.
  held.filters.shift()();
  await until(async () => stand.called('filters').length === 2 && (await seen())[2]);
  assert.deepEqual(await seen(), ['No filters found. Add .vst3 files, then Rescan', 'Scanning. Each filter is tested in its own process\u2026', true]);
  // The new scan ends: its list and its message together.
  held.scan.shift()({ modules: 1, usable: 1, failed: 0, seconds: 0 });
  await until(() => held.filters.length === 1);
  held.filters.shift()();
  await until(async () => !(await seen())[2]);
  assert.deepEqual(await seen(), ['Choose a filter,Qvt Gain', '1 usable', false]);
});
