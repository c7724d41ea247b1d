// The real program driven over its standard streams: its start-up runs on the headless host, the
// page's calls reach the program's own command handler, and control lines unplug and replug the
// simulated audio endpoints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from './program.mjs';

test('the program answers page calls and control lines, and quits with 0', { timeout: 120000 }, async () => {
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
    // The simulated console: unplugged and back, its faders, a dialog answer queued.
    assert.deepEqual(await p.send({ control: 'console', plugged: false }), { id: 8, ok: null });
    assert.deepEqual(await p.send({ control: 'console', plugged: true }), { id: 9, ok: null });
    assert.deepEqual(await p.send({ control: 'console' }), { id: 10, err: 'plugged must be true or false' });
    const faders = await p.send({ control: 'console-faders' });
    assert.equal(faders.ok.length, 4);
    assert.deepEqual(await p.send({ control: 'dialog', yes: true }), { id: 12, ok: null });
    assert.deepEqual(await p.send({ control: 'quit' }), { id: 13, ok: null });
    assert.equal(await p.exited, 0);
  } finally {
    p.child.kill('SIGKILL');
    p.remove();
  }
});
