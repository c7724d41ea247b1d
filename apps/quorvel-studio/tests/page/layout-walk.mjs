// A walk through every page of the window as a person sees it: each page in its main states, at
// the smallest, the default and a large window size, in English and Arabic. On every stop the
// page is measured: no two controls of one row overlap, no text is clipped or overflows its box,
// every Volumes fader stands upright, every canvas has drawn pixels. The same walk runs in
// Chromium and in the real Linux window; screenshots of each page are kept for review.
import { cloudAnswers } from './cloud-records.mjs';
import { ConsoleStandIn } from './console.mjs';
import { filtersAnswer, padStatus, samplerStatus, sessionStatus, slotStatus } from './records.mjs';
import { writeFileSync } from 'node:fs';
import { StandIn, shotPath } from './harness.mjs';

// Window sizes in logical pixels: the window's minimum, its start size, a large screen.
export const SIZES = [[820, 540], [1320, 920], [2560, 1440]];
export const PAGES = ['sec-home', 'sec-mic', 'sec-filters', 'sec-effects', 'sec-sampler', 'sec-mixer', 'sec-routing',
  'sec-configure', 'sec-lighting', 'sec-vesko', 'sec-system', 'sec-update'];

// Measures what the window shows now; returns one text per fault found.
export function probeLayout() {
  const faults = [];
  const say = (t) => { if (!faults.includes(t)) faults.push(t); };
  const name = (e) => {
    let s = e.tagName.toLowerCase();
    if (e.id) return s + '#' + e.id;
    if (typeof e.className === 'string' && e.className.trim()) s += '.' + e.className.trim().split(/\s+/).join('.');
    const up = e.parentElement && e.parentElement.closest('[id]');
    return (up ? '#' + up.id + ' ' : '') + s;
  };
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const s = getComputedStyle(e);
    return s.visibility !== 'hidden' && s.display !== 'none';
  };
  const scrolls = (s) => /auto|scroll/.test(s.overflowX) || /auto|scroll/.test(s.overflowY);
  const card = document.getElementById('device-card');
  const roots = [document.querySelector('header'), document.getElementById('secnav'), document.querySelector('footer'),
    document.querySelector('.page.on'), getComputedStyle(card).display !== 'none' ? card : null].filter(Boolean);
  const all = roots.flatMap((r) => [r, ...r.querySelectorAll('*')]).filter((e) => !(e instanceof SVGElement) && shown(e));
  // The console picture is a drawing: its keys are placed over each other on purpose.
  const drawing = (e) => !!e.closest('#gx-device, .ring');
  // Boxes drawn at a zoom of their own (the window buttons keep their size on screen) are measured
  // in different units by different web views: they are left out.
  const zooms = new Map();
  const zoomed = (e) => {
    if (!e || e === document.documentElement) return false;
    if (!zooms.has(e)) zooms.set(e, getComputedStyle(e).zoom !== '1' || zoomed(e.parentElement));
    return zooms.get(e);
  };
  const ctx = document.createElement('canvas').getContext('2d');
  for (const e of all) {
    const s = getComputedStyle(e);
    // Controls of one row (the flow children of a flex or grid container) never overlap.
    if (/flex|grid/.test(s.display) && !drawing(e)) {
      const kids = [...e.children].filter((k) => shown(k) && !/absolute|fixed/.test(getComputedStyle(k).position) && !zoomed(k));
      const boxes = kids.map((k) => k.getBoundingClientRect());
      for (let i = 0; i < kids.length; i++) {
        for (let j = i + 1; j < kids.length; j++) {
          const a = boxes[i];
          const b = boxes[j];
          const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (w > 1 && h > 1) say(`overlap: ${name(kids[i])} and ${name(kids[j])}`);
        }
      }
    }
    const tag = e.tagName;
    if (tag === 'SELECT' && !drawing(e)) {
      // The chosen entry's text fits beside the list's arrow.
      const o = e.options[e.selectedIndex];
      if (!o) continue;
      ctx.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 16;
      if (ctx.measureText(o.textContent).width > room + 1) say(`clipped: ${name(e)} "${o.textContent}"`);
      continue;
    }
    if (['INPUT', 'TEXTAREA', 'CANVAS', 'IMG', 'OPTION'].includes(tag)) continue;
    const text = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (s.display !== 'inline' && !scrolls(s) && !(s.display === 'contents')) {
      // Content wider or taller than the box that holds it spills out or is cut.
      const over = e.scrollWidth - e.clientWidth > 1 ? 'wide' : e.scrollHeight - e.clientHeight > 1 ? 'tall' : '';
      if (over && !drawing(e)) say(`overflows (${over}): ${name(e)}`);
    }
    if (!text || drawing(e) || zoomed(e)) continue;
    // Text inside a box that cuts (or the window) stays inside it.
    const range = document.createRange();
    range.selectNodeContents(e);
    const t = range.getBoundingClientRect();
    if (t.width < 1) continue;
    for (let up = e; up; up = up.parentElement) {
      const us = up === e ? s : getComputedStyle(up);
      // What a scrolling box holds beyond its edge is reached by scrolling it.
      if (up !== e && scrolls(us)) break;
      if (up !== document.body && !/hidden|clip/.test(us.overflowX + us.overflowY)) continue;
      const r = up.getBoundingClientRect();
      if (t.left < r.left - 1 || t.right > r.right + 1 || t.top < r.top - 1 || t.bottom > r.bottom + 1) {
        say(`clipped: ${name(e)} "${e.textContent.trim().slice(0, 40)}" by ${name(up)}`);
        break;
      }
    }
  }
  // Every Volumes fader stands upright on the screen. A range input is drawn along its inline axis
  // only in horizontal writing (not every web view draws a vertical one), so an upright fader is
  // one laid out wide and turned.
  for (const f of document.querySelectorAll('.page.on .vstrip input[type="range"]')) {
    const r = f.getBoundingClientRect();
    const laid = getComputedStyle(f).writingMode === 'horizontal-tb' && f.offsetWidth > 2 * f.offsetHeight;
    if (!(laid && r.height > 2 * r.width)) {
      say(`fader not vertical: ${f.closest('.vstrip').dataset.ch} laid out ${f.offsetWidth}x${f.offsetHeight}, shown ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
  }
  // Every canvas shown has drawn pixels.
  for (const c of document.querySelectorAll('canvas')) {
    if (!shown(c)) continue;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let lit = false;
    for (let i = 3; i < d.length && !lit; i += 4) lit = d[i] > 0;
    if (!lit) say(`blank canvas: ${name(c)}`);
  }
  return faults;
}

// The window's zoom factor for a window size, as the frame script fits it.
export const zoomFor = (w, h) => Math.round(Math.min(1.3, Math.max(0.5, Math.min(w / 1280, h / 860))) * 100) / 100;

// The two states every page is seen in.
function quiet(gx) {
  gx.unplug();
  const offline = () => { throw 'offline'; };
  return {
    status: sessionStatus(), filters: filtersAnswer(), sampler_status: samplerStatus(),
    ...Object.fromEntries(Object.keys(cloudAnswers()).map((k) => [k, offline])),
  };
}
function busy(gx) {
  gx.replug();
  gx.note('Connected to GoXLR S220202153DI7, firmware 1.5.0.0, driver 5.12.0 (the console answered every request)');
  const plugins = ['NoiseGATE Pro', 'Vedare EQ', 'Warm Compressor', 'Broken Reverb'].map((name, i) => ({
    path: `C:\\Program Files\\Common Files\\VST3\\${name}.vst3`, cid: String(i).repeat(32), name, vendor: 'Vendor', kind: i === 2 ? 'VST2' : 'VST3' }));
  const pads = [0, 1, 2].map((b) => [0, 1, 2, 3].map((p) => (b === 0 && p < 3
    ? padStatus({ name: ['Applause', 'Drum roll and a long name for a pad', 'Air horn'][p], path: 'C:\\Sounds\\' + p + '.wav', seconds: 2.5 + p, playing: p === 0 })
    : padStatus())));
  return {
    status: sessionStatus({
      running: true, input: 'Chat Mic (TC-HELICON GoXLR)', output: 'Sample (TC-HELICON GoXLR)', in_peak_db: [-12], out_peak_db: [-14],
      slots: [
        slotStatus({ name: 'NoiseGATE Pro', loaded: true, avg_us: 41, quick: { id: 3, title: 'Threshold', value: 0.4, text: '-40 dB' } }),
        slotStatus({ name: 'Vedare EQ', loaded: true, avg_us: 12, bypass: true, last_edit: 'Band 3 gain' }),
        slotStatus({ name: 'Broken Reverb', loaded: false, load_error: 'the plug-in did not load: missing library' }),
      ],
    }),
    filters: filtersAnswer({ plugins }),
    sampler_status: samplerStatus({ pads }),
    ...cloudAnswers(),
  };
}

// What shows that the page has taken in a state's answers.
function settledIn(which) {
  const gx = !document.getElementById('gx-device').classList.contains('off');
  const slots = document.querySelectorAll('#slots .slot').length;
  const lib = document.getElementById('addsel').options.length;
  const pads = [...document.querySelectorAll('#sm-pads b')].some((b) => b.textContent === 'Applause');
  return which === 'busy' ? gx && slots === 3 && lib === 5 && pads : !gx && slots === 0 && lib === 1 && !pads;
}

// A stand-in whose answers the walk switches between the two states.
export function walkStandIn() {
  const stand = new StandIn();
  const gx = new ConsoleStandIn();
  gx.attach(stand);
  stand.console = gx;
  return stand;
}

// The page storage of a user who chose the GoXLR, in the given language.
export const walkStorage = (lang) => ({ 'quorvel.mixer': 'goxlr', 'quorvel.lang': lang });

const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));

// Walks every page of `target` ({ name, page, stand, resize(w, h), reload() }) in both states, at
// every size, in the language the page was opened in; returns the faults, each with where it was
// seen. Screenshots are taken at the start size.
export async function walkPages(target, lang) {
  const { page, stand } = target;
  const faults = [];
  const gx = stand.console;
  const spent = { resize: 0, state: 0, page: 0, probe: 0, shot: 0 };
  let t = Date.now();
  const lap = (k) => { const n = Date.now(); spent[k] += n - t; t = n; };
  for (const [w, h] of SIZES) {
    await target.resize(w, h);
    const z = zoomFor(w, h);
    // The zoom alone does not show the new size: many sizes share one zoom, and a window manager
    // under load can apply the height before the width.
    await page.waitForFunction(([ww, hh, zz]) => {
      const now = Number(document.documentElement.style.getPropertyValue('--wz') || 1);
      return now === zz && Math.abs(innerWidth * zz - ww) <= 2 && Math.abs(innerHeight * zz - hh) <= 2;
    }, [w, h, z], { timeout: 120000 });
    lap('resize');
    for (const which of ['quiet', 'busy']) {
      Object.assign(stand.answers, which === 'busy' ? busy(gx) : quiet(gx));
      // The filter list is read at start-up and on every rescan.
      await page.evaluate(() => document.getElementById('scan').click());
      try {
        await page.waitForFunction(settledIn, which, { timeout: 120000 });
      } catch (e) {
        const seen = await page.evaluate(() => [document.getElementById('gx-state').textContent, document.querySelectorAll('#slots .slot').length,
          document.getElementById('addsel').options.length, document.getElementById('scanmsg').textContent]);
        throw new Error(`the ${which} state did not show at ${w}x${h}: ${JSON.stringify(seen)}`);
      }
      lap('state');
      for (const sec of PAGES) {
        // Showing a page and measuring it is one call: measuring lays the page out at once.
        const open = `document.querySelector('#secnav button[data-sec="${sec}"]').click()`;
        // The wheel is drawn by an observer of its size, which runs with the next frame.
        if (sec === 'sec-lighting') {
          await page.evaluate(open);
          await (target.name === 'webkit'
            ? page.evaluate(() => { window.__framed = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__framed = true; })); })
              .then(() => page.waitForFunction(() => window.__framed))
            : page.evaluate(frames));
        }
        lap('page');
        const probe = sec === 'sec-lighting' ? `(${probeLayout})()` : `(() => { ${open}; return (${probeLayout})(); })()`;
        for (const f of await page.evaluate(probe)) faults.push(`${target.name} ${lang} ${w}x${h} ${which} ${sec}: ${f}`);
        lap('probe');
        if (w === 1320 && which === 'busy') await page.screenshot({ path: shotPath(`walk-${target.name}-${lang}-${which}-${sec}`) });
        lap('shot');
      }
    }
  }
  console.log(`${target.name} ${lang}: ms spent ${JSON.stringify(spent)}`);
  return faults;
}

// Keeps the faults beside the screenshots, one a line, for review.
export function report(faults, name) {
  writeFileSync(shotPath(`walk-${name}-faults`).replace(/\.png$/, '.txt'), faults.join('\n') + '\n');
}
