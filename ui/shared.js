// What every page module shares: the guarded storage reader, the typed command call and its error
// texts, the element helpers, and the page's shared state.
// Takes: the shell's window.__QUORVEL__; the language layer's window.translateText (i18n.js, the
//   one classic script, which runs in the head before the body exists).

// Reads a stored text; `fallback` when the key is missing or storage cannot be read.
export function readStored(key, fallback = null) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch (e) {
    return fallback;
  }
}

// Reads a stored JSON value; `fallback` when the key is missing, the text is not JSON, or the
// value is not of the fallback's kind (object, list, number, text, true/false).
export function readStoredJson(key, fallback) {
  const text = readStored(key, null);
  if (text === null) return fallback;
  let v;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return fallback;
  }
  const kind = (x) => (x === null ? 'null' : Array.isArray(x) ? 'list' : typeof x);
  return kind(v) === kind(fallback) ? v : fallback;
}

// Stores a text; false when storage cannot be written (the value then lasts for this run only).
export function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
    return true;
  } catch (e) {
    return false;
  }
}

// Runs `draw` every `ms` milliseconds while the page is seen. While the window is hidden or
// minimised the timer rests (a drawing no one sees is not made) and it starts again when shown.
export function everyWhileSeen(draw, ms) {
  let timer = 0;
  const arm = () => {
    if (document.hidden && timer) {
      clearInterval(timer);
      timer = 0;
    } else if (!document.hidden && !timer) {
      timer = setInterval(draw, ms);
    }
  };
  document.addEventListener('visibilitychange', arm);
  arm();
}

// The arguments of each native command the page calls, by name and type: 'text', 'number'
// (must be finite after Number()), 'bool', 'json' (sent as it is); a trailing '?' lets the
// argument be null. Only these arguments are sent; a command without a row is not sent.
export const COMMAND_ARGS = {};

// A command call for one script: `outside` is the text its calls reject with when the page runs
// outside the program. Rejections are texts.
function commandCall(outside) {
  return (cmd, args) => {
    const shell = window.__QUORVEL__;
    if (!shell || typeof shell.invoke !== 'function') return Promise.reject(outside);
    const types = Object.prototype.hasOwnProperty.call(COMMAND_ARGS, cmd) ? COMMAND_ARGS[cmd] : null;
    if (!types) return Promise.reject('unknown command: ' + cmd);
    const given = args || {};
    const out = {};
    for (const name of Object.keys(types)) {
      const optional = types[name].endsWith('?');
      const type = optional ? types[name].slice(0, -1) : types[name];
      const v = given[name];
      if (v === undefined || v === null) {
        if (!optional) return Promise.reject(cmd + ': ' + name + ' is missing');
        out[name] = null;
      } else if (type === 'number') {
        const n = Number(v);
        if (!Number.isFinite(n)) return Promise.reject(cmd + ': ' + name + ' is not a number');
        out[name] = n;
      } else if (type === 'text') {
        out[name] = String(v);
      } else if (type === 'bool') {
        out[name] = v === true;
      } else {
        out[name] = v;
      }
    }
    return shell.invoke(cmd, out);
  };
}

// Runs `f` once every module of the page has run. The page's modules run after the document is
// parsed (its readyState is already "interactive" then), and DOMContentLoaded comes after the last
// of them; a later caller runs at the next turn.
let modulesRan = false;
document.addEventListener('DOMContentLoaded', () => { modulesRan = true; }, { once: true });
export function afterModules(f) {
  if (modulesRan) setTimeout(f, 0);
  else document.addEventListener('DOMContentLoaded', () => f(), { once: true });
}

// The page's command call. Outside the program every call rejects with this text.
export const invoke = commandCall('not running inside VESKO DUO');

// The text of a failure: the shell rejects with texts, a script's own failures are errors (an
// error without a message still says what it is).
export const errText = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));

export const $ = (id) => document.getElementById(id);

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A meter bar's fill (the i of a .bar): the width it shows, in per cent of the bar, is its --fill,
// which the style sheet turns into the fill's movement. Written only when it changes.
export const fillOf = (fill) => fill.style.getPropertyValue('--fill');
export function showFill(fill, width) {
  if (fillOf(fill) !== width) fill.style.setProperty('--fill', width);
}

// Texts handed to native dialogs pass the language layer (identity until it is there).
export const tr = (text) => (typeof window.translateText === 'function' ? window.translateText(text) : text);

// The state the page's parts publish for one another's late reads, also window.quorvel: the voice
// path's last status and calls (lastStatus, current, signal, waiting, inputDead, library,
// filterName) and the console's readings that the voice page checks (micDb, faderMakeup, fvMode,
// fvWanted, fixHearFader). The console's modules load after the voice page's.
export const quorvel = (window.quorvel = window.quorvel || {});

// True when a published entry is true, or is a function that answers true; absent counts as false.
export function quorvelTrue(name) {
  const h = quorvel[name];
  try {
    return typeof h === 'function' ? h() === true : h === true;
  } catch (e) {
    return false;
  }
}

// Page-wide names, as the page's classic scripts had them.
Object.assign(window, { readStored, readStoredJson, writeStored, everyWhileSeen, COMMAND_ARGS, commandCall, invoke });
