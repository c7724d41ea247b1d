// The language layer: its exact table and patterns (every translation a fixed point), the page in
// Arabic from the first paint, texts set later, kept areas, dialog texts, the language buttons,
// the guard against a translation that is not a fixed point, an Arabic run of every page, texts
// joined from parts, and the cost of an Arabic status turn against an English one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dumpPage, launch, openPage } from './harness.mjs';
import { samplerStatus, padStatus, sessionStatus, slotStatus, INPUTS } from './records.mjs';
import { cloudAnswers } from './cloud-records.mjs';
import { openConsoleWith, GX_OUTPUTS } from './console.mjs';

let dump;
let browser;
before(async () => {
  dump = dumpPage();
  browser = await launch();
  // What the page shows when the parser is done, before the body's scripts are waited for.
  await browser.context.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
    window.__first = { dir: document.documentElement.dir, lang: document.documentElement.lang,
      heading: document.querySelector('#sec-sampler h2').textContent };
  }, { once: true }));
});
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const AR_PAGE = { storage: { 'quorvel.lang': 'ar', 'quorvel.mixer': 'goxlr' } };
// The exact table as the script holds it, one row a line.
const ROWS = readFileSync(join(process.env.QUORVEL_UI_DIR, 'i18n.js'), 'utf8').split('\n')
  .filter((l) => /^ {4}\[".*"\],$/.test(l)).map((l) => JSON.parse(l.trim().slice(0, -1)));

// English in, Arabic out, for every pattern in its order (with both forms of the rules that choose).
const PATTERNS = [
  ['You need: Qvt EQ, Qvt Gate', 'تحتاج: Qvt EQ, Qvt Gate'],
  ['Saved to D:\\x\nsecond line', 'انحفظ في D:\\x\nsecond line'],
  ['Running 1:05', 'يعمل 1:05'],
  ['No channel · Music', 'بدون قناة · الموسيقى'],
  ['Headphones (USB Audio) (not connected)', 'Headphones (USB Audio) (غير متصل)'],
  ['Backed up to D:\\VESKO DUO Backup', 'تم النسخ إلى D:\\VESKO DUO Backup'],
  ['Backup failed: disk full\nagain', 'فشل النسخ: disk full\nagain'],
  ['Restore failed: no access', 'فشلت الاستعادة: no access'],
  ['Found a filters backup from 1/5/2026 in D:\\B (3 filters). Restore it?', 'لقيت نسخة فلاتر بتاريخ 1/5/2026 في D:\\B (3 فلتر). تبي تستعيدها؟'],
  ['Restore the backup from 1/5/2026 in D:\\B (2 filters)? Your current filters and their settings are replaced.',
    'استعادة النسخة بتاريخ 1/5/2026 من D:\\B (2 فلتر)؟ فلاترك الحالية وإعداداتها تُستبدل.'],
  ['Version 1.0.5 is available', 'الإصدار 1.0.5 متوفر'],
  ['Downloading… 1.5 of 20.0 MB', 'جارٍ التنزيل… 1.5 من 20.0 ميغابايت'],
  ['Update failed: bad signature', 'فشل التحديث: bad signature'],
  ['Could not open: Headphones', 'تعذّر الفتح: Headphones'],
  ['GoXLR Mini · serial S1 · firmware 1.3', 'GoXLR Mini · الرقم التسلسلي S1 · البرنامج الثابت 1.3'],
  ['Sound for pad B · Top right', 'صوت الزر B · أعلى اليمين'],
  ['On fader B', 'على الفيدر B'],
  ['Channel on fader C', 'القناة على الفيدر C'],
  ['Fader D', 'الفيدر D'],
  ['Airhorn: press to play / stop', 'Airhorn: اضغط للتشغيل / الإيقاف'],
  ['Kept with VESKO: Warm', 'محفوظة عند VESKO: Warm'],
  ['Last change: Gain = 3 dB', 'آخر تغيير: Gain = 3 dB'],
  ['not loaded: file missing', 'لم يُحمَّل: file missing'],
  ['5 usable', '5 صالح'], ['5 usable, 2 failed', '5 صالح، 2 فشل'],
  ['12 µs avg', '12 µs متوسط'], ['12 µs avg · 3 errors', '12 µs متوسط · 3 أخطاء'],
  ['mic -12.0 dB → out -3.0 dB', 'المايك -12.0 dB ← الإخراج -3.0 dB'],
  ['mic -12.0 dB → out -90.0 dB (the filter silences it)', 'المايك -12.0 dB ← الإخراج -90.0 dB (الفلتر يكتمه)'],
  ['Your voice reaches VESKO DUO (-30.5 dB) but nothing comes out of your filters: a gate is closed.',
    'صوتك يصل إلى VESKO DUO (-30.5 dB) لكن لا يخرج شيء من فلاترك: بوابة (مثل DeeGate) تبقى مغلقة عند هذا المستوى. ارفع كسب الإدخال (بطاقة الإشارة) حتى تصل ذروة صوتك قرابة \u200e-12 dB، أو ارفع كسب المايك.'],
  ['Not playing: device lost', 'لا يعمل: device lost'],
  ['Raise Music to 100%', 'ارفع MUSIC إلى 100%'],
  ['Unmute Game', 'فك كتم GAME'],
  ["The Chat fader is muted on the GoXLR, so you can't hear yourself there.", 'فيدر CHAT مكتوم في الـ GoXLR، فما تسمع صوتك عليه.'],
  ['The Music fader is low: VESKO DUO adds 24 dB, the rest is missing. Raise the Other fader for a louder, cleaner sound.',
    'فيدر MUSIC في الـ GoXLR واطي: VESKO DUO يزود 24 dB والباقي ناقص. ارفع فيدر MUSIC عشان يطلع صوتك أعلى وأنقى.'],
  ['You hear it with its filters, as Discord does (played on Sample; keep that fader up).',
    'تسمعها بفلاترها مثل ما يسمعها الدسكورد (تُشغَّل على قناة SAMPLE؛ خلّ فيدرها مرفوع).'],
  ['· Music', '· الموسيقى'],
  ['Fader A top', 'الفيدر A أعلى'], ['Fader B bottom', 'الفيدر B أسفل'],
  ['3 VST2', '3 VST2'],
  ['Driver installed. Connecting…', 'تم تثبيت التعريف. جارٍ الاتصال…'],
  ['Driver installed; restart Windows to finish. Connecting…', 'تم تثبيت التعريف؛ أعد تشغيل ويندوز لإكماله. جارٍ الاتصال…'],
  ['Music → Mic', 'الموسيقى ← المايك'],
  // 38 before 40: the stamp and the fader stay.
  ['10:00:01  Fader A → Mic', '10:00:01  Fader A ← المايك'],
  ['No signal at all from "Microphone (USB Audio)" (digital silence). Try another input.',
    'لا توجد أي إشارة من "Microphone (USB Audio)" (صمت رقمي). غالبًا المايك موصول بجهاز آخر أو مكتوم من الجهاز. جرّب إدخالًا آخر.'],
  ['10:00:02  Button Bleep pressed', '10:00:02  ضُغط الزر Bleep'],
  ['10:00:02\tnothing known', '10:00:02\tnothing known'],
  ['Button Cough pressed', 'ضُغط الزر Cough'],
  ['Button Cough released', 'أُفلت الزر Cough'],
  ['Music volume 80% (hardware)', 'صوت الموسيقى 80% (من الجهاز)'], ['Game volume 5% (app)', 'صوت اللعبة 5% (من البرنامج)'],
  ['Fader A → Music', 'الفيدر A ← الموسيقى'],
  ['Fader B muted', 'الفيدر B مكتوم'], ['Fader B unmuted', 'الفيدر B غير مكتوم'],
  ['Cough muted', 'زر الكحة: مكتوم'], ['Cough released', 'زر الكحة: أُفلت'],
  ['Mic type Condenser', 'نوع المايك Condenser'],
  ['Condenser mic gain 40 dB', 'كسب المايك Condenser 40 dB'],
  ['Knob Reverb = 30', 'المقبض الريفيرب = 30'],
  ['Route Mic → Headphones on', 'التوجيه المايك ← السماعة مفعّل'], ['Route LineIn → ChatMic off', 'التوجيه إدخال الخط ← مايك الدردشة متوقف'],
  ['Connected: GoXLR Mini (serial S1), nothing written', 'متصل: GoXLR Mini (الرقم التسلسلي S1)، لم يُكتب شيء'],
  ['RU Zudez needs 48 kHz; the output runs at 44100 Hz', 'التركيز الذكي يحتاج 48 كيلوهرتز؛ الإخراج يعمل على 44100 هرتز'],
];
// Texts around the table and the patterns.
const EDGES = [
  ['  Stop\n', '  إيقاف\n'], ['Stop the music', 'Stop the music'], ['VESKO DUO', 'VESKO DUO'], ['dB', 'dB'],
  ['→', '←'], ['3', '3'], ['·', '·'], ['-∞', '-∞'], ['مايك الـ GoXLR', 'مايك الـ GoXLR'], ['MUTE', 'كتم'], ['Muted', 'مكتوم'],
  ['Condenser (XLR, +48V)', 'مكثّف (XLR، \u200e+48V)'], ['Top left', 'أعلى اليسار'], ['Try it: off for 3 seconds', 'جرّبها: تنطفئ ٣ ثواني'],
];

test('every row and every pattern, and each translation is a fixed point', async () => {
  assert.equal(new Set(ROWS.map(([en]) => en)).size, ROWS.length);
  assert.ok(ROWS.length >= 422, 'rows: ' + ROWS.length);
  const { page } = await openPage(browser, dump, AR_PAGE);
  const out = await page.evaluate(([rows, cases]) => ({
    rows: rows.filter(([en, ar]) => en.trim() === en && window.translateText(en) !== ar).map(([en]) => en),
    cases: cases.map(([en]) => window.translateText(en)),
    // Translating any translation again changes nothing.
    moved: [...rows.map(([, ar]) => ar), ...cases.map(([en]) => window.translateText(en))]
      .filter((t) => window.translateText(t) !== t),
  }), [ROWS, [...PATTERNS, ...EDGES]]);
  assert.deepEqual(out.rows, []);
  assert.deepEqual(out.cases, [...PATTERNS, ...EDGES].map(([, ar]) => ar));
  assert.deepEqual(out.moved, []);
  // English: no table at all.
  const en = await openPage(browser, dump, { storage: { 'quorvel.lang': 'xx' } });
  assert.deepEqual(await en.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir,
    window.pageLanguage, window.translateText('Stop')]), ['en', 'ltr', 'en', 'Stop']);
  await en.page.close();
  await page.close();
});

test('Arabic from the first paint; later texts, titles and placeholders; kept areas, code and scripts', async () => {
  const { page, stand } = await openPage(browser, dump, { ...AR_PAGE, answers: { sampler_status: samplerStatus() } });
  const first = await page.evaluate(() => window.__first);
  assert.deepEqual(first, { dir: 'rtl', lang: 'ar', heading: 'الأزرار' });
  await stand.settle();
  const got = await page.evaluate(async () => {
    const $ = (id) => document.getElementById(id);
    const t = document.createElement('span');
    document.getElementById('sec-sampler').append(t);
    t.textContent = '\n Stop ';
    $('sm-msg').title = 'Stop all';
    $('pf-q').setAttribute('placeholder', 'Search filters');
    const code = document.createElement('code');
    code.textContent = 'Stop';
    const kept = document.createElement('b');
    kept.setAttribute('data-keep-lang', '');
    kept.textContent = 'Stop';
    const script = document.createElement('script');
    script.type = 'text/plain';
    script.textContent = 'Stop';
    $('sec-sampler').append(code, kept, script);
    await Promise.resolve();
    return { t: t.textContent, title: $('sm-msg').title, ph: $('pf-q').placeholder, code: code.textContent,
      kept: kept.textContent, script: script.textContent, clear: $('gx-clear').textContent, clearTitle: $('gx-clear').title,
      alt: document.querySelector('.asio img').alt, lang: [...document.querySelectorAll('.lang-btn')].map((b) => b.textContent),
      nav: document.querySelector('#secnav [data-sec="sec-sampler"] span').textContent };
  });
  assert.deepEqual(got, { t: '\n إيقاف ', title: 'إيقاف الكل', ph: 'ابحث في الفلاتر', code: 'Stop', kept: 'Stop', script: 'Stop',
    clear: 'CLEAR', clearTitle: 'أوقف كل الأصوات', alt: 'ASIO Compatible', lang: ['English', 'English'], nav: 'السامبلر' });
  // The sampler's dialog: its title and filter name through the layer.
  stand.dialogs.push(null);
  await page.click('#secnav [data-sec="sec-sampler"]');
  await page.waitForSelector('#sm-pads .pick');
  await page.click('#sm-pads .sm-pad:nth-child(2) .pick');
  await stand.settle();
  const open = stand.called('shell:dialog.open')[0].args;
  assert.deepEqual([open.title, open.filters], ['صوت الزر A · أعلى اليمين', 'ملفات الصوت|wav,mp3,m4a,aac,wma,flac']);
  // The current language again: no reload; the other: stored, and the page comes back in English.
  await page.evaluate(() => { window.__kept = 1; window.setLanguage('ar'); });
  assert.equal(await page.evaluate(() => window.__kept), 1);
  await Promise.all([page.waitForEvent('load'), page.click('#lang-btn')]);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('quorvel.lang'), document.documentElement.dir,
    document.getElementById('lang-btn').textContent, document.querySelector('#sm-banks button').textContent]),
  ['en', 'ltr', 'العربية', 'Bank A']);
  await page.close();
});

test('a translation that is not a fixed point is written once and reported once', async () => {
  const { page } = await openPage(browser, dump, AR_PAGE);
  const warned = [];
  page.on('console', (m) => { if (m.type() === 'warning') warned.push(m.text()); });
  const writes = await page.evaluate(async () => {
    const n = document.createTextNode('');
    document.getElementById('sm-msg').append(n);
    let count = 0;
    new MutationObserver((r) => { count += r.length; }).observe(n, { characterData: true });
    // Pattern 5 takes it first; its Arabic would match pattern 15.
    for (let i = 0; i < 2; i++) {
      n.data = 'GoXLR · serial S1 · firmware 1 (not connected)';
      for (let k = 0; k < 5; k++) await new Promise((r) => setTimeout(r, 0));
    }
    return { count, data: n.data };
  });
  assert.deepEqual(writes, { count: 4, data: 'GoXLR · serial S1 · firmware 1 (غير متصل)' });
  assert.equal(warned.length, 1);
  assert.match(warned[0], /would translate further/);
  await page.close();
});

// A busy page: voice running with a filter and a channel mix, pads with sounds, a catalogue, news
// and messages, and a GoXLR behind the console pages with its activity list filled.
function busyAnswers() {
  let secs = 0;
  const pads = [0, 1, 2].map(() => [0, 1, 2, 3].map(() => padStatus()));
  pads[0][0] = padStatus({ name: 'Airhorn', seconds: 3.2, playing: true });
  pads[0][1] = padStatus({ name: 'Long', seconds: 120, cut: true });
  pads[0][2] = padStatus({ name: 'Broken', error: 'unsupported format' });
  const mixes = [{ ch: 'Music', output: 'Music (TC-HELICON GoXLR)', to_mic: true, active: true, note: null, peak_db: -30,
    in_place: false, gain_db: 3, slots: [slotStatus({ name: 'Qvt Gain', loaded: true })] }];
  return {
    ...cloudAnswers(),
    devices: { inputs: INPUTS, outputs: [...new Set([...GX_OUTPUTS, 'Sample (TC-HELICON GoXLR)'])] },
    audio_apps: [], app_icons: {}, set_mix: null, set_mix_gain: null, set_mix_listen: null,
    status: () => sessionStatus({ running: true, input: 'Chat Mic (TC-HELICON GoXLR)', output: 'Chat (TC-HELICON GoXLR)',
      seconds: (secs += 0.08), cpu_percent: 3, ring_ms: 10, in_peak_db: [-20], out_peak_db: [-18], mixes: structuredClone(mixes),
      slots: [slotStatus({ name: 'Qvt Gain', loaded: true, avg_us: 12, last_edit: 'Gain = 3 dB' })] }),
    sampler_status: samplerStatus({ pads, output: 'Gone (USB)', volume_db: 3.5 }),
  };
}
// What the console's own log says, newest first.
const CONSOLE_LOG = ['10:00:06  Fader B muted', '10:00:05  Button Cough pressed', '10:00:04  Music volume 80% (hardware)',
  '10:00:03  Route Mic → Headphones on', '10:00:02  Knob Reverb = 30', '10:00:01  Fader A → Mic'];

test('an Arabic run of every page for a minute of polling: every text translated, the guard never fires', { timeout: 600000 }, async () => {
  const { page, stand, gx } = await openConsoleWith(browser, dump, { storage: { 'quorvel.lang': 'ar' }, answers: busyAnswers() });
  const warned = [];
  page.on('console', (m) => { if (m.type() === 'warning' || m.type() === 'error') warned.push(m.text()); });
  gx.log.push(...CONSOLE_LOG);
  await stand.advance(400);
  const secs = await page.evaluate(() => [...document.querySelectorAll('#secnav [data-sec]')].map((b) => b.dataset.sec));
  for (const sec of ['sec-mixer', 'sec-routing', 'sec-configure', 'sec-effects', 'sec-lighting'])
    assert.ok(secs.includes(sec), sec);
  for (const sec of secs) {
    await page.click(`#secnav [data-sec="${sec}"]`);
    await stand.advance(60000 / secs.length, 200);
  }
  // Every text with a row shows its Arabic, wherever it is, shown or not.
  const keys = ROWS.filter(([en, ar]) => en !== ar).map(([en]) => en);
  const english = await page.evaluate((k) => {
    const set = new Set(k);
    const left = [];
    const it = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = it.nextNode(); n; n = it.nextNode()) {
      const p = n.parentElement;
      if (['SCRIPT', 'STYLE', 'CODE'].includes(p.tagName) || p.closest('#gx-device, [data-keep-lang]')) continue;
      if (set.has(n.data.trim())) left.push(n.data.trim());
    }
    for (const e of document.body.querySelectorAll('[title], [placeholder], [aria-label]')) {
      for (const a of ['title', 'placeholder', 'aria-label']) if (set.has(e.getAttribute(a))) left.push(a + ': ' + e.getAttribute(a));
    }
    return left;
  }, keys);
  assert.deepEqual(english, []);
  assert.ok(stand.called('sampler_status').length > 100, 'the sampler polled');
  assert.ok(stand.called('status').length > 100, 'the voice page polled');
  assert.ok(stand.called('goxlr_status').length > 100, 'the console pages polled');
  // The console pages were built, and show in Arabic.
  const shown = await page.evaluate(() => {
    const $ = (s) => document.querySelector(s);
    return { volumes: $('#gx-volumes').children.length, faders: $('#gx-faders').children.length,
      matrix: $('#gx-matrix').querySelectorAll('input').length, knobs: $('#fx-knobs').children.length,
      lights: $('#gx-lights').children.length, fv: $('#fv-on').closest('label').textContent.trim(),
      log: [...$('#gx-log').children].map((li) => li.textContent) };
  });
  assert.ok(shown.volumes > 0 && shown.faders > 0 && shown.matrix > 0 && shown.knobs > 0 && shown.lights > 0, JSON.stringify(shown));
  assert.notEqual(shown.fv, 'Filters on my mic');
  for (const en of CONSOLE_LOG) assert.ok(shown.log.includes(await page.evaluate((t) => window.translateText(t), en)), en);
  assert.ok(shown.log.some((l) => l.includes('المايك')), shown.log.join('\n'));
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#sm-pads .sm-pad:nth-child(4) .nm > *')].map((e) => e.textContent)),
    ['فارغ', 'أسفل اليمين']);
  assert.deepEqual(warned, []);
  assert.deepEqual(stand.errors || [], []);
  await page.close();
});

// Latin words an Arabic page may show: names of the product, the console and the plug-in formats,
// units, which are written the same in both languages, the bank and fader letters, and the
// console's printed labels (channels in capitals, as the console prints them, and CLEAR).
const KEPT_WORDS = new Set(['VESKO', 'DUO', 'GoXLR', 'Mini', 'VST2', 'VST3', 'dB', 's', 'ms', 'µs', 'Hz', 'kHz', 'USB', 'XLR', 'V',
  'A', 'B', 'C', 'D', 'CLEAR', 'MIC', 'CHAT', 'MUSIC', 'GAME', 'SYSTEM', 'CONSOLE', 'SAMPLE', 'LINEIN']);

test('in Arabic, no text that the Sampler, Home, Mic or Routing page joins from parts stays in English', { timeout: 120000 }, async () => {
  const answers = busyAnswers();
  // The Music channel's filters into the mic hold one that did not load.
  const status = answers.status;
  answers.status = () => {
    const s = status();
    s.mixes[0].slots.push(slotStatus({ name: 'Qvt Lost', load_error: 'file missing' }));
    return s;
  };
  // A stored microphone that is not connected (the user stopped the voice path, so it is not
  // waited for), and hearing yourself on a channel whose fader is muted.
  const settings = { input: 'Microphone (Old USB)', output: 'Chat (TC-HELICON GoXLR)', hear: { on: true, dev: 'Chat (TC-HELICON GoXLR)', db: 0 } };
  const { page, stand, gx } = await openConsoleWith(browser, dump, { answers,
    storage: { 'quorvel.lang': 'ar', 'quorvel.run': '0', 'quorvel.settings': JSON.stringify(settings) } });
  gx.state.fader_muted = [false, true, false, false];
  await stand.advance(6000, 200);
  // Names that come from Windows, the files and the plug-ins are shown as they are given.
  const snap = answers.sampler_status;
  const names = [...answers.devices.inputs, ...answers.devices.outputs, settings.input, snap.output, snap.folder,
    ...snap.pads.flat().flatMap((x) => [x.name, x.error]), ...[...answers.status().slots, ...answers.status().mixes[0].slots].flatMap((x) => [x.name, x.last_edit, x.load_error])]
    .filter((x) => typeof x === 'string' && x !== '').sort((a, b) => b.length - a.length);
  const left = [];
  for (const sec of ['sec-sampler', 'sec-home', 'sec-mic', 'sec-routing']) {
    await page.click(`#secnav [data-sec="${sec}"]`);
    // On Home, the panel of the Music channel's filters (Music sits on fader C) is open.
    if (sec === 'sec-home') await page.evaluate(() => document.querySelectorAll('#gx-channels .tm-fx')[2].click());
    await stand.advance(1000, 200);
    const shown = await page.evaluate(() => {
      const seen = (e) => {
        const r = e.getBoundingClientRect();
        return r.width >= 1 && r.height >= 1 && getComputedStyle(e).visibility !== 'hidden' && e.checkVisibility();
      };
      const out = [];
      // The page, and the console picture where it shows beside the page: its printed labels stay
      // English, its tooltips do not.
      const card = document.getElementById('device-card');
      for (const root of [document.querySelector('.page.on'), ...(seen(card) ? [card] : [])]) {
        const it = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let n = it.nextNode(); n; n = it.nextNode()) {
          const p = n.parentElement;
          if (!n.data.trim() || p.closest('#gx-device, [data-keep-lang], code') || p.tagName === 'OPTION' || !seen(p)) continue;
          out.push(n.data.trim());
        }
        // A list shows its chosen entry; every control may show its tooltip.
        for (const e of root.querySelectorAll('*')) {
          if (!seen(e) || e.closest('[data-keep-lang]')) continue;
          if (e.tagName === 'SELECT' && e.selectedOptions[0] && !e.closest('#gx-device')) out.push(e.selectedOptions[0].textContent.trim());
          if (e.title) out.push('title: ' + e.title);
        }
      }
      return out;
    });
    // A pad's length keeps its unit after the number inside the right-to-left line.
    if (sec === 'sec-sampler') {
      const order = await page.evaluate(() => {
        const n = document.querySelector('#sm-pads .sm-pad .nm small').firstChild;
        const at = (t) => {
          const r = document.createRange();
          r.setStart(n, n.data.indexOf(t));
          r.setEnd(n, n.data.indexOf(t) + t.length);
          return r.getBoundingClientRect().left;
        };
        return { text: n.data, numberFirst: at('3.2') < at(' s') };
      });
      assert.ok(order.numberFirst, JSON.stringify(order));
    }
    // The states that join texts were shown.
    const showing = { 'sec-sampler': ['2:00'], 'sec-home': ['file missing'], 'sec-mic': ['CHAT', 'Old USB'], 'sec-routing': ['title: '] }[sec];
    for (const part of showing) assert.ok(shown.some((t) => t.includes(part)), `${sec} shows ${part}:\n${shown.join('\n')}`);
    for (const text of shown) {
      let rest = text.replace(/^title: /, '');
      for (const n of names) rest = rest.split(n).join(' ');
      const words = (rest.match(/[A-Za-zµ][A-Za-z0-9µ]*/g) || []).filter((w) => !KEPT_WORDS.has(w));
      if (words.length) left.push(`${sec}: "${text}" (${words.join(' ')})`);
    }
  }
  assert.deepEqual(left, []);
  await page.close();
});

// An in-page native side without round trips, so that a status turn costs only the page's work.
function quickShell() {
  let secs = 0;
  const status = (s) => ({ running: true, asio: false, input: 'Chat Mic (TC-HELICON GoXLR)', output: 'Chat (TC-HELICON GoXLR)',
    ai_focus: false, ai_focus_amount: 1, ai_focus_note: null, monitor: null, monitor_active: false, monitor_note: null,
    slots: [{ name: 'Qvt Gain', loaded: true, load_error: null, bypass: false, avg_us: 12 + (s % 7), errors: 0, last_edit: 'Gain = 3 dB',
      listen_in_db: null, listen_out_db: null, quick: null, adds: false }],
    in_peak_db: [-20 - (s % 9)], out_peak_db: [-18 - (s % 5)], cpu_percent: 3 + (s % 4), ring_ms: 10, plugin_latency_ms: 0,
    glitches: 0, seconds: s, error: null, mixes: [], channel_db: {} });
  const answers = { status: () => status((secs += 1)), devices: { inputs: [], outputs: [] } };
  Object.defineProperty(window, '__QUORVEL__', { value: { invoke: (cmd) => (cmd in answers
    ? Promise.resolve(typeof answers[cmd] === 'function' ? answers[cmd]() : answers[cmd]) : Promise.reject('no')),
  event: { listen: () => Promise.resolve(() => {}) } } });
}

test('Arabic lines are no taller than Latin ones, and an English activity line reads from its time', async () => {
  const { page, stand, gx } = await openConsoleWith(browser, dump, { storage: { 'quorvel.lang': 'ar' } });
  gx.note('Connected to GoXLR S220202153DI7, firmware 1.5.0.0, driver 5.12.0 (the console answered every request)');
  await page.click('#secnav [data-sec="sec-system"]');
  await stand.advance(400);
  const seen = await page.evaluate(() => {
    // The Arabic face's own line height is half as tall again as the Latin one's.
    const nav = (sec) => document.querySelector(`#secnav [data-sec="${sec}"] span`).getBoundingClientRect().height;
    const line = [...document.querySelectorAll('#gx-log li')].find((li) => li.textContent.includes('Connected to'));
    const at = (word) => {
      const n = line.firstChild;
      const r = document.createRange();
      r.setStart(n, n.data.indexOf(word));
      r.setEnd(n, n.data.indexOf(word) + word.length);
      return r.getClientRects()[0];
    };
    const time = at(line.textContent.slice(0, 8));
    const words = at('Connected');
    return { arabic: nav('sec-home'), latin: nav('sec-vesko'), text: line.textContent,
      timeFirst: time.top === words.top && time.right <= words.left };
  });
  assert.ok(seen.arabic <= 1.25 * seen.latin, JSON.stringify(seen));
  assert.ok(seen.timeFirst, JSON.stringify(seen));
  await page.close();
});

test('the cost of an Arabic status turn against an English one', async () => {
  await browser.context.addInitScript(quickShell);
  const turn = async (lang) => {
    const { page } = await openPage(browser, dump, { inShell: false, clock: 'paused', storage: { 'quorvel.lang': lang } });
    await page.waitForFunction(() => typeof window.tick === 'function');
    // The page's clock is paused (its own loops wait), so the time is taken out here.
    await page.evaluate(async () => { for (let i = 0; i < 50; i++) await window.tick(); });
    const t0 = process.hrtime.bigint();
    await page.evaluate(async () => { for (let i = 0; i < 400; i++) await window.tick(); });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    const state = await page.evaluate(() => document.getElementById('state').textContent);
    await page.close();
    return { ms, state };
  };
  const en = await turn('en');
  const ar = await turn('ar');
  assert.match(en.state, /^Running \d+:\d\d$/);
  assert.match(ar.state, /^يعمل \d+:\d\d$/);
  console.log(`status turn, Arabic against English: ${(ar.ms / en.ms).toFixed(2)}x`);
});
