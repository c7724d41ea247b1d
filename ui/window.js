// The window frame drawn by the page (the window has no system title bar) and the page's zoom:
// the layout is made for a design size and scaled up with a larger window. A smaller window is
// not scaled down: the page's smallest text is 11px, the least that still reads, so there the
// style sheet's size rules reflow the layout instead.
// Takes: the shell's window.__QUORVEL__ (its window and web view operations).
// Gives: nothing.
import { $ } from './shared.js';

const DESIGN_W = 1280;
const DESIGN_H = 860;
const MIN_ZOOM = 1;
const MAX_ZOOM = 1.3;
const DRAG = 'data-quorvel-drag-region';

const shell = window.__QUORVEL__;
const win = shell && shell.window;
const root = document.documentElement;

const ICON_SVG = {
  min: '<svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 5.5h8"/></svg>',
  max: '<svg viewBox="0 0 10 10" aria-hidden="true"><rect x="1" y="1" width="8" height="8" rx="1.5"/></svg>',
  restore: '<svg viewBox="0 0 10 10" aria-hidden="true"><rect x="1" y="3" width="6" height="6" rx="1.2"/>' +
    '<path d="M3 3V2.2C3 1.5 3.5 1 4.2 1H7.8C8.5 1 9 1.5 9 2.2v3.6C9 6.5 8.5 7 7.8 7H7"/></svg>',
  close: '<svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7"/></svg>',
};

function button(cls, title, icon, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.title = title;
  b.innerHTML = ICON_SVG[icon];
  b.addEventListener('click', () => {
    if (win) action().catch(() => {});
  });
  return b;
}

function controls() {
  const box = document.createElement('div');
  box.className = 'winctl';
  box.append(
    button('wc-min', 'Minimize', 'min', () => win.minimize()),
    button('wc-max', 'Maximize', 'max', () => win.toggleMaximize()),
    button('wc-close', 'Close', 'close', () => win.close()));
  return box;
}

const header = $('header');
const brand = $('brand');
for (const el of [header, brand, $('stats'), $('product'), brand.querySelector('img')]) {
  el.setAttribute(DRAG, '');
}
header.append(controls());
const picker = $('picker');
const bar = document.createElement('div');
bar.className = 'pickbar';
bar.setAttribute(DRAG, '');
bar.append(controls());
picker.prepend(bar);

function paintMaximized() {
  const asked = win ? win.isMaximized().then((m) => m === true, () => false) : Promise.resolve(false);
  asked.then((maximized) => {
    for (const b of document.querySelectorAll('.wc-max')) {
      const title = maximized ? 'Restore' : 'Maximize';
      if (b.title === title) continue;
      b.title = title;
      b.innerHTML = ICON_SVG[maximized ? 'restore' : 'max'];
    }
  });
}

let zoom = 1;
let busy = false;
// The web view keeps its zoom when the page reloads, while this script starts again at 1: the
// first fit sets the factor even when it is 1.
let fitted = false;
function fit() {
  const webview = shell && shell.webview;
  if (!webview || typeof webview.setZoom !== 'function' || busy) return;
  const w = window.innerWidth * zoom;
  const h = window.innerHeight * zoom;
  const raw = Math.min(w / DESIGN_W, h / DESIGN_H);
  const next = Math.round(Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, raw)) * 100) / 100;
  // Both are whole hundredths: a change of less than 0.01 is no change.
  if (fitted && Math.round(next * 100) === Math.round(zoom * 100)) return;
  busy = true;
  webview.setZoom(next).then(() => {
    zoom = next;
    fitted = true;
    root.style.setProperty('--wz', String(next));
  }, () => {}).finally(() => {
    busy = false;
    requestAnimationFrame(fit);
  });
}

let frame = 0;
window.addEventListener('resize', () => {
  cancelAnimationFrame(frame);
  frame = requestAnimationFrame(() => {
    fit();
    paintMaximized();
  });
});

fit();
paintMaximized();
