// The custom properties that carry the meters' levels, which change with nearly every status, are
// typed and not inherited (the boxes that draw a level take it by an explicit inherit). With an
// untyped, inherited level moving Home's two bars, the Linux web view's process grew by about
// 5 MB a minute and never gave the memory back; the channel strips' meters, whose level was typed
// and not inherited, kept it flat.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch } from './harness.mjs';
import { openConsoleWith } from './console.mjs';
import { sessionStatus } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

// Every custom property set in an element's own style, as name → value, per element.
const inlineCustom = () => [...document.querySelectorAll('*')].map((el) => {
  const own = {};
  for (let i = 0; i < el.style.length; i++) {
    const name = el.style[i];
    if (name.startsWith('--')) own[name] = el.style.getPropertyValue(name);
  }
  return own;
});

test('the properties that move with the levels, on Home and the Mic page, are typed and not inherited', async () => {
  // A voice path and a console microphone whose levels change with every answer.
  let n = 0;
  const wave = (k) => -30 + 20 * Math.sin(n / 3 + k);
  const { page, stand, gx } = await openConsoleWith(browser, dump);
  stand.answers.status = () => {
    n++;
    return sessionStatus({ running: true, input: 'Chat Mic (TC-HELICON GoXLR)', output: 'System (TC-HELICON GoXLR)',
      in_peak_db: [wave(0)], out_peak_db: [wave(1)], seconds: n * 0.09,
      channel_db: { Mic: wave(2), Chat: wave(3), Music: wave(4), System: wave(5) } });
  };
  const status = gx.status.bind(gx);
  gx.status = () => { gx.state.mic_level = Math.round(1500 + 1400 * Math.sin(n / 2)); return status(); };
  const moving = new Set();
  for (const sec of ['sec-home', 'sec-mic']) {
    await page.evaluate((s) => document.querySelector(`#secnav button[data-sec="${s}"]`).click(), sec);
    await stand.advance(500);
    const first = await page.evaluate(inlineCustom);
    await stand.advance(1500);
    const later = await page.evaluate(inlineCustom);
    first.forEach((own, i) => {
      for (const [name, v] of Object.entries(later[i] || {})) if (own[name] !== v) moving.add(name);
    });
  }
  // The meters did move: the strips' and the bars' levels.
  assert.ok(moving.has('--lv') && moving.has('--fill'), [...moving].join(' '));
  const registered = await page.evaluate(() => Object.fromEntries([...document.styleSheets].flatMap((sheet) =>
    [...sheet.cssRules].filter((r) => r instanceof CSSPropertyRule).map((r) => [r.name, { syntax: r.syntax, inherits: r.inherits }]))));
  const loose = [...moving].filter((name) => !registered[name] || registered[name].syntax === '*' || registered[name].inherits);
  assert.deepEqual(loose, []);
});
