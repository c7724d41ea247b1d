// The mixer picker: the cards of the mixers, their photos, and the choice, kept for the next start.
// Takes: the typed command call and the stored settings (shared.js).
// Gives: the document event "quorvel:device" with the chosen mixer.
import { $, afterModules, COMMAND_ARGS, invoke, readStored, writeStored } from './shared.js';

Object.assign(COMMAND_ARGS, { device_photo: { id: 'text' } });

const MIXERS = [
  { id: 'goxlr', name: 'GoXLR / GoXLR Mini', maker: 'TC-Helicon', ready: true },
  { id: 'vedare', name: 'Stream Deck + XLR Dock', maker: 'Vedare', ready: false },
  { id: 'rode', name: 'RØDECaster', maker: 'RØDE', ready: false },
];

// Our own drawings of the three mixers, 320 by 150 units, in the page's dark colours.
const MIXER_SVG = {
  goxlr: '<svg viewBox="0 0 320 150" xmlns="http://www.w3.org/2000/svg">' +
    '<path d="M22 14h276l12 12v98l-12 12H22l-12-12V26z" fill="#1c1f24" stroke="#050506" stroke-width="2"/>' +
    '<g stroke-linecap="round" stroke-width="4">' +
    '<path d="M38 42v70" stroke="#35c8f0"/><path d="M64 42v70" stroke="#9a6cff"/>' +
    '<path d="M90 42v70" stroke="#3ddc97"/><path d="M116 42v70" stroke="#ffb547"/></g>' +
    '<g fill="#d5d9dd"><rect x="31" y="70" width="14" height="9" rx="2"/><rect x="57" y="56" width="14" height="9" rx="2"/>' +
    '<rect x="83" y="84" width="14" height="9" rx="2"/><rect x="109" y="62" width="14" height="9" rx="2"/></g>' +
    '<g fill="#3a3e46"><rect x="30" y="118" width="16" height="8" rx="2"/><rect x="56" y="118" width="16" height="8" rx="2"/>' +
    '<rect x="82" y="118" width="16" height="8" rx="2"/><rect x="108" y="118" width="16" height="8" rx="2"/></g>' +
    '<g fill="#2b2e34" stroke="#35c8f0" stroke-width="2"><circle cx="160" cy="40" r="10"/><circle cx="190" cy="40" r="10"/>' +
    '<circle cx="160" cy="70" r="10"/><circle cx="190" cy="70" r="10"/></g>' +
    '<g fill="#1a86a8"><path d="M152 96h20l-6 12h-14z"/><path d="M178 96h20v12h-14z"/><path d="M152 114h14l6 12h-20z"/><path d="M184 114h14v12h-20z"/></g>' +
    '<g fill="#3a3e46"><rect x="228" y="30" width="56" height="14" rx="3"/><rect x="228" y="50" width="56" height="14" rx="3"/>' +
    '<rect x="228" y="70" width="56" height="14" rx="3"/><rect x="228" y="96" width="56" height="12" rx="3"/></g>' +
    '<path d="M228 114h56v6l-8 8h-48z" fill="#ff5d6c"/></svg>',
  vedare: '<svg viewBox="0 0 320 150" xmlns="http://www.w3.org/2000/svg">' +
    '<rect x="80" y="18" width="160" height="114" rx="26" fill="#1c1f24" stroke="#050506" stroke-width="2"/>' +
    '<path d="M128 100a40 40 0 1 1 64 0" fill="none" stroke="#9a6cff" stroke-width="6" stroke-linecap="round"/>' +
    '<circle cx="160" cy="75" r="28" fill="#2b2e34" stroke="#3a3e46" stroke-width="3"/>' +
    '<path d="M160 52v14" stroke="#d5d9dd" stroke-width="4" stroke-linecap="round"/>' +
    '<rect x="146" y="116" width="28" height="6" rx="3" fill="#3a3e46"/></svg>',
  rode: '<svg viewBox="0 0 320 150" xmlns="http://www.w3.org/2000/svg">' +
    '<rect x="8" y="22" width="304" height="110" rx="10" fill="#1c1f24" stroke="#050506" stroke-width="2"/>' +
    '<rect x="170" y="32" width="70" height="40" rx="4" fill="#0f2230" stroke="#35c8f0" stroke-width="1.5"/>' +
    '<g stroke="#3a3e46" stroke-width="4" stroke-linecap="round">' +
    '<path d="M26 40v78M48 40v78M70 40v78M92 40v78M114 40v78M136 40v78"/></g>' +
    '<g fill="#d5d9dd"><rect x="19" y="90" width="14" height="8" rx="2"/><rect x="41" y="70" width="14" height="8" rx="2"/>' +
    '<rect x="63" y="80" width="14" height="8" rx="2"/><rect x="85" y="60" width="14" height="8" rx="2"/>' +
    '<rect x="107" y="96" width="14" height="8" rx="2"/><rect x="129" y="74" width="14" height="8" rx="2"/></g>' +
    '<circle cx="178" cy="90" r="6" fill="#35c8f0"/><circle cx="198" cy="90" r="6" fill="#9a6cff"/>' +
    '<circle cx="218" cy="90" r="6" fill="#3ddc97"/><circle cx="238" cy="90" r="6" fill="#ffb547"/>' +
    '<g fill="#3a3e46"><rect x="252" y="34" width="22" height="18" rx="3"/><rect x="280" y="34" width="22" height="18" rx="3"/>' +
    '<rect x="252" y="58" width="22" height="18" rx="3"/><rect x="280" y="58" width="22" height="18" rx="3"/>' +
    '<rect x="252" y="82" width="22" height="18" rx="3"/><rect x="280" y="82" width="22" height="18" rx="3"/>' +
    '<rect x="252" y="106" width="22" height="18" rx="3"/><rect x="280" y="106" width="22" height="18" rx="3"/></g></svg>',
};

// A photo counts only as a data address of a PNG, JPEG or WebP image in base64.
const PHOTO = /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/]+={0,2}$/;

const picker = $('picker');
const cards = $('picker-cards');

function choose(m) {
  writeStored('quorvel.mixer', m.id);
  picker.hidden = true;
  $('mixer-name').textContent = m.name;
  document.dispatchEvent(new CustomEvent('quorvel:device', { detail: m.id }));
}

for (const m of MIXERS) {
  const wrap = document.createElement('div');
  wrap.className = 'pick-wrap';
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = m.ready ? 'pick' : 'pick soon';
  btn.dataset.mixer = m.id;
  btn.disabled = !m.ready;
  const art = document.createElement('div');
  art.className = 'art';
  art.innerHTML = MIXER_SVG[m.id];
  const name = document.createElement('b');
  name.textContent = m.name;
  const maker = document.createElement('small');
  maker.className = 'muted';
  maker.textContent = m.maker;
  const tag = document.createElement('span');
  tag.className = 'tag';
  tag.textContent = m.ready ? 'Open' : 'Coming soon';
  btn.append(art, name, maker, tag);
  if (m.ready) btn.addEventListener('click', () => choose(m));
  wrap.append(btn);
  cards.append(wrap);
  invoke('device_photo', { id: m.id }).then((photo) => {
    if (typeof photo !== 'string' || !PHOTO.test(photo)) return;
    const img = document.createElement('img');
    img.alt = '';
    img.src = photo;
    art.replaceChildren(img);
    art.classList.add('photo');
    btn.classList.add('with-photo');
  }, () => {});
}

$('change-mixer').addEventListener('click', () => {
  picker.hidden = false;
});

const stored = MIXERS.find((m) => m.id === readStored('quorvel.mixer') && m.ready);
if (stored) {
  // After every page module has run, so that the console hears the announcement.
  afterModules(() => choose(stored));
}
