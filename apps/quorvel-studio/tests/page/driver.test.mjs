// The real program driven over its standard streams: its start-up runs on the headless host, the
// page's calls reach the program's own command handler, and control lines unplug and replug the
// simulated audio endpoints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

function startProgram() {
  const home = mkdtempSync(join(tmpdir(), 'quorvel-driver-'));
  chmodSync(home, 0o700);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: home,
    XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') };
  delete env.DISPLAY;
  const child = spawn(process.env.QUORVEL_DRIVER, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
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
  return { child, send, ready: next((m) => m.ready === true), exited, remove: () => rmSync(home, { recursive: true, force: true }) };
}

test('the program answers page calls and control lines, and quits with 0', { timeout: 60000 }, async () => {
  const p = startProgram();
  try {
    await p.ready;
    // Shell operations of the page and the program's own command handler.
    const max = await p.send({ call: 'shell:window.is_maximized' });
    assert.equal(typeof max.ok, 'boolean', JSON.stringify(max));
    assert.deepEqual(await p.send({ call: 'shell:updater.install' }), { id: 2, err: 'shell operation updater.install not allowed' });
    const photo = await p.send({ call: 'device_photo', args: { id: 'goxlr' } });
    assert.equal(photo.id, 3);
    assert.ok('ok' in photo || 'err' in photo);
    // The simulated endpoints: unplug and replug by name.
    const name = 'Chat Mic (TC-HELICON GoXLR)';
    assert.deepEqual(await p.send({ control: 'unplug', endpoint: name }), { id: 4, ok: null });
    assert.deepEqual(await p.send({ control: 'unplug', endpoint: 'no such device' }), { id: 5, err: 'no simulated endpoint no such device' });
    assert.deepEqual(await p.send({ control: 'replug', endpoint: name }), { id: 6, ok: null });
    assert.deepEqual(await p.send({ control: 'replug', endpoint: name }), { id: 7, err: `endpoint ${name} is not unplugged` });
    assert.deepEqual(await p.send({ control: 'console', plugged: false }), { id: 8, err: 'this build has no simulated console' });
    assert.deepEqual(await p.send({ control: 'quit' }), { id: 9, ok: null });
    assert.equal(await p.exited, 0);
  } finally {
    p.child.kill('SIGKILL');
    p.remove();
  }
});
