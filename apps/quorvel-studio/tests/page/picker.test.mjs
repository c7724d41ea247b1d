// The mixer picker, the shared storage reader and the typed command call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage, shotPath } from './harness.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

test('a stored ready mixer hides the picker and is announced; others keep it', async () => {
  const cases = [
    { stored: 'goxlr', hidden: true, events: ['goxlr'], name: 'GoXLR / GoXLR Mini' },
    { stored: 'vedare', hidden: false, events: [], name: '·' },
    { stored: 'mystery', hidden: false, events: [], name: '·' },
    { stored: null, hidden: false, events: [], name: '·' },
  ];
  for (const c of cases) {
    const storage = c.stored === null ? {} : { 'quorvel.mixer': c.stored };
    const { page, stand } = await openPage(browser, dump, { storage, answers: { device_photo: null } });
    await page.waitForFunction(() => document.querySelectorAll('#picker-cards .pick').length === 3);
    await page.waitForTimeout(50);
    const seen = await page.evaluate(() => ({
      hidden: document.getElementById('picker').hidden,
      events: window.__events,
      name: document.getElementById('mixer-name').textContent,
    }));
    assert.deepEqual(seen, { hidden: c.hidden, events: c.events, name: c.name }, String(c.stored));
    assert.deepEqual(stand.called('device_photo').map((x) => x.args), [{ id: 'goxlr' }, { id: 'vedare' }, { id: 'rode' }]);
    assert.deepEqual(stand.errors || [], []);
    await page.close();
  }
});

test('cards: a ready card chooses, a coming one is disabled; photos count only as image data', async () => {
  const photos = { goxlr: PNG, vedare: 'data:image/svg+xml;base64,PHN2Zz4=', rode: 'javascript:alert(1)' };
  const { page, stand } = await openPage(browser, dump, {
    answers: { device_photo: ({ id }) => photos[id] },
  });
  await page.waitForFunction(() => document.querySelector('.art.photo img'));
  const cards = await page.evaluate(() => [...document.querySelectorAll('#picker-cards .pick')].map((b) => ({
    soon: b.classList.contains('soon'), disabled: b.disabled,
    tag: b.querySelector('.tag').textContent, photo: !!b.querySelector('.art img'), drawing: !!b.querySelector('.art svg'),
  })));
  assert.deepEqual(cards, [
    { soon: false, disabled: false, tag: 'Open', photo: true, drawing: false },
    { soon: true, disabled: true, tag: 'Coming soon', photo: false, drawing: true },
    { soon: true, disabled: true, tag: 'Coming soon', photo: false, drawing: true },
  ]);
  await page.screenshot({ path: shotPath('picker') });
  await page.click('#picker-cards .pick.soon', { force: true });
  assert.deepEqual(await page.evaluate(() => window.__events), []);
  assert.equal(await page.isVisible('#picker'), true);
  await page.click('#picker-cards .pick:not(.soon)');
  assert.deepEqual(await page.evaluate(() => [window.__events, localStorage.getItem('quorvel.mixer'),
    document.getElementById('picker').hidden]), [['goxlr'], 'goxlr', true]);
  // The chip brings the picker back; the stored choice stays.
  await page.click('#change-mixer');
  assert.equal(await page.isVisible('#picker'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvel.mixer')), 'goxlr');
  assert.equal(stand.called('device_photo').length, 3);
  await page.close();
});

test('a failed photo call leaves the drawing; storage that fails is ignored', async () => {
  const { page } = await openPage(browser, dump, {
    answers: { device_photo: () => { throw 'no photo'; } },
  });
  await page.waitForFunction(() => document.querySelectorAll('#picker-cards .pick .art svg').length === 3);
  await page.evaluate(() => { Storage.prototype.setItem = () => { throw new Error('full'); }; });
  await page.click('#picker-cards .pick:not(.soon)');
  assert.deepEqual(await page.evaluate(() => [window.__events, document.getElementById('picker').hidden]), [['goxlr'], true]);
  await page.close();
});

test('outside the program every call rejects with the picker\'s text', async () => {
  const { page } = await openPage(browser, dump, { inShell: false });
  await page.waitForFunction(() => document.querySelectorAll('#picker-cards .pick').length === 3);
  const r = await page.evaluate(() => commandCall('not in VESKO DUO')('device_photo', { id: 'goxlr' }).then(() => 'ok', (e) => e));
  assert.equal(r, 'not in VESKO DUO');
  assert.equal(await page.locator('#picker-cards .pick .art svg').count(), 3);
  await page.close();
});

test('the typed command call sends only typed, finite arguments', async () => {
  const { page, stand } = await openPage(browser, dump, { answers: { device_photo: null, t: (a) => a } });
  await page.waitForFunction(() => document.querySelectorAll('#picker-cards .pick').length === 3);
  const results = await page.evaluate(async () => {
    COMMAND_ARGS.t = { n: 'number', s: 'text', b: 'bool', o: 'number?' };
    const call = commandCall('outside');
    const r = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return [
      await r(call('t', { n: '2.5', s: 7, b: 1, extra: 'dropped' })),
      await r(call('t', { n: 'abc', s: 'x' })),
      await r(call('t', { n: Infinity, s: 'x' })),
      await r(call('t', { s: 'x' })),
      await r(call('nope', {})),
    ];
  });
  assert.deepEqual(results, [
    { ok: { n: 2.5, s: '7', b: false, o: null } },
    { err: 't: n is not a number' },
    { err: 't: n is not a number' },
    { err: 't: n is missing' },
    { err: 'unknown command: nope' },
  ]);
  assert.equal(stand.called('t').length, 1, 'a rejected call sends nothing');
  assert.equal(stand.called('nope').length, 0);
  await page.close();
});

test('the storage reader parses with a default and never throws', async () => {
  const { page } = await openPage(browser, dump, {
    storage: { 'quorvel.a': '{bad', 'quorvel.b': '[1,2]', 'quorvel.c': '{"x":1}', 'quorvel.d': 'null' },
    answers: { device_photo: null },
  });
  const r = await page.evaluate(() => {
    const out = [readStoredJson('quorvel.a', {}), readStoredJson('quorvel.b', {}), readStoredJson('quorvel.b', []),
      readStoredJson('quorvel.c', {}), readStoredJson('quorvel.d', {}), readStoredJson('quorvel.none', 5), readStored('quorvel.none', 'dflt')];
    Storage.prototype.getItem = () => { throw new Error('denied'); };
    out.push(readStored('quorvel.c', 'dflt'), readStoredJson('quorvel.c', []));
    return out;
  });
  assert.deepEqual(r, [{}, {}, [1, 2], { x: 1 }, {}, 5, 'dflt', 'dflt', []]);
  await page.close();
});

test('the stand-in answers status records, queues dialog answers and emits events', async () => {
  const { page, stand } = await openPage(browser, dump);
  await page.waitForFunction(() => document.querySelectorAll('#picker-cards .pick').length === 3);
  stand.dialogs.push(true, '/home/user/a.json');
  const r = await page.evaluate(async () => {
    const q = window.__QUORVEL__;
    window.__got = [];
    await q.event.listen('update-progress', (e) => window.__got.push(e.payload));
    return [await q.invoke('status'), await q.dialog.ask('Sure?'), await q.dialog.open({}), await q.dialog.message('x')];
  });
  assert.equal(r[0].running, false);
  assert.deepEqual(r.slice(1), [true, '/home/user/a.json', null]);
  assert.deepEqual(stand.called('shell:dialog.ask').map((c) => c.args.message), ['Sure?']);
  await stand.emit('update-progress', [10, 100]);
  await stand.emit('other-event', 1);
  assert.deepEqual(await page.evaluate(() => window.__got), [[10, 100]]);
  await page.close();
});

test('the shell object offers only the operations the page uses', async () => {
  const { page } = await openPage(browser, dump);
  const shape = await page.evaluate(() => {
    const q = window.__QUORVEL__;
    return { top: Object.keys(q).sort(), window: Object.keys(q.window).sort(), webview: Object.keys(q.webview),
      dialog: Object.keys(q.dialog).sort(), event: Object.keys(q.event).sort(), frozen: Object.isFrozen(q) };
  });
  assert.deepEqual(shape, {
    top: ['dialog', 'event', 'invoke', 'webview', 'window'],
    window: ['close', 'isMaximized', 'minimize', 'startDragging', 'toggleMaximize'],
    webview: ['setZoom'],
    dialog: ['ask', 'confirm', 'message', 'open', 'save'],
    event: ['_emit', 'listen'],
    frozen: true,
  });
  await page.close();
});
