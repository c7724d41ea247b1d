// A walk through every page of the window as a person sees it: each page in its main states, at
// the smallest, a 1024 by 768, a 1366 by 768, the default, two wide and short, a full-HD, a wide
// full-HD and a large window size, in English and Arabic, with device names of real length. On
// every stop the page is measured: no two controls of one row overlap, no text is clipped or
// overflows its box (the console picture's included), no text touches a box it is not in, no
// control is cut by a scrolling box too small to show it, the console picture beside a page shows
// whole, no label breaks inside a word, every Volumes fader stands upright with its minimum at the
// bottom, every meter colours a level alike at any width, the page's primary controls are in sight
// without scrolling, rows of one list line up, the sampler's pads keep the console's order, every
// canvas has drawn pixels.
// The console's activity list is full throughout, as after a while of use.
// The same walk runs in Chromium and in the real Linux window; screenshots of each page are kept
// for review.
import { cloudAnswers } from './cloud-records.mjs';
import { ConsoleStandIn } from './console.mjs';
import { INPUTS, OUTPUTS, filtersAnswer, padStatus, samplerStatus, sessionStatus, slotStatus } from './records.mjs';
import { writeFileSync } from 'node:fs';
import { StandIn, shotPath } from './harness.mjs';

// Window sizes in logical pixels: the window's minimum, two small screens (below the design size,
// so drawn at zoom 1 and laid out for their width), the start size, two wide and short windows
// (drawn at zoom 1, so the console picture stands beside the page), a full-HD screen, a wide screen
// of full-HD height (drawn zoomed, the page beside the picture in the width that leaves) and a
// large screen.
export const SIZES = [[820, 540], [1024, 768], [1366, 768], [1320, 920], [1760, 680], [1920, 600], [1920, 1080], [2560, 1080],
  [2560, 1440]];
// What each page is for: these controls are in sight at every size, with no scrolling.
export const PRIMARY = {
  'sec-home': ['#sec-home .go'], 'sec-mic': ['#fv-on', '#gain'], 'sec-filters': ['#addsel', '#addbtn'],
  'sec-sampler': ['#sm-banks', '#sm-stop'], 'sec-mixer': ['#gx-volumes .vstrip'], 'sec-routing': ['#gx-matrix input'],
  'sec-lighting': ['#gx-lightpreset', '#gx-lightapply'], 'sec-update': ['#upd-check'],
};
export const PAGES = ['sec-home', 'sec-mic', 'sec-filters', 'sec-effects', 'sec-sampler', 'sec-mixer', 'sec-routing',
  'sec-configure', 'sec-lighting', 'sec-vesko', 'sec-system', 'sec-update'];

// Measures what the window shows now (`sec` the page shown, `primary` its primary controls);
// returns one text per fault found.
export function probeLayout(sec, primary) {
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
  // The console picture is a drawing: its keys are placed over each other on purpose. So is a
  // meter's fill, which shows the part of its gradient that its level uncovers.
  const drawing = (e) => !!e.closest('#gx-device, .ring, :is(.bar, .hbar) > i');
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
      // A name too long for its list shows whole in the list's tooltip.
      if (ctx.measureText(o.textContent).width > room + 1 && e.title !== o.textContent) say(`clipped: ${name(e)} "${o.textContent}"`);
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
  // A fader's minimum is at its bottom end in every language: the thumb of a range input moves from
  // its inline start to its inline end as the value grows; turned on the screen, that way is up.
  for (const f of document.querySelectorAll('.page.on .vstrip input[type="range"]')) {
    const fs = getComputedStyle(f);
    const m = new DOMMatrixReadOnly(fs.transform === 'none' ? undefined : fs.transform);
    const way = fs.direction === 'rtl' ? -1 : 1;
    // Where the thumb goes on the screen as the value grows, per pixel of the track.
    const up = -m.b * way;
    const across = m.a * way;
    if (!(up > 0.9 && Math.abs(across) < 0.1)) {
      say(`fader minimum not at the bottom: ${f.closest('.vstrip').dataset.ch} (value grows ${up < -0.9 ? 'downwards' : 'sideways'})`);
    }
  }
  // A meter's colour is a function of its level: the colours are spread over the whole bar,
  // whatever the bar's width and the fill's. The fill (i) shows its gradient (i::before), which
  // spans the bar and stays in place however far the fill has moved in.
  const shift = (e, pseudo) => {
    const cs = getComputedStyle(e, pseudo);
    const x = (cs.translate === 'none' ? '0px' : cs.translate).split(' ')[0];
    return /%$/.test(x) ? parseFloat(x) / 100 * parseFloat(cs.width) : parseFloat(x);
  };
  for (const i of document.querySelectorAll('.bar > i, .hbar > i')) {
    const bar = i.parentElement;
    if (!shown(bar)) continue;
    const g = getComputedStyle(i, '::before');
    const size = g.backgroundSize.split(' ')[0];
    const gw = parseFloat(g.width);
    const bw = bar.clientWidth;
    const spread = size === 'auto' || size === '100%' ? gw : /px$/.test(size) ? parseFloat(size) : null;
    if (spread === null || Math.abs(spread - bw) > 1) say(`meter colours not by level: ${name(i)} spreads them over ${size} of a ${bw}px bar`);
    else if (Math.abs(shift(i) + shift(i, '::before')) > 1) say(`meter colours not by level: the gradient of ${name(i)} moves with its fill`);
  }
  // Meters grow from the side their sliders grow from: a range input's value grows from its inline
  // start, so in right to left both grow from the right. The fill is the part of its box that the
  // bar shows. A fill that is empty or full touches no side, or both, and tells nothing.
  const grows = (fill) => {
    const b = fill.parentElement.getBoundingClientRect();
    const r = fill.getBoundingClientRect();
    const left = Math.max(r.left, b.left);
    const right = Math.min(r.right, b.right);
    if (right - left < 2 || right - left > b.width - 2) return null;
    return Math.abs(left - b.left) <= 1 ? 'left' : Math.abs(right - b.right) <= 1 ? 'right' : 'neither';
  };
  const sliderSides = new Set([...document.querySelectorAll('.page.on input[type="range"]')]
    .filter((f) => shown(f) && !f.closest('.vstrip')).map((f) => (getComputedStyle(f).direction === 'rtl' ? 'right' : 'left')));
  for (const i of document.querySelectorAll('.page.on :is(.bar, .hbar) > i')) {
    const side = shown(i.parentElement) && grows(i);
    if (!side) continue;
    const slider = sliderSides.size === 1 ? [...sliderSides][0] : (getComputedStyle(i.parentElement).direction === 'rtl' ? 'right' : 'left');
    if (side !== slider) say(`meter grows from the ${side}, its sliders from the ${slider}: ${name(i)}`);
  }
  // Each LED meter of the console shows its own strip's level (--lv): its fill is squeezed to that
  // share of the meter's height. A meter still moving to a new level tells nothing yet.
  const moving = new Set(document.getAnimations().map((a) => a.effect && a.effect.target));
  for (const strip of document.querySelectorAll('#gx-device .gx-strip')) {
    const lv = parseFloat(strip.style.getPropertyValue('--lv')) || 0;
    for (const led of strip.querySelectorAll('.led')) {
      if (!shown(led) || moving.has(led)) continue;
      const s = getComputedStyle(led, '::after').scale.split(' ');
      const got = s[0] === 'none' ? 100 : 100 * parseFloat(s[1] ?? s[0]);
      if (Math.abs(got - lv) > 0.5) say(`meter shows ${got.toFixed(1)}% for its strip's level ${lv}%: ${name(led)}`);
    }
  }
  // No label breaks inside a word (texts the user may copy, such as paths, may).
  const broken = new Set();
  for (const e of all) {
    if (['SELECT', 'OPTION', 'INPUT', 'TEXTAREA'].includes(e.tagName)) continue;
    const es = getComputedStyle(e);
    if ((es.userSelect || es.webkitUserSelect) === 'text') continue;
    for (const n of e.childNodes) {
      if (n.nodeType !== 3) continue;
      for (const w of n.data.matchAll(/[^\s\/\\\-\u2013\u00b7\u2192]{2,}/g)) {
        const r = document.createRange();
        r.setStart(n, w.index);
        r.setEnd(n, w.index + w[0].length);
        const tops = [...r.getClientRects()].filter((b) => b.width > 0.5).map((b) => b.top);
        if (tops.length > 1 && Math.max(...tops) - Math.min(...tops) > 2) broken.add(`${name(e)} "${w[0]}"`);
      }
    }
  }
  for (const b of broken) say(`label breaks inside a word: ${b}`);
  // The page's primary controls are in sight: inside the window and inside every box that scrolls
  // around them, at the scroll position the page opens with.
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  for (const q of primary || []) {
    const list = [...document.querySelectorAll(q)].filter(shown);
    if (!list.length) say(`primary control missing: ${q}`);
    for (const e of list) {
      const r = e.getBoundingClientRect();
      let out = r.left < -1 || r.top < -1 || r.right > vw + 1 || r.bottom > vh + 1 ? 'the window' : '';
      for (let up = e.parentElement; up && !out; up = up.parentElement) {
        const us = getComputedStyle(up);
        if (!scrolls(us) && !/hidden|clip/.test(us.overflowX + us.overflowY)) continue;
        const u = up.getBoundingClientRect();
        if (r.left < u.left - 1 || r.top < u.top - 1 || r.right > u.right + 1 || r.bottom > u.bottom + 1) out = name(up);
      }
      if (out) say(`primary control out of sight: ${name(e)} beyond ${out}`);
    }
  }
  // Rows of one list line their controls up: the rows of a run of sibling label rows start their
  // first control at the same x.
  const ROW = '.gxrow, .gain, .hm-row, .lightrow, .cfg-row';
  const seenRuns = new Set();
  for (const row of document.querySelectorAll('.page.on :is(' + ROW + ')')) {
    if (!shown(row) || seenRuns.has(row)) continue;
    const run = [];
    for (let x = row; x; x = x.nextElementSibling) {
      if (!shown(x)) continue;
      if (!x.matches(ROW)) break;
      run.push(x);
      seenRuns.add(x);
    }
    const starts = run.map((x) => {
      const c = x.querySelector('input, select, .bar, .lsw, button');
      return c && shown(c) ? [x, c.getBoundingClientRect().left, c.getBoundingClientRect().right] : null;
    }).filter(Boolean);
    if (starts.length < 2) continue;
    const rtl = getComputedStyle(row).direction === 'rtl';
    const xs = starts.map((t) => Math.round(rtl ? t[2] : t[1]));
    if (Math.max(...xs) - Math.min(...xs) > 1) say(`rows not lined up: ${starts.map((t) => name(t[0])).join(', ')} start at ${xs.join(', ')}`);
  }
  // The console picture: its printed labels and its channel screens are whole.
  for (const e of document.querySelectorAll('#gx-device *')) {
    if (e instanceof SVGElement || !shown(e) || e.closest('.gx-overlay')) continue;
    const es = getComputedStyle(e);
    if (e.tagName === 'SELECT') {
      const o = e.options[e.selectedIndex];
      if (!o) continue;
      ctx.font = `${es.fontStyle} ${es.fontWeight} ${es.fontSize} ${es.fontFamily}`;
      const t = es.textTransform === 'uppercase' ? o.textContent.toUpperCase() : o.textContent;
      const ls = parseFloat(es.letterSpacing) || 0;
      const room = e.clientWidth - parseFloat(es.paddingLeft) - parseFloat(es.paddingRight);
      if (ctx.measureText(t).width + ls * (t.length - 1) > room + 1) say(`clipped in the picture: ${name(e)} "${o.textContent}"`);
      continue;
    }
    // A pad's sound name ends in an ellipsis when it is longer than the pad.
    if (![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) || es.textOverflow === 'ellipsis') continue;
    if (e.scrollWidth - e.clientWidth > 1 || e.scrollHeight - e.clientHeight > 1) say(`clipped in the picture: ${name(e)} "${e.textContent.trim().slice(0, 20)}"`);
  }
  // The sampler's pad list is laid out as the console's pads, in every language: top left,
  // top right, then bottom left, bottom right.
  const pads = [...document.querySelectorAll('.page.on #sm-pads > .sm-pad')].map((x) => x.getBoundingClientRect());
  if (pads.length === 4 && shown(document.getElementById('sm-pads'))) {
    const cols = pads[0].right <= pads[1].left + 1 && pads[2].right <= pads[3].left + 1;
    const rows = pads[0].bottom <= pads[2].top + 1 && pads[1].bottom <= pads[3].top + 1;
    // One column (a narrow window) keeps the order top to bottom.
    const stack = pads.every((b, k) => k === 0 || pads[k - 1].bottom <= b.top + 1);
    if (!(cols && rows) && !stack) say('pad grid not in the console\'s order: top left, top right, bottom left, bottom right');
  }
  // Text reads on the screen: its size times the window's zoom is at least 11px. The console
  // picture is a drawing of the console at its own scale and is left out.
  const wz = Number(document.documentElement.style.getPropertyValue('--wz')) || 1;
  for (const e of all) {
    if (drawing(e) || zoomed(e)) continue;
    if (e.tagName !== 'SELECT' && ![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const px = parseFloat(getComputedStyle(e).fontSize) * wz;
    if (px < 10.95) say(`text below 11px on screen: ${name(e)} "${e.textContent.trim().slice(0, 30)}" at ${px.toFixed(1)}px`);
  }
  // Where the console picture stands beside the page (a wide window), it is in sight whole at the
  // scroll position the page opens with: the main view does not carry its bottom under the footer.
  const view = document.getElementById('view-main');
  if (getComputedStyle(view).display === 'grid' && shown(card)) {
    const r = card.getBoundingClientRect();
    const v = view.getBoundingClientRect();
    const end = v.top + view.clientTop + view.clientHeight;
    if (r.bottom > end + 1) say(`console picture cut: its bottom ${Math.round(r.bottom - end)}px beyond the main view's end`);
  }
  // A box of the page shows a scroll bar only for content: one whose content would fit but for
  // its own end padding (a few pixels short of its content) shows a scroll bar for nothing.
  const page = document.querySelector('.page.on');
  for (const e of [page, ...page.querySelectorAll('*')]) {
    if (!shown(e)) continue;
    const es = getComputedStyle(e);
    if (!scrolls(es)) continue;
    const tall = /auto|scroll/.test(es.overflowY) ? e.scrollHeight - e.clientHeight : 0;
    const wide = /auto|scroll/.test(es.overflowX) ? e.scrollWidth - e.clientWidth : 0;
    const endPad = parseFloat(es.direction === 'rtl' ? es.paddingLeft : es.paddingRight);
    if (tall > 1 && tall <= parseFloat(es.paddingBottom) + 1) say(`scroll bar for nothing: ${name(e)} is ${tall}px short of its content and end padding`);
    if (wide > 1 && wide <= endPad + 1) say(`scroll bar for nothing: ${name(e)} is ${wide}px narrower than its content and end padding`);
  }
  // A box of the page that scrolls inside is not too small for what it holds: at the scroll
  // position the page opens with, its edge does not cut through a control that takes a third or
  // more of its height (or width). A row cut at the end of a long list is what scrolling is for;
  // a colour wheel cut by a box of its own size is a box too small.
  for (const box of [page, ...page.querySelectorAll('*')]) {
    if (!shown(box)) continue;
    const bs = getComputedStyle(box);
    const tall = /auto|scroll/.test(bs.overflowY) && box.scrollHeight - box.clientHeight > 1;
    const wide = /auto|scroll/.test(bs.overflowX) && box.scrollWidth - box.clientWidth > 1;
    if (!tall && !wide) continue;
    const b = box.getBoundingClientRect();
    const [top, left] = [b.top + box.clientTop, b.left + box.clientLeft];
    const [bottom, right] = [top + box.clientHeight, left + box.clientWidth];
    // Whether [lo, hi] runs across the edge a or the edge z.
    const across = (lo, hi, a, z) => (lo < a - 1 && hi > a + 1) || (lo < z - 1 && hi > z + 1);
    for (const c of box.querySelectorAll('input, select, button, textarea, canvas, label:has(input)')) {
      if (!shown(c)) continue;
      const r = c.getBoundingClientRect();
      const inX = r.right > left + 1 && r.left < right - 1;
      const inY = r.bottom > top + 1 && r.top < bottom - 1;
      const cutY = tall && inX && across(r.top, r.bottom, top, bottom) && r.height >= box.clientHeight / 3;
      const cutX = wide && inY && across(r.left, r.right, left, right) && r.width >= box.clientWidth / 3;
      if (cutY || cutX) say(`cut by a box too small for it: ${name(c)} by ${name(box)}`);
    }
  }
  // Text keeps clear of the boxes it is not in: a line of text (its whole line, leading included)
  // comes no nearer than 2px to the border or fill of a box that does not hold it. A note set
  // against the next row's edge reads as part of that row. Only what shows counts (the part of a
  // box or line inside every box that cuts or scrolls around it), and only boxes that scroll with
  // the text: content passing under the footer as the main view scrolls is not set against it.
  const clips = new Map();
  const clipOf = (x) => {
    if (!x) return [-Infinity, -Infinity, Infinity, Infinity];
    if (!clips.has(x)) {
      const c = clipOf(x.parentElement);
      const xs = getComputedStyle(x);
      if (/hidden|clip|auto|scroll/.test(xs.overflowX + xs.overflowY)) {
        const r = x.getBoundingClientRect();
        const [l, t] = [r.left + x.clientLeft, r.top + x.clientTop];
        clips.set(x, [Math.max(c[0], l), Math.max(c[1], t), Math.min(c[2], l + x.clientWidth), Math.min(c[3], t + x.clientHeight)]);
      } else clips.set(x, c);
    }
    return clips.get(x);
  };
  // The part of [left, top, right, bottom] inside clip c, or null.
  const seen = (b, c) => {
    const v = [Math.max(b[0], c[0]), Math.max(b[1], c[1]), Math.min(b[2], c[2]), Math.min(b[3], c[3])];
    return v[2] - v[0] >= 1 && v[3] - v[1] >= 1 ? v : null;
  };
  // The nearest box, from x itself up, whose scrolling moves x's content.
  const scroller = (x) => {
    for (let up = x; up; up = up.parentElement) if (scrolls(getComputedStyle(up))) return up;
    return null;
  };
  const painted = (c) => {
    const n = (c.match(/[\d.]+/g) || []).map(Number);
    return n.length === 3 || (n.length === 4 && n[3] > 0);
  };
  const boxes = [];
  for (const x of all) {
    if (drawing(x) || zoomed(x)) continue;
    const xs = getComputedStyle(x);
    const fill = painted(xs.backgroundColor) || xs.backgroundImage !== 'none';
    if (!fill && !['Top', 'Right', 'Bottom', 'Left'].some((k) => parseFloat(xs[`border${k}Width`]) > 0 && painted(xs[`border${k}Color`]))) continue;
    const r = x.getBoundingClientRect();
    const v = seen([r.left, r.top, r.right, r.bottom], clipOf(x.parentElement));
    if (v) boxes.push([x, v, scroller(x.parentElement)]);
  }
  for (const e of all) {
    if (drawing(e) || zoomed(e)) continue;
    const lh = parseFloat(getComputedStyle(e).lineHeight);
    const moves = scroller(e);
    for (const n of e.childNodes) {
      if (n.nodeType !== 3 || !n.data.trim()) continue;
      // The words only, without the white space around them.
      const range = document.createRange();
      range.setStart(n, n.data.search(/\S/));
      range.setEnd(n, n.data.trimEnd().length);
      for (const t of range.getClientRects()) {
        if (t.width < 1) continue;
        const lead = lh > t.height ? (lh - t.height) / 2 : 0;
        const v = seen([t.left, t.top - lead, t.right, t.bottom + lead], clipOf(e));
        if (!v) continue;
        for (const [x, r, xm] of boxes) {
          if (x.contains(n) || xm !== moves) continue;
          const w = Math.min(v[2], r[2]) - Math.max(v[0], r[0]);
          const h = Math.min(v[3], r[3]) - Math.max(v[1], r[1]);
          // Less than 2px apart across one axis while side by side along the other.
          if ((w > 1 && h > -2) || (h > 1 && w > -2)) say(`text against a box: ${name(e)} "${n.data.trim().slice(0, 30)}" and ${name(x)}`);
        }
      }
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

// The window's zoom factor for a window size, as the frame script fits it: never below 1.
export const zoomFor = (w, h) => Math.round(Math.min(1.3, Math.max(1, Math.min(w / 1280, h / 860))) * 100) / 100;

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
  // Two faders muted: their channels carry the muted mark on Volumes.
  gx.state.fader_muted = [false, true, false, true];
  const plugins = ['NoiseGATE Pro', 'Vedare EQ', 'Warm Compressor', 'Broken Reverb'].map((name, i) => ({
    path: `C:\\Program Files\\Common Files\\VST3\\${name}.vst3`, cid: String(i).repeat(32), name, vendor: 'Vendor', kind: i === 2 ? 'VST2' : 'VST3' }));
  const pads = [0, 1, 2].map((b) => [0, 1, 2, 3].map((p) => (b === 0 && p < 3
    ? padStatus({ name: ['Applause', 'Drum roll and a long name for a pad', 'Air horn'][p], path: 'C:\\Sounds\\' + p + '.wav', seconds: 2.5 + p, playing: p === 0 })
    : padStatus())));
  return {
    status: sessionStatus({
      running: true, ai_focus: true, input: 'Chat Mic (TC-HELICON GoXLR)', output: 'Sample (TC-HELICON GoXLR)', in_peak_db: [-12], out_peak_db: [-14],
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
// Device names as Windows gives them on a real desk, beside the console's own.
export const DESK = {
  input: 'Microphone (High Definition Audio Device)', output: 'Speakers (Realtek(R) High Definition Audio)',
  hear: 'Headphones (2- Arctis Nova Pro Wireless Game Audio)',
};
export function walkStandIn() {
  const stand = new StandIn();
  stand.answers.devices = { inputs: [...INPUTS, DESK.input], outputs: [...OUTPUTS, DESK.output, DESK.hear] };
  const gx = new ConsoleStandIn();
  gx.attach(stand);
  stand.console = gx;
  return stand;
}

// The page storage of a user who chose the GoXLR, in the given language.
export const walkStorage = (lang) => ({ 'quorvel.mixer': 'goxlr', 'quorvel.lang': lang,
  'quorvel.settings': JSON.stringify({ input: DESK.input, output: DESK.output, hear: { on: false, dev: DESK.hear, db: 0 } }) });

const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));

// Walks every page of `target` ({ name, page, stand, resize(w, h), reload() }) in both states, at
// every size, in the language the page was opened in; returns the faults, each with where it was
// seen. Screenshots are taken at the start size and the smallest.
export async function walkPages(target, lang) {
  const { page, stand } = target;
  const faults = [];
  const gx = stand.console;
  const spent = { resize: 0, state: 0, page: 0, probe: 0, shot: 0 };
  let t = Date.now();
  const lap = (k) => { const n = Date.now(); spent[k] += n - t; t = n; };
  // A console in use for a while: its activity list holds as many notes as the worker keeps, so
  // every stop sees the System page with a full list.
  const notes = ['SetVolume', 'SetRoute', 'SetFaderMute', 'AssignFader', 'Button behaviour saved', 'SetLighting',
    'Refused: enabling +48V phantom power requires explicit confirmation', 'SetMicGain', 'SetEncoder', 'SetVoiceFx'];
  while (gx.log.length < 30) gx.note(notes[gx.log.length % notes.length]);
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
        const args = `${JSON.stringify(sec)}, ${JSON.stringify(PRIMARY[sec] || [])}`;
        const probe = sec === 'sec-lighting' ? `(${probeLayout})(${args})` : `(() => { ${open}; return (${probeLayout})(${args}); })()`;
        for (const f of await page.evaluate(probe)) faults.push(`${target.name} ${lang} ${w}x${h} ${which} ${sec}: ${f}`);
        lap('probe');
        if (w === 1320 && which === 'busy') await page.screenshot({ path: shotPath(`walk-${target.name}-${lang}-${which}-${sec}`) });
        if (w === 820 && which === 'busy') await page.screenshot({ path: shotPath(`walk-${target.name}-${lang}-${which}-${sec}-smallest`) });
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
