// Page switching, jump buttons and the Home page, which shows the switches and meters of their
// own pages and asks the native side for nothing.
// Takes: everyWhileSeen and $ (shared.js); nothing else of the other modules: it copies what
//   their pages show.
// Gives: nothing.
import { $, everyWhileSeen, fillOf, showFill } from './shared.js';

const nav = $('secnav');
const main = $('view-main');

for (const btn of nav.querySelectorAll('button[data-sec]')) {
  btn.addEventListener('click', () => {
    for (const other of nav.querySelectorAll('button[data-sec]')) {
      other.classList.toggle('on', other === btn);
    }
    main.scrollTop = 0;
    // The style sheet arranges the main view by the page it shows.
    main.dataset.page = btn.dataset.sec;
    for (const page of main.querySelectorAll(':scope > section.page')) {
      page.classList.toggle('on', page.id === btn.dataset.sec);
    }
  });
}

// A jump behaves exactly like the navigation.
document.addEventListener('click', (e) => {
  const from = e.target instanceof Element ? e.target.closest('[data-go]') : null;
  if (!from) return;
  for (const btn of nav.querySelectorAll('button[data-sec]')) {
    if (btn.dataset.sec === from.dataset.go) {
      btn.click();
      return;
    }
  }
});

const home = $('sec-home');
$('hm-fv').addEventListener('change', () => $('fv-on').click());
$('hm-hy').addEventListener('change', () => $('hy-on').click());

const bars = [['hm-in', 'gx-miclvl2'], ['hm-out', 'fv-lvl']];
const texts = [['hm-indb', 'gx-micdb2'], ['hm-outdb', 'fv-db'], ['hm-fvstate', 'fv-state'], ['hm-n', 'plugins']];
const switches = [['hm-fv', 'fv-on'], ['hm-hy', 'hy-on']];

// Each property is written only when it differs, so an unchanged Home causes no work.
function copy() {
  if (document.hidden || !home.classList.contains('on')) return;
  for (const [to, from] of bars) showFill($(to), fillOf($(from)) || '0%');
  for (const [to, from] of texts) {
    const t = $(from).textContent;
    const el = $(to);
    if (el.textContent !== t) el.textContent = t;
  }
  for (const [to, from] of switches) {
    const src = $(from);
    const el = $(to);
    if (el.checked !== src.checked) el.checked = src.checked;
    if (el.disabled !== src.disabled) el.disabled = src.disabled;
  }
}
everyWhileSeen(copy, 60);
