// The real Linux window (GTK + WebKitGTK) on an X server of the test's own, driven through
// quorvel-webview-driver: the page's commands are answered by a stand-in of the native side,
// and the window offers the few page operations the layout tests use, shaped like Playwright's.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// Xvfb picks a free display and writes its number to the pipe.
function startXvfb(width, height) {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    x.on('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
  return { x, display };
}

// Opens the window; `stand` answers its page's commands. The screen holds the largest window
// the tests use. The window draws as the program's own does on this machine (the driver makes the
// program's choice); `drawing` says how, and the run's output says it too:
// "Linux window: CPU drawing, compositing off (no GPU render node)".
export async function openWindow(stand, screen = [2600, 1500]) {
  const home = mkdtempSync(join(tmpdir(), 'quorvel-webview-'));
  chmodSync(home, 0o700);
  const { x, display } = startXvfb(...screen);
  let child;
  const end = () => {
    if (child) child.kill('SIGKILL');
    x.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const env = { ...process.env, DISPLAY: await display, HOME: home, XDG_RUNTIME_DIR: home,
      XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache') };
    delete env.WAYLAND_DISPLAY;
    child = spawn(process.env.QUORVEL_WEBVIEW_DRIVER, [join(home, 'web')], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const waiting = new Map();
    let ready;
    let drawing;
    const readyP = new Promise((resolve, reject) => {
      ready = resolve;
      child.on('exit', (code) => reject(new Error('the window driver ended with ' + code)));
    });
    // A reply written after the driver has ended is dropped: its end is reported by the exit.
    child.stdin.on('error', () => {});
    const write = (m) => child.stdin.write(JSON.stringify(m) + '\n');
    createInterface({ input: child.stdout }).on('line', async (l) => {
      const m = JSON.parse(l);
      if (m.ready) {
        drawing = m.drawing;
        console.log(`Linux window: ${drawing}`);
        return ready();
      }
      if (m.call !== undefined) {
        const r = await stand.answer(m.cmd, m.args || {});
        stand.calls.push({ cmd: m.cmd, args: m.args, at: Date.now() });
        return write('err' in r ? { reply: m.call, err: r.err } : { reply: m.call, ok: r.ok === undefined ? null : r.ok });
      }
      const w = waiting.get(m.id);
      waiting.delete(m.id);
      if (w) w(m);
    });
    await readyP;
    let id = 0;
    const send = (msg) => new Promise((resolve, reject) => {
      const n = ++id;
      waiting.set(n, (m) => ('err' in m ? reject(new Error(m.err)) : resolve(m.ok)));
      write({ id: n, ...msg });
    });
    const page = new WindowPage(send, stand);
    stand.page = page;
    return { page, stand, drawing, close: async () => { await send({ quit: true }).catch(() => {}); end(); } };
  } catch (e) {
    end();
    throw e;
  }
}

// The page in the window, with the subset of Playwright's page that the layout walk uses.
class WindowPage {
  constructor(send, stand) {
    this.send = send;
    this.stand = stand;
  }
  // Runs an expression, or a self-contained function of one JSON argument, in the page; its result
  // comes back as JSON.
  // The page turns the value into JSON text itself, so every value comes back (undefined as null).
  // WebKit answers "Unsupported result type" also when a result is lost on its way back; every
  // script the layout tests run may run twice, so such a one is run once more.
  async evaluate(fn, arg) {
    const expr = typeof fn === 'string' ? fn : `(${fn.toString()})(${JSON.stringify(arg === undefined ? null : arg)})`;
    const script = `JSON.stringify((${expr}) ?? null)`;
    const text = await this.send({ eval: script }).catch((e) => {
      if (!/Unsupported result type/.test(e.message)) throw e;
      return this.send({ eval: script });
    });
    return JSON.parse(text);
  }
  // Polls a function of the page every 50 ms until it returns something true.
  async waitForFunction(fn, arg, opts = {}) {
    const end = Date.now() + (opts.timeout || 120000);
    for (;;) {
      // A page that is being replaced answers nothing for a moment.
      const r = await this.evaluate(fn, arg).catch(() => false);
      if (r) return r;
      if (Date.now() > end) throw new Error('timed out waiting for ' + fn.toString().slice(0, 200));
      await new Promise((res) => setTimeout(res, 50));
    }
  }
  async setWindowSize(width, height) {
    Object.assign(this.stand.window, { width, height });
    await this.send({ size: [width, height] });
  }
  // WebKit's snapshot of the view fails now and then on a loaded machine; it is taken once more.
  screenshot(opts) {
    return this.send({ shot: opts.path }).catch((e) => {
      if (!/error creating the snapshot/.test(e.message)) throw e;
      return this.send({ shot: opts.path });
    });
  }
  async reload() {
    await this.evaluate(() => { window.__leaving = true; setTimeout(() => location.reload(), 0); });
    await this.waitForFunction(() => !window.__leaving && document.readyState === 'complete' && !!window.quorvel);
  }
}
