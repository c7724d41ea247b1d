// The page under Debian's Chromium: the page's bytes come from the program's own asset table
// (dumped by quorvel-page-dump) and are served with the program's policy; the shell's real
// injected script runs over a Playwright binding, and a scripted stand-in of the native side
// answers the calls, logs them with their times, queues dialog answers and emits events.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname } from 'node:path';
import { chromium } from 'playwright-core';
import { restingAnswers } from './records.mjs';

export const ORIGIN = 'http://quorvel.localhost';
const TOKEN = 'page-test-token';
const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png',
  '.woff2': 'font/woff2',
};
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Dumps the page once per test file.
export function dumpPage() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-page-'));
  execFileSync(process.env.QUORVEL_PAGE_DUMP, [dir, ORIGIN, TOKEN]);
  return {
    dir,
    file: (p) => readFileSync(join(dir, 'files', p)),
    policy: readFileSync(join(dir, 'policy.txt'), 'utf8'),
    hashes: readFileSync(join(dir, 'hashes.txt'), 'utf8').split('\n').filter(Boolean),
    bridge: readFileSync(join(dir, 'bridge.js'), 'utf8'),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'pw-udd-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: ARGS,
    viewport: { width: 1320, height: 920 },
  });
  return {
    context,
    close: async () => {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The native side as the page sees it. `answers[cmd]` is a value or a function of the arguments
// (which may throw a text to reject); shell operations are answered here as the shell would.
export class StandIn {
  constructor() {
    this.events = [];
    this.calls = [];
    // A program at rest answers its status commands; tests replace what they need.
    this.answers = restingAnswers();
    this.dialogs = [];
    this.window = { width: 1320, height: 920, maximized: false, zoom: 1 };
    this.page = null;
    this.held = 0;
  }
  called(cmd) { return this.calls.filter((c) => c.cmd === cmd); }
  async handle(msg) {
    const cmd = String(msg && msg.cmd);
    const args = (msg && msg.args) || {};
    if (!msg || msg.token !== TOKEN) return { err: 'command refused: not called by the application\'s own page' };
    this.calls.push({ cmd, args, at: Date.now() });
    // An answer that a test holds back is not waited for.
    const held = !!(this.answers[cmd] && this.answers[cmd].held);
    if (held) this.held++;
    try {
      return await this.answer(cmd, args);
    } finally {
      if (held) this.held--;
    }
  }
  async answer(cmd, args) {
    if (cmd.startsWith('shell:')) return this.shell(cmd.slice(6), args);
    if (!(cmd in this.answers)) return { err: 'command ' + cmd + ' not found' };
    try {
      const a = this.answers[cmd];
      return { ok: typeof a === 'function' ? await a(args) : a };
    } catch (e) {
      return { err: String(e) };
    }
  }
  // Lets the page handle every answer it is waiting for, and the calls those answers lead to. The
  // page counts its own calls from the post to the answer's arrival, so a call that an answer leads
  // to is counted before the page can be asked again; a call that Playwright has not yet handed to
  // `handle` is counted there too. Only the calls whose answers a test holds back are left out.
  async settle() {
    for (;;) {
      const open = await this.page.evaluate(() => window.__quorvelOpenCalls || 0);
      if (open <= this.held) return;
      await new Promise((r) => setTimeout(r, 2));
    }
  }
  // Moves the page's fake clock on in steps, letting the page answer between them.
  async advance(ms, step = 40) {
    for (let t = 0; t < ms; t += step) {
      await this.page.clock.runFor(Math.min(step, ms - t));
      await this.settle();
    }
  }
  async shell(op, args) {
    const w = this.window;
    switch (op) {
      case 'window.minimize': case 'window.close': case 'window.start_dragging': return { ok: null };
      case 'window.toggle_maximize': w.maximized = !w.maximized; return { ok: null };
      case 'window.is_maximized': return { ok: w.maximized };
      case 'webview.set_zoom': {
        const f = Number(args.factor);
        w.zoom = f;
        await this.page.setViewportSize({ width: Math.round(w.width / f), height: Math.round(w.height / f) });
        return { ok: null };
      }
      case 'dialog.message': case 'dialog.ask': case 'dialog.confirm': case 'dialog.open': case 'dialog.save':
        return { ok: this.dialogs.length ? this.dialogs.shift() : null };
      default: return { err: 'shell operation ' + op + ' not allowed' };
    }
  }
  // Sends an event to the page as the shell does.
  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__QUORVEL__.event._emit(n, p), [name, payload]);
  }
  // Resizes the window: the web view at zoom z shows window size ÷ z CSS pixels.
  async resize(width, height) {
    Object.assign(this.window, { width, height });
    await this.page.setViewportSize({ width: Math.round(width / this.window.zoom), height: Math.round(height / this.window.zoom) });
  }
}

// Opens the page in a new tab. Options: `inShell` (default true) installs the bridge;
// `storage` fills local storage before any script runs; `blockScripts` serves no script;
// `clock` installs Playwright's fake clock; `size` is the window's size.
export async function openPage(browser, dump, opts = {}) {
  const page = await browser.context.newPage();
  // Hang guards only: on a loaded machine a page load alone has taken over 30 s.
  page.setDefaultTimeout(120_000);
  const stand = opts.stand || new StandIn();
  stand.page = page;
  if (opts.answers) Object.assign(stand.answers, opts.answers);
  if (opts.size) Object.assign(stand.window, opts.size);
  await page.setViewportSize({ width: stand.window.width, height: stand.window.height });
  await page.route(ORIGIN + '/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    const p = path === '/' ? '/index.html' : path;
    if (opts.blockScripts && p.endsWith('.js')) return route.abort();
    let body;
    try { body = dump.file(p.slice(1)); } catch { return route.fulfill({ status: 404, body: '' }); }
    const headers = { 'content-type': TYPES[extname(p)] || 'application/octet-stream' };
    if (p.endsWith('.html')) headers['content-security-policy'] = dump.policy;
    return route.fulfill({ status: 200, headers, body });
  });
  page.on('pageerror', (e) => { stand.errors = (stand.errors || []).concat(String(e)); });
  // A paused clock moves only when the test moves it. Until it is paused it runs in real time, so
  // it starts an hour early: a loaded machine may take seconds between the two calls (no page is
  // loaded yet, so the jump fires no timer).
  if (opts.clock === 'paused') {
    await page.clock.install({ time: new Date('2026-01-05T09:00:01Z') });
    await page.clock.pauseAt(new Date('2026-01-05T10:00:01Z'));
  } else if (opts.clock) {
    await page.clock.install({ time: new Date('2026-01-05T10:00:00Z') });
  }
  await page.addInitScript((entries) => {
    // Storage as a previous run left it (only on the first load of this tab).
    if (!sessionStorage.getItem('__seeded')) {
      sessionStorage.setItem('__seeded', '1');
      localStorage.clear();
      for (const [k, v] of entries) localStorage.setItem(k, v);
    }
    window.__events = [];
    document.addEventListener('quorvel:device', (e) => window.__events.push(e.detail));
  }, Object.entries(opts.storage || {}));
  if (opts.inShell !== false) {
    await page.exposeBinding('__quorvelHost', (_src, msg) => stand.handle(msg));
    await page.addInitScript(() => {
      // The bridge posts each call as its JSON text, as WebKit hands it to the host.
      window.__quorvelOpenCalls = 0;
      window.webkit = { messageHandlers: { quorvel: { postMessage: (m) => {
        const msg = JSON.parse(m);
        window.__quorvelOpenCalls++;
        return window.__quorvelHost(msg).finally(() => { window.__quorvelOpenCalls--; }).then((r) => {
          if (r && 'err' in r) throw new Error(r.err);
          return JSON.stringify(r.ok === undefined ? null : r.ok);
        });
      } } } };
    });
    await page.addInitScript({ content: dump.bridge });
  }
  await page.goto(ORIGIN + '/index.html');
  return { page, stand };
}

export function shotPath(name) {
  const dir = process.env.QUORVEL_SHOT_DIR || tmpdir();
  mkdirSync(dir, { recursive: true });
  return join(dir, name + '.png');
}
