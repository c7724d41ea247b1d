// The real program's start-up on the headless host, driven over its standard streams by the
// program driver: page calls go to the program's own command handler, control lines unplug and
// replug the simulated audio endpoints.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { StandIn } from './harness.mjs';

export function startProgram() {
  const home = mkdtempSync(join(tmpdir(), 'quorvel-driver-'));
  chmodSync(home, 0o700);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: home,
    XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') };
  delete env.DISPLAY;
  const child = spawn(process.env.QUORVEL_DRIVER, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  // The page can still be calling when a test has ended the program: a write to the closed pipe
  // is dropped (that call is never answered) instead of ending this process with EPIPE.
  child.stdin.on('error', () => {});
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const seen = [];
  lines.on('line', (l) => {
    const m = JSON.parse(l);
    seen.push(m);
    for (const w of waiting.splice(0)) if (!w(m)) waiting.push(w);
  });
  const next = (match) => new Promise((resolve) => {
    const found = seen.find(match);
    if (found) return resolve(found);
    waiting.push((m) => (match(m) ? (resolve(m), true) : false));
  });
  let id = 0;
  const send = (msg) => {
    const n = ++id;
    child.stdin.write(JSON.stringify({ id: n, ...msg }) + '\n');
    return next((m) => m.id === n);
  };
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, send, home, ready: next((m) => m.ready === true), exited, remove: () => rmSync(home, { recursive: true, force: true }) };
}

// The native side of a page in Chromium played by the real program: shell operations (windows,
// dialogs) stay with the stand-in, every command goes to the program.
export class ProgramStandIn extends StandIn {
  constructor(program) {
    super();
    this.program = program;
  }
  async answer(cmd, args) {
    if (cmd.startsWith('shell:')) return super.answer(cmd, args);
    const r = await this.program.send({ call: cmd, args });
    return 'err' in r ? { err: r.err } : { ok: r.ok };
  }
}

// Runs `body(program, stand)` against a freshly started program, which is ended and whose home is
// removed afterwards, however the body ends.
export async function withProgram(body) {
  const program = startProgram();
  try {
    await program.ready;
    return await body(program, new ProgramStandIn(program));
  } finally {
    program.child.kill('SIGKILL');
    program.remove();
  }
}

// Polls an asynchronous check every 50 ms until it holds; fails naming what it waited for.
export async function until(f, what, ms = 20000) {
  for (const end = Date.now() + ms; !(await f()); await new Promise((r) => setTimeout(r, 50))) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
  }
}

// One of our test plug-ins (our gain plug-in unless named): the folder from the picker, the
// rescan, "Add filter", its row.
export async function addGain(page, stand, name = 'Qvt Gain') {
  await page.click('#secnav button[data-sec="sec-filters"]');
  stand.dialogs.push(process.env.QVT_PLUGIN_DIR);
  await page.click('#changefolder');
  // The list and the message of the scan that found it.
  await page.waitForFunction((n) => [...document.getElementById('addsel').options].some((o) => o.textContent === n) &&
    /^\d+ usable/.test(document.getElementById('scanmsg').textContent), name, { timeout: 120000 }).catch(async (e) => {
    const seen = await page.evaluate(() => [document.getElementById('scanmsg').textContent, document.getElementById('addsel').options.length]);
    throw new Error(`no list and message of the scan that found ${name}: ${JSON.stringify(seen)} (${e.message})`);
  });
  const value = await page.evaluate((n) => [...document.getElementById('addsel').options].find((o) => o.textContent === n).value, name);
  await page.selectOption('#addsel', value);
  await page.click('#addbtn');
  await page.waitForFunction((n) => [...document.querySelectorAll('#slots .slot .name')].some((x) => x.textContent === n), name, { timeout: 60000 });
}
