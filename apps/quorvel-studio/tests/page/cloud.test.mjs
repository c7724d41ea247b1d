// The cloud page on the stand-in: the catalogue (categories, search, favourites, missing
// plug-ins), getting the filter files, Undo, the error table, the support conversation and its
// unread dot, the news bar and its closed ids, and publisher pairing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { cloudAnswers, catalogEntry } from './cloud-records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const openCloud = (answers, storage = {}) => openPage(browser, dump, { clock: true, answers: cloudAnswers(answers),
  storage: { 'quorvel.mixer': 'goxlr', ...storage } });
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const list = (page) => page.evaluate(() => [...document.getElementById('pf-list').children].map((r) => (r.classList.contains('pfrow')
  ? [r.querySelector('.pftext b').textContent, r.querySelector('.pfstar').textContent, r.lastChild.textContent, r.lastChild.disabled]
  : r.textContent)));
const cats = (page) => page.evaluate(() => [...document.querySelectorAll('#pf-cats button')].map((b) => b.textContent + (b.classList.contains('on') ? '*' : '')));
async function toFilters(page, stand) {
  await page.click('#secnav [data-sec="sec-filters"]');
  await stand.settle();
}

test('the catalogue: categories, search, stable favourites, missing plug-ins and the empty texts', async () => {
  let catalog = cloudAnswers().vesko_filters;
  const { page, stand } = await openCloud({ vesko_filters: () => catalog });
  await stand.settle();
  assert.equal(stand.called('vesko_filters').length, 0, 'not loaded at start');
  assert.deepEqual(stand.called('vesko_filters_fetch').length, 1, 'the quiet fetch at start');
  assert.equal(await text(page, 'pf-msg'), '');
  await toFilters(page, stand);
  assert.deepEqual(await cats(page), ['All*', 'Music', 'Voice']);
  assert.deepEqual(await list(page), [['Warm', '\u2606', 'Use', false], ['Radio', '\u2606', 'Use', true], ['Clean', '\u2606', 'Update', false]]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.pfmiss, .pfnew')].map((e) => e.textContent)),
    ['You need: Qvt EQ', 'A new version is out. Updating replaces your changes to it; Undo brings them back.']);
  // Starring the third moves it up; un-starring puts it back in its place.
  await page.click('#pf-list .pfrow:nth-child(3) .pfstar');
  assert.deepEqual((await list(page)).map((r) => r[0] + r[1]), ['Clean\u2605', 'Warm\u2606', 'Radio\u2606']);
  await page.click('#pf-list .pfrow:nth-child(2) .pfstar');
  assert.deepEqual((await list(page)).map((r) => r[0]), ['Warm', 'Clean', 'Radio'], 'catalogue order among favourites');
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.favfilters')), '["warm","clean"]');
  await page.click('#pf-list .pfrow:nth-child(1) .pfstar');
  assert.deepEqual((await list(page)).map((r) => r[0]), ['Clean', 'Warm', 'Radio']);
  // A category, a search of blanks, a search that matches nothing.
  await page.click('#pf-cats button:nth-child(2)');
  assert.deepEqual((await list(page)).map((r) => r[0]), ['Radio']);
  await page.fill('#pf-q', '   ');
  assert.deepEqual((await list(page)).map((r) => r[0]), ['Radio']);
  await page.fill('#pf-q', 'round');
  assert.deepEqual(await list(page), ['No filter matches.']);
  await page.fill('#pf-q', '');
  // Reloaded without Music: back to all.
  catalog = catalog.filter((e) => e.category !== 'Music');
  await page.click('#pf-reload');
  await stand.settle();
  assert.deepEqual(await cats(page), ['All*', 'Voice']);
  // One entry: no search field; entries without categories: an empty bar; none: its own text.
  catalog = [catalogEntry({ missing: ['Qvt EQ', 'Qvt Gate'] })];
  await page.click('#pf-reload');
  await stand.settle();
  assert.equal(await page.evaluate(() => document.getElementById('pf-find').hidden), true);
  assert.deepEqual(await list(page), [['Warm', '\u2606', 'Use', true]]);
  assert.equal(await page.evaluate(() => document.querySelector('.pfmiss').textContent), 'You need: Qvt EQ, Qvt Gate');
  catalog = [catalogEntry(), catalogEntry({ id: 'b', name: 'B' })];
  await page.click('#pf-reload');
  await stand.settle();
  assert.deepEqual([await page.evaluate(() => document.getElementById('pf-find').hidden), await cats(page)], [false, []]);
  catalog = [];
  await page.click('#pf-reload');
  await stand.settle();
  assert.deepEqual([await list(page), await text(page, 'pf-msg')], [[], 'No VESKO filters yet.']);
  await page.close();
  assert.deepEqual(stand.errors || [], []);
});

test('getting the files, applying, Undo, and the error table word for word', async () => {
  let fetch = { files: 0, applied: null };
  let apply = null;
  const { page, stand } = await openCloud({ vesko_filters_fetch: () => fetch, cloud_status: () => ({ device_error: null, can_undo: apply === null }),
    vesko_filter_apply: () => { if (apply) throw apply; return null; },
    vesko_filter_undo: () => { throw 'nothing_to_undo'; } });
  await toFilters(page, stand);
  assert.equal(await page.evaluate(() => document.getElementById('pf-undo').hidden), false);
  const cases = [[{ files: 0, applied: null }, 'You have every filter already.'], [{ files: 2, applied: null }, 'The filters are here.'],
    [{ files: 2, applied: 'Warm' }, 'The filters are here, and the first one is on your mic.']];
  for (const [answer, said] of cases) {
    fetch = answer;
    await page.click('#pf-fetch');
    await stand.settle();
    assert.deepEqual([await text(page, 'pf-msg'), await page.evaluate(() => document.getElementById('pf-msg').className)], [said, 'veskomsg small']);
  }
  await page.click('#pf-list .pfrow:nth-child(1) button:last-child');
  await stand.settle();
  assert.equal(await text(page, 'pf-msg'), 'Filter is on your mic. Undo brings your own filters back.');
  assert.deepEqual(stand.called('vesko_filter_apply').map((c) => c.args), [{ id: 'warm' }]);
  const errors = [['offline', 'Could not reach the VESKO server. Check your internet connection.'],
    ['bad_answer', 'The answer did not come from the real VESKO server, so it was ignored.'],
    ['newer_app_needed', 'This filter needs a newer VESKO DUO.'], ['filter_not_found', 'This filter is no longer available.'],
    ['missing: Qvt EQ', 'missing: Qvt EQ'], ['the audio engine did not answer', 'the audio engine did not answer']];
  for (const [code, said] of errors) {
    apply = code;
    await page.click('#pf-list .pfrow:nth-child(1) button:last-child');
    await stand.settle();
    assert.deepEqual([await text(page, 'pf-msg'), await page.evaluate(() => document.getElementById('pf-msg').classList.contains('bad'))], [said, true]);
  }
  assert.equal(await page.evaluate(() => document.getElementById('pf-undo').hidden), true, 'status refreshed after the work');
  fetch = () => { throw 'bad_plugin'; };
  stand.answers.vesko_filters_fetch = () => { throw 'bad_plugin'; };
  await page.click('#pf-fetch');
  await stand.settle();
  assert.equal(await text(page, 'pf-msg'), 'A filter file is not signed by VESKO, so it was not installed.');
  await page.close();
});

test('support: the unread dot, sending, and blanks refused', async () => {
  let msgs = [{ id: 1, at: 1, vesko: false, text: 'Hello' }];
  const { page, stand } = await openCloud({ support_list: () => msgs });
  await stand.settle();
  assert.equal(await page.evaluate(() => document.getElementById('sup-dot').hidden), true);
  // An answer loaded by the half-hour refresh while another page shows lights the dot.
  msgs = [...msgs, { id: 7, at: 2, vesko: true, text: '<b>Hi</b>' }];
  await page.clock.runFor(1800000);
  await stand.settle();
  assert.equal(await page.evaluate(() => document.getElementById('sup-dot').hidden), false);
  await page.click('#secnav [data-sec="sec-vesko"]');
  await stand.settle();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('sup-dot').hidden, localStorage.getItem('vesko.support.read'),
    [...document.querySelectorAll('#sup-list .sup')].map((r) => r.className + ':' + r.textContent), document.querySelector('#sup-list b')]),
  [true, '7', ['sup:YouHello', 'sup vesko:VESKO<b>Hi</b>'], null]);
  // Loaded while the page shows: never lit.
  msgs = [...msgs, { id: 9, at: 3, vesko: true, text: 'More' }];
  await page.click('#sup-reload');
  await stand.settle();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('sup-dot').hidden, localStorage.getItem('vesko.support.read')]), [true, '9']);
  // An unreadable stored value reads as 0.
  await page.evaluate(() => localStorage.setItem('vesko.support.read', 'junk'));
  await page.click('#secnav [data-sec="sec-home"]');
  await page.clock.runFor(1800000);
  await stand.settle();
  assert.equal(await page.evaluate(() => document.getElementById('sup-dot').hidden), false);
  await page.click('#secnav [data-sec="sec-vesko"]');
  await page.fill('#sup-text', '   ');
  await page.click('#sup-go');
  await stand.settle();
  assert.deepEqual([await text(page, 'sup-msg'), stand.called('support_send').length], ['Write your message first.', 0]);
  await page.fill('#sup-text', '  need help  ');
  await page.click('#sup-go');
  await stand.settle();
  assert.deepEqual([await text(page, 'sup-msg'), stand.called('support_send').map((c) => c.args),
    await page.evaluate(() => document.getElementById('sup-text').value)], ['Sent. The answer comes here.', [{ text: 'need help' }], '']);
  stand.answers.support_send = () => { throw 'too_many_messages'; };
  await page.fill('#sup-text', 'again');
  await page.click('#sup-go');
  await stand.settle();
  assert.equal(await text(page, 'sup-msg'), 'That is all the messages for today. We will answer you here.');
  await page.close();
});

test('news: the first unclosed item in the page language, the close chain and its 50 ids', async () => {
  const items = Array.from({ length: 53 }, (_, i) => ({ id: 'n' + i, en: 'News ' + i, ar: 'خبر ' + i }));
  const seen = Array.from({ length: 49 }, (_, i) => 'n' + (48 - i));
  const { page, stand } = await openCloud({ vesko_news: items }, { 'vesko.news.seen': JSON.stringify(seen) });
  await stand.settle();
  assert.deepEqual([await page.evaluate(() => document.getElementById('news').hidden), await text(page, 'news-text')], [false, 'News 49']);
  await page.click('#news-close');
  await stand.settle();
  assert.equal(await text(page, 'news-text'), 'News 50', 'the next unclosed item at once');
  await page.click('#news-close');
  await stand.settle();
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vesko.news.seen')));
  assert.deepEqual([stored.length, stored[0], stored[49]], [50, 'n50', 'n1'], 'the oldest closed id is forgotten');
  await stand.settle();
  assert.equal(await text(page, 'news-text'), 'News 0', 'the forgotten one shows again');
  await page.close();
  // Arabic: the item's own Arabic; all closed: hidden; an unreadable list reads as none closed.
  const ar = await openPage(browser, dump, { answers: cloudAnswers(), storage: { 'quorvel.mixer': 'goxlr', 'quorvel.lang': 'ar' } });
  await ar.page.waitForFunction(() => document.getElementById('news-text').textContent !== '');
  assert.equal(await text(ar.page, 'news-text'), 'فلاتر جديدة');
  await ar.page.click('#news-close');
  await ar.stand.settle();
  assert.equal(await ar.page.evaluate(() => document.getElementById('news').hidden), true);
  await ar.page.close();
  const junk = await openCloud({}, { 'vesko.news.seen': '{not json' });
  await junk.page.waitForFunction(() => document.getElementById('news-text').textContent === 'New filters are out');
  await junk.page.close();
});

test('pairing sends the code as typed; New code shows the pairing form again; a name is needed', async () => {
  const { page, stand } = await openCloud({ publisher_pair: (a) => { if (a.code === 'bad') throw 'bad_code'; return null; },
    publisher_send: () => { throw 'not_publisher'; } });
  await page.click('#secnav [data-sec="sec-vesko"]');
  await page.click('.veskoteam summary');
  await page.fill('#pub-code', 'bad');
  await page.click('#pub-pair-go');
  await stand.settle();
  assert.equal(await text(page, 'pub-msg'), 'This code is wrong or has expired. Make a new one in VESKO Portal.');
  await page.fill('#pub-code', ' ABCD-EFGH-IJ ');
  await page.click('#pub-pair-go');
  await stand.settle();
  assert.deepEqual(stand.called('publisher_pair').map((c) => c.args.code), ['bad', ' ABCD-EFGH-IJ ']);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('pub-pair').hidden, document.getElementById('pub-form').hidden,
    localStorage.getItem('vesko.publisher'), document.getElementById('pub-code').value]), [true, false, '1', '']);
  assert.equal(await text(page, 'pub-msg'), 'Connected. You can send filters now.');
  await page.fill('#pub-name', '  ');
  await page.click('#pub-go');
  await stand.settle();
  assert.deepEqual([await text(page, 'pub-msg'), stand.called('publisher_send').length], ['Write a name for the filter.', 0]);
  await page.fill('#pub-name', ' Warm ');
  await page.fill('#pub-desc', ' cosy ');
  await page.click('#pub-go');
  await stand.settle();
  assert.deepEqual(stand.called('publisher_send').map((c) => c.args), [{ name: 'Warm', description: 'cosy' }]);
  assert.equal(await text(page, 'pub-msg'), 'This computer may not send filters. Connect it with a code from VESKO Portal.');
  await page.click('#pub-forget');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('pub-pair').hidden, localStorage.getItem('vesko.publisher')]), [false, null]);
  assert.equal(stand.called('publisher_pair').length, 2, 'New code sends nothing');
  await page.close();
});
