// The Lighting page against the console stand-in on a fake clock: colour conversions, the hex
// entry, the wheel's pixels, fader colours that follow their channel, the console's own colours
// after a restart, the try-out and the lights-off toggle; screenshots of the picture.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, shotPath } from './harness.mjs';
import { openConsoleWith } from './console.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });
// Pages share their storage: none outlives its test, also when the test fails.
afterEach(async () => { for (const p of browser.context.pages()) await p.close(); });

async function openLighting(opts = {}) {
  const r = await openConsoleWith(browser, dump, opts);
  await r.page.click('#secnav button[data-sec="sec-lighting"]');
  // The wheel is drawn once its canvas is shown, at the page's next rendering.
  await r.page.waitForFunction(() => document.getElementById('gx-wheel').getContext('2d').getImageData(120, 120, 1, 1).data[3] === 255);
  // A part's colour as the wheel's field shows it once the part is selected.
  r.part = async (k) => {
    await r.page.click(`#gx-lights [data-k="${k}"]`);
    return r.ev(() => document.getElementById('gx-wheelhex').value);
  };
  r.hexIn = async (t) => {
    await r.page.fill('#gx-wheelhex', t);
    await r.page.dispatchEvent('#gx-wheelhex', 'change');
    return r.ev(() => document.getElementById('gx-wheelhex').value);
  };
  return r;
}
const rgb = (t) => [1, 3, 5].map((i) => parseInt(t.slice(i, i + 2), 16));
const stored = (page, k) => page.evaluate((key) => localStorage.getItem(key), k);

test('hex entry, HSV round trip, the dot and the brightness; picking on a dark part', async () => {
  const { page, ev, part, hexIn } = await openLighting();
  assert.equal(await part('top0'), '#35c8f0');
  for (const [typed, shown] of [['ABCDEF', '#abcdef'], ['#12AB34', '#12ab34'], [' ff7a45 ', '#ff7a45'], ['abcde', '#ff7a45'],
    ['abcdeg', '#ff7a45'], ['red', '#ff7a45'], ['#12345', '#ff7a45']]) {
    assert.equal(await hexIn(typed), shown, typed);
  }
  // Colours at full brightness come back through HSV unchanged; the dot sits at hue and saturation.
  const dot = () => ev(() => { const w = document.querySelector('.wheel'); return [w.style.getPropertyValue('--dx'), w.style.getPropertyValue('--dy'), document.getElementById('gx-wheelv').value]; });
  for (const c of ['#ff7a45', '#9a6cff', '#00ff00', '#ff5ce1', '#ffffff']) {
    await hexIn(c);
    await page.evaluate(() => document.getElementById('gx-wheelv').dispatchEvent(new Event('input')));
    assert.equal(await ev(() => document.getElementById('gx-wheelhex').value), c, c + ' round trip');
  }
  await hexIn('#ff0000');
  assert.deepEqual(await dot(), ['100%', '50%', '100']);
  await hexIn('#808080');
  assert.deepEqual(await dot(), ['50%', '50%', '50']);
  // Brightness 10: a pick on the wheel's right edge gives full red at brightness 100; at 15 it stays.
  const box = await page.locator('.wheel').boundingBox();
  for (const [v, after, colour] of [['10', '100', '#ff0000'], ['15', '15', '#260000']]) {
    await page.fill('#gx-wheelv', v);
    // Pressed inside and dragged past the rim: saturation stops at 1.
    await page.mouse.move(box.x + box.width - 5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width + 40, box.y + box.height / 2);
    await page.mouse.up();
    assert.deepEqual(await ev(() => [document.getElementById('gx-wheelv').value, document.getElementById('gx-wheelhex').value]), [after, colour]);
  }
  await page.close();
});

test('the wheel\'s pixels', async () => {
  const { page } = await openLighting();
  const px = await page.evaluate(() => {
    const ctx = document.getElementById('gx-wheel').getContext('2d');
    return [[120, 120], [200, 60], [30, 150], [239, 120], [0, 0]].map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]);
  });
  const want = (x, y) => {
    const dx = x - 120 + 0.5;
    const dy = y - 120 + 0.5;
    const d = Math.hypot(dx, dy) / 120;
    const h = (Math.atan2(dy, dx) * 180 / Math.PI + 360) % 360;
    const c = [5, 3, 1].map((n) => { const k = (n + h / 60) % 6; return Math.round((1 - d * Math.max(0, Math.min(k, 4 - k, 1))) * 255); });
    return [...c, d > 0.985 ? Math.round((1 - d) / 0.015 * 255) : 255];
  };
  assert.deepEqual(px.slice(0, 3), [want(120, 120), want(200, 60), want(30, 150)]);
  assert.equal(px[3][3], want(239, 120)[3], 'the soft rim');
  assert.ok(px[3][3] > 0 && px[3][3] < 255);
  assert.deepEqual(px[4], [0, 0, 0, 0]);
  await page.close();
});

test('fader colours follow their channel; bad stored colours are dropped; palettes store the tops', async () => {
  const storage = { 'quorvel.chcolors': JSON.stringify({ Music: '#123456', Mic: '#abcdef', Chat: 'BAD', System: '#ABCDEF' }) };
  const { page, stand, gx, ev, part } = await openLighting({ storage });
  // The first status only labels the rows.
  assert.deepEqual(await ev(() => [...document.querySelectorAll('#gx-lights .lch')].map((l) => l.textContent)), ['\u00b7 Mic', '\u00b7 Chat', '\u00b7 Music', '\u00b7 System']);
  assert.equal(await part('top0'), '#35c8f0');
  // Music to fader A: A takes Music's colour and C (now Mic) Mic's, on the page and the console.
  await page.selectOption('#gx-channels .gx-strip:nth-child(1) .gx-lcd', 'Music');
  await stand.advance(500);
  assert.deepEqual(gx.state.fader_channels, ['Music', 'Chat', 'Mic', 'System']);
  assert.deepEqual([await part('top0'), await part('top1'), await part('top2')], ['#123456', '#9a6cff', '#abcdef']);
  const lit = gx.sent('SetLighting');
  assert.equal(lit.length, 1);
  assert.deepEqual(lit[0].SetLighting.fader_top, [rgb('#123456'), rgb('#9a6cff'), rgb('#abcdef'), rgb('#ffb547')]);
  // Chat has no usable colour: moving it keeps the tops, and nothing is written.
  await page.selectOption('#gx-channels .gx-strip:nth-child(4) .gx-lcd', 'Chat');
  await stand.advance(500);
  assert.deepEqual(gx.state.fader_channels, ['Music', 'System', 'Mic', 'Chat']);
  assert.equal(gx.sent('SetLighting').length, 1);
  // A palette stores the four tops for the channels on the faders, keeping the other entries.
  await page.selectOption('#gx-lightpreset', 'sunset');
  assert.deepEqual(JSON.parse(await stored(page, 'quorvel.chcolors')),
    { Music: '#ff7a45', Mic: '#ffb547', System: '#ff4d6d', Chat: '#ff7a45' });
  await page.close();

  // Following off: assignments change no colour and store none.
  const off = await openLighting({ storage: { ...storage, 'quorvel.lightfollow': '0' } });
  await off.page.selectOption('#gx-channels .gx-strip:nth-child(1) .gx-lcd', 'Music');
  await off.stand.advance(500);
  assert.equal(await off.part('top0'), '#35c8f0');
  await off.hexIn('#010203');
  assert.equal(await stored(off.page, 'quorvel.chcolors'), storage['quorvel.chcolors']);
  assert.equal(off.gx.sent('SetLighting').length, 0);
  await off.page.close();
});

test('after a restart the parts take the console\'s own last colours; Apply writes all twelve', async () => {
  const sunset = { fader_top: ['#ff7a45', '#ff4d6d', '#ffb547', '#ff7a45'].map(rgb), fader_bottom: ['#3a1205', '#3a0812', '#3a2405', '#3a1205'].map(rgb),
    button_on: rgb('#ff7a45'), button_off: rgb('#200a04'), encoder: rgb('#ff4d6d'), accent: rgb('#ffb547') };
  const { page, stand, gx, ev, part, text } = await openLighting({ console: { state: { lighting: sunset } } });
  assert.deepEqual([await part('top1'), await part('off'), await part('accent')], ['#ff4d6d', '#200a04', '#ffb547']);
  assert.equal(await text('#gx-lightstate'), 'Last set by VESKO DUO');
  assert.equal(await ev(() => document.getElementById('gx-device').style.getPropertyValue('--gx-knob')), '#ff4d6d');
  await page.click('#gx-lightapply');
  await stand.settle();
  assert.deepEqual(gx.sent('SetLighting').map((c) => c.SetLighting), [sunset]);
  assert.equal(await text('#gx-lightstate'), 'Written to the GoXLR');
  await page.close();
  // Without colours of our own the default palette stays.
  const fresh = await openLighting();
  assert.equal(await fresh.part('top1'), '#9a6cff');
  await fresh.page.close();
});

test('try-out: colours first when the console has none, lights back in every case, also after a reload', async () => {
  const { page, stand, gx, ev } = await openLighting();
  const blackouts = () => gx.exec.filter((c) => 'Blackout' in c || 'SetLighting' in c).map((c) => Object.keys(c)[0] + ('Blackout' in c ? ' ' + c.Blackout.on : ''));
  await page.click('#gx-lightstry');
  await stand.advance(2900);
  assert.deepEqual([blackouts(), await ev(() => document.getElementById('gx-lightstry').disabled), await stored(page, 'vesko.blackout')],
    [['SetLighting', 'Blackout true'], true, '1']);
  await stand.advance(200);
  assert.deepEqual([blackouts(), await ev(() => document.getElementById('gx-lightstry').disabled), await stored(page, 'vesko.blackout')],
    [['SetLighting', 'Blackout true', 'Blackout false'], false, null]);
  // Unplugged during the wait: the lights come back at the next connected status.
  gx.exec.length = 0;
  await page.click('#gx-lightstry');
  await stand.settle();
  gx.unplug();
  await stand.advance(3200);
  assert.deepEqual([blackouts(), await stored(page, 'vesko.blackout')], [['Blackout true', 'Blackout false'], '1']);
  gx.replug();
  await stand.advance(100);
  assert.deepEqual([blackouts(), await stored(page, 'vesko.blackout')], [['Blackout true', 'Blackout false', 'Blackout false'], null]);
  // A refused blackout ends the try-out and still asks for the lights back.
  gx.exec.length = 0;
  const run = gx.run.bind(gx);
  gx.run = (cmd) => ('Blackout' in cmd && cmd.Blackout.on ? Promise.reject('GoXLR did not answer') : run(cmd));
  await page.click('#gx-lightstry');
  await stand.settle();
  assert.deepEqual(blackouts(), ['Blackout false']);
  assert.equal(await ev(() => document.getElementById('gx-error').textContent), 'GoXLR did not answer');
  await page.close();

  // A reload with the mark: the first connected status brings the lights back; backups never see it.
  const again = await openLighting({ storage: { 'vesko.blackout': '1' } });
  assert.deepEqual(again.gx.sent('Blackout'), [{ Blackout: { on: false } }]);
  assert.equal(await stored(again.page, 'vesko.blackout'), null);
  await again.page.evaluate(() => localStorage.setItem('vesko.blackout', '1'));
  assert.equal(await again.ev(() => 'vesko.blackout' in uiSettings()), false);
  await again.page.close();
});

test('the lights-off toggle waits for its answer; a failed write puts it back; the fader meter switch', async () => {
  let answer;
  const held = Object.assign(() => new Promise((res) => { answer = res; }), { held: true });
  const { page, stand, ev } = await openLighting({ answers: { lights_off_get: held } });
  const toggle = () => ev(() => [document.getElementById('gx-lightsoff').disabled, document.getElementById('gx-lightsoff').checked]);
  assert.deepEqual(await toggle(), [true, false]);
  answer(true);
  await stand.settle();
  assert.deepEqual(await toggle(), [false, true]);
  stand.answers.lights_off_set = () => { throw 'Access is denied. (os error 5)'; };
  await page.click('#gx-lightsoff');
  await stand.settle();
  assert.deepEqual([await toggle(), await ev(() => document.getElementById('gx-error').textContent)],
    [[false, true], 'Access is denied. (os error 5)']);
  assert.equal(await ev(() => document.getElementById('gx-fadermeter').disabled), false);
  await page.click('#gx-fadermeter');
  await stand.settle();
  assert.deepEqual(stand.console.sent('SetFaderMeter'), [{ SetFaderMeter: { on: false } }]);
  await page.close();
});

test('screenshots of the picture at zoom 0.72, 1 and 1.3', async () => {
  for (const [size, sec, zoom] of [[{ width: 1320, height: 920 }, 'sec-lighting', '0.72'], [{ width: 1320, height: 920 }, 'sec-home', '1'],
    [{ width: 2600, height: 1500 }, 'sec-home', '1.3']]) {
    const { page, stand, gx } = await openConsoleWith(browser, dump, { size });
    gx.state.fader_muted[1] = true;
    gx.state.pressed = ['EffectFx'];
    await page.click(`#secnav button[data-sec="${sec}"]`);
    await stand.advance(200);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('gx-device')).zoom), zoom);
    await page.screenshot({ path: shotPath('console-zoom-' + zoom) });
    await page.close();
  }
});
