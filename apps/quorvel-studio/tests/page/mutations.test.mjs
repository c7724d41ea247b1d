// The work a status costs the document: on every page, with the voice path running and the
// console connected, a filter in the rack (whose timings change with every answer) changes its
// own row's texts and otherwise costs about the document changes that the same page costs
// without it. Counted with a mutation observer
// over fixed numbers of voice status answers, so the count does not depend on the machine's pace.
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

const ANSWERS = 10;
const WINDOWS = 3;

// A running voice path whose levels, run time and load move with every answer; `rack` puts one
// filter in it, whose timing and listening levels move too. `answered(k)` resolves once the
// path has given its k-th answer.
function voice(rack) {
  let n = 0;
  const waiting = [];
  const answer = () => {
    n++;
    for (const w of waiting.filter((x) => x.k <= n)) { waiting.splice(waiting.indexOf(w), 1); w.resolve(); }
    const wave = (k) => -30 + 12 * Math.sin(n / 3 + k);
    return sessionStatus({
      running: true, input: 'Chat Mic (TC-HELICON GoXLR)', output: 'System (TC-HELICON GoXLR)',
      in_peak_db: [wave(0)], out_peak_db: [wave(1)], cpu_percent: 3 + (n % 5), seconds: n * 0.09,
      channel_db: { Mic: wave(2), Chat: wave(3), Music: wave(4), System: wave(5), Game: wave(6) },
      slots: rack ? [slotStatus({ name: 'Warm Compressor', loaded: true, avg_us: 40 + (n % 7) * 3.1, max_us: 90 + n,
        listen_in_db: wave(7), listen_out_db: wave(8) })] : [],
    });
  };
  answer.count = () => n;
  answer.answered = (k) => (n >= k ? Promise.resolve() : new Promise((resolve) => waiting.push({ k, resolve })));
  return answer;
}

// Mutations per voice status answer on each page.
async function perAnswer(rack) {
  const gx = new ConsoleStandIn();
  const stand = gx.attach(new StandIn());
  const status = voice(rack);
  stand.answers.status = status;
  stand.answers.filters = filtersAnswer({ plugins: [{ path: 'C:\\VST3\\Warm Compressor.vst3', cid: '1'.repeat(32),
    name: 'Warm Compressor', vendor: 'Vendor', kind: 'VST3' }] });
  const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
  await page.waitForFunction(() => !document.getElementById('gx-device').classList.contains('off') &&
    document.querySelectorAll('#gx-channels .gx-strip').length === 4);
  await page.waitForFunction((n) => document.querySelectorAll('#slots .slot').length === n, rack ? 1 : 0);
  // Waits until the page has had the k-th answer and handled what it led to.
  const upTo = async (k) => { await status.answered(k); await stand.settle(); };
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
          // The console's channel meters are set by a timer of their own (not by the status), so
          // their share of a status answer follows the machine's pace: their level styles are
          // left out. A redraw of the console views still counts (it changes their children).
          else if (el && m.type === 'attributes' && m.attributeName === 'style' && el.closest('#gx-channels')) continue;
          else window.__mutations++;
        }
      });
      window.__observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    }, sec);
    // Two voice and two console answers after the switch, what the page draws once for being
    // opened (and for the click) is done.
    const consoleFrom = stand.called('goxlr_status').length + 2;
    let from = status.count() + 2;
    await upTo(from);
    while (stand.called('goxlr_status').length < consoleFrom) await upTo(++from);
    await upTo(++from);
    // Three windows of answers; each page's figure is its quietest window's, so that what the
    // page draws late for being opened, or a console answer that a slow turn bunches into one
    // window, does not count as the cost of a status.
    out[sec] = { rest: Infinity, slots: Infinity };
    for (let w = 0; w < WINDOWS; w++) {
      await page.evaluate(() => { window.__mutations = 0; window.__slotMutations = 0; });
      from += ANSWERS;
      await upTo(from);
      const counted = await page.evaluate(() => [window.__mutations, window.__slotMutations]);
      out[sec].rest = Math.min(out[sec].rest, counted[0] / ANSWERS);
      out[sec].slots = Math.min(out[sec].slots, counted[1] / ANSWERS);
    }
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
  // Everything outside the row costs what it costs without the filter (a margin for what a slow
  // turn bunches into a window).
  assert.deepEqual(PAGES.filter((p) => without[p].slots !== 0), []);
  assert.deepEqual(PAGES.filter((p) => withRack[p].rest > 1.5 * without[p].rest), []);
});
