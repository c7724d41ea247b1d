// The work a status costs the document: on every page, with the voice path running and the
// console connected, a filter in the rack (whose timings change with every answer) changes its
// own row's texts and otherwise costs the document changes that the same page costs without it.
// Counted with a mutation observer, one voice status answer at a time on a held clock: the answer
// is kept back until everything else the page asked for is answered, and no timer fires while
// the page draws it, so the count is that answer's alone, whatever the machine's pace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage, StandIn } from './harness.mjs';
import { ConsoleStandIn } from './console.mjs';
import { filtersAnswer, sessionStatus, slotStatus } from './records.mjs';
import { PAGES } from './layout-walk.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const ANSWERS = 6;

// A running voice path whose levels, run time and load move with every answer; `rack` puts one
// filter in it, whose timing and listening levels move too. `hold()` keeps the next answer back:
// its `asked` turns true when the page asks, and `release()` lets the answer go.
function voice(rack) {
  let n = 0;
  let gate = null;
  const next = () => {
    n++;
    const wave = (k) => -30 + 12 * Math.sin(n / 3 + k);
    return sessionStatus({
      running: true, input: 'Chat Mic (TC-HELICON GoXLR)', output: 'System (TC-HELICON GoXLR)',
      in_peak_db: [wave(0)], out_peak_db: [wave(1)], cpu_percent: 3 + (n % 5), seconds: n * 0.09,
      channel_db: { Mic: wave(2), Chat: wave(3), Music: wave(4), System: wave(5), Game: wave(6) },
      slots: rack ? [slotStatus({ name: 'Warm Compressor', loaded: true, avg_us: 40 + (n % 7) * 3.1, max_us: 90 + n,
        listen_in_db: wave(7), listen_out_db: wave(8) })] : [],
    });
  };
  const answer = async () => {
    const g = gate;
    if (!g) return next();
    gate = null;
    g.asked = true;
    await g.released;
    answer.held = false;
    return next();
  };
  answer.hold = () => {
    let release;
    const released = new Promise((r) => { release = r; });
    gate = { asked: false, released, release: () => release() };
    // The stand-in's settle() does not wait for an answer that is held back.
    answer.held = true;
    return gate;
  };
  return answer;
}

// Moves the held clock on until `f(arg)` holds on the page (a minute of the page's time at most).
async function until(page, stand, f, arg) {
  for (let t = 0; !(await page.evaluate(f, arg)); t += 20) {
    assert.ok(t < 60_000, 'the page did not get there: ' + String(f));
    await stand.advance(20, 20);
  }
}

// The document changes that one voice status answer causes: the page's next status call is held
// until the page is otherwise quiet, the count starts, the answer goes, and once the page has
// handled it (and answered what it led to) the count is read; the clock does not move meanwhile.
async function oneAnswer(page, stand, status) {
  const gate = status.hold();
  for (let t = 0; !gate.asked; t += 10) {
    assert.ok(t < 60_000, 'the page asked for no status');
    await stand.advance(10, 10);
  }
  await stand.settle();
  await page.evaluate(() => { window.__mutations = 0; window.__slotMutations = 0; });
  gate.release();
  await stand.settle();
  return page.evaluate(() => [window.__mutations, window.__slotMutations]);
}

// Mutations per voice status answer on each page.
async function perAnswer(rack) {
  const gx = new ConsoleStandIn();
  const stand = gx.attach(new StandIn());
  const status = voice(rack);
  stand.answers.status = status;
  stand.answers.filters = filtersAnswer({ plugins: [{ path: 'C:\\VST3\\Warm Compressor.vst3', cid: '1'.repeat(32),
    name: 'Warm Compressor', vendor: 'Vendor', kind: 'VST3' }] });
  const { page } = await openPage(browser, dump, { stand, clock: 'paused', storage: { 'quorvel.mixer': 'goxlr' } });
  await until(page, stand, () => !document.getElementById('gx-device').classList.contains('off') &&
    document.querySelectorAll('#gx-channels .gx-strip').length === 4);
  await until(page, stand, (n) => document.querySelectorAll('#slots .slot').length === n, rack ? 1 : 0);
  const out = {};
  for (const sec of PAGES) {
    await page.evaluate((s) => {
      document.querySelector(`#secnav button[data-sec="${s}"]`).click();
      window.__mutations = 0;
      window.__slotMutations = 0;
      if (window.__observer) window.__observer.disconnect();
      window.__observer = new MutationObserver((list) => {
        for (const m of list) {
          const el = m.target.nodeType === Node.ELEMENT_NODE ? m.target : m.target.parentElement;
          if (el && el.closest('#slots')) window.__slotMutations++;
          else window.__mutations++;
        }
      });
      window.__observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    }, sec);
    // What the page draws once for being opened (and for the click) is done within a second of
    // its time (a dozen voice answers and more console ones).
    await stand.advance(1000, 20);
    let rest = 0;
    let slots = 0;
    for (let k = 0; k < ANSWERS; k++) {
      const counted = await oneAnswer(page, stand, status);
      rest += counted[0];
      slots += counted[1];
    }
    out[sec] = { rest: rest / ANSWERS, slots: slots / ANSWERS };
  }
  await page.close();
  return out;
}

test('a filter in the rack costs each page no more document changes a status than its page without it', async () => {
  const without = await perAnswer(false);
  const withRack = await perAnswer(true);
  const r = (x) => Math.round(x * 10) / 10;
  const seen = Object.fromEntries(PAGES.map((p) => [p, [r(without[p].rest), r(withRack[p].rest), r(withRack[p].slots)]]));
  console.log('mutations per voice status answer, without a filter, with one, and in its rack row: ' + JSON.stringify(seen));
  // The filter's row updates its own timing and level texts once an answer each; rebuilding the
  // rack list or the console views would cost tens of changes an answer.
  assert.deepEqual(PAGES.filter((p) => withRack[p].slots > 4), []);
  // Everything outside the row costs what it costs without the filter.
  assert.deepEqual(PAGES.filter((p) => without[p].slots !== 0), []);
  assert.deepEqual(PAGES.filter((p) => withRack[p].rest > without[p].rest), []);
});
