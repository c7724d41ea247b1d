// The page tests' Linux window draws as the program's window draws on the same machine: its
// driver makes the program's choice of drawing before the web process starts, and says which.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { StandIn } from './harness.mjs';
import { openWindow } from './webview.mjs';

// The processes below this one, with their parents and program names.
function descendants() {
  const all = [];
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const s = readFileSync(`/proc/${e}/stat`, 'utf8');
      const after = s.slice(s.lastIndexOf(')') + 2).split(' ');
      all.push({ pid: Number(e), ppid: Number(after[1]), comm: s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')) });
    } catch { /* gone */ }
  }
  const mine = new Set([process.pid]);
  for (let grown = true; grown;) {
    grown = false;
    for (const p of all) if (mine.has(p.ppid) && !mine.has(p.pid)) { mine.add(p.pid); grown = true; }
  }
  return all.filter((p) => mine.has(p.pid) && p.pid !== process.pid);
}

const hasRenderNode = () => {
  try {
    return readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
  } catch {
    return false;
  }
};

test('the window draws as the program does: on the CPU with compositing off without a GPU render node', async () => {
  // Nothing of the user's in the way: the choice is the program's own.
  const variables = ['WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'WEBKIT_DISABLE_COMPOSITING_MODE'];
  const saved = Object.fromEntries(variables.filter((k) => k in process.env).map((k) => [k, process.env[k]]));
  for (const k of variables) delete process.env[k];
  let win;
  try {
    win = await openWindow(new StandIn());
  } finally {
    Object.assign(process.env, saved);
  }
  try {
    const gpu = hasRenderNode();
    assert.equal(win.drawing, gpu ? 'GPU drawing, compositing on (a GPU render node)'
      : 'CPU drawing, compositing off (no GPU render node)');
    // WebKit reads the choice from the environment its processes start with.
    const web = descendants().filter((p) => p.comm.startsWith('WebKitWebProces'));
    assert.equal(web.length, 1, JSON.stringify(descendants()));
    const environment = readFileSync(`/proc/${web[0].pid}/environ`, 'utf8').split('\0');
    for (const k of variables) assert.equal(environment.includes(`${k}=1`), !gpu, k);
    // The page is drawn: it runs its animation frames.
    assert.ok(await win.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))));
  } finally {
    await win.close();
  }
});
