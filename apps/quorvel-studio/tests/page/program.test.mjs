// The page in Chromium with the real program as its native side, on the simulated devices: the
// voice path starts by itself, waits while a device is unplugged and comes back after the
// replug, and a test plug-in added from the list gets its row; a plain backup into a folder and a
// locked file each come back through a restore and the reload after it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dumpPage, launch, openPage } from './harness.mjs';
import { addGain, until, withProgram } from './program.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const CHAT_MIC = 'Chat Mic (TC-HELICON GoXLR)';
const waitPill = (page, re, timeout = 30000) =>
  page.waitForFunction((src) => new RegExp(src).test(document.getElementById('state')?.textContent), re.source, { timeout });

const gainRows = (page) => page.evaluate(() => [...document.querySelectorAll('#slots .slot .name')].filter((n) => n.textContent === 'Qvt Gain').length);
test('the voice path runs by itself, waits for an unplugged device, and a plug-in gets its row', { timeout: 480000 }, async () => {
  await withProgram(async (program, stand) => {
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    await waitPill(page, /^Running \d+:\d\d$/);
    const s = await page.evaluate(() => window.quorvel.lastStatus);
    assert.equal(s.input, CHAT_MIC, 'the guess took the console microphone');
    assert.equal(await page.evaluate(() => document.getElementById('startstop').textContent), 'Isolation on');
    assert.deepEqual(stand.called('log_event').map((c) => c.args.line), ['devices present, starting']);

    // Unplugged: the run ends, the page waits for the device and says nothing else.
    assert.equal((await program.send({ control: 'unplug', endpoint: CHAT_MIC })).ok, null);
    await waitPill(page, /^Waiting for the devices\u2026$/);
    await page.waitForFunction((n) => [...document.getElementById('input').options].some((o) => o.textContent === n + ' (not connected)'), CHAT_MIC);
    assert.equal(await page.evaluate(() => document.getElementById('error').hidden), true);
    await page.waitForFunction(() => window.quorvel.lastStatus && window.quorvel.lastStatus.error !== null);
    await until(() => stand.called('log_event').some((c) => c.args.line === `waiting for input ${CHAT_MIC}`), 'the waiting line');
    // Back: the next try starts it again on the same choice.
    const starts = stand.called('start').length;
    assert.equal((await program.send({ control: 'replug', endpoint: CHAT_MIC })).ok, null);
    await waitPill(page, /^Running /);
    assert.equal(stand.called('start').length, starts + 1);
    assert.equal(await page.evaluate(() => document.getElementById('input').value), CHAT_MIC);

    await addGain(page, stand);
    // The rebuilt graph runs it.
    await page.waitForFunction(() => /\u00b5s avg/.test(document.querySelector('#slots .slot .perf').textContent), null, { timeout: 60000 });
    await waitPill(page, /^Running /);
    await page.close();
    assert.deepEqual(stand.errors || [], []);
  });
});

test('a plain backup into a folder and a locked file, each restored into the reloaded page', { timeout: 480000 }, async () => {
  await withProgram(async (program, stand) => {
    const answered = [];
    const answer = stand.answer.bind(stand);
    stand.answer = async (cmd, args) => { const r = await answer(cmd, args); answered.push(cmd); return r; };
    const { page } = await openPage(browser, dump, { stand,
      storage: { 'quorvel.mixer': 'goxlr', 'quorvel.bkDismissed': '5', 'vesko.device': 'cloud' } });
    const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
    const stored = () => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
    await waitPill(page, /^Running /);
    // A fresh program: no folder in use, nothing found, nothing offered.
    await until(() => answered.includes('backup_info'), 'the first backup_info');
    await page.click('#secnav button[data-sec="sec-filters"]');
    assert.equal(await text('bkdir'), 'Not backed up yet');
    assert.equal(await page.evaluate(() => document.getElementById('bkoffer').hidden), true);
    await addGain(page, stand);

    // The console's views note the routes they owe in the page's storage once they have the
    // session's mixes (the version key last): the backup is made after that, so that the storage
    // read after it below is the one it saved.
    await page.waitForFunction(() => localStorage.getItem('quorvel.tomic.v') === '1', null, { timeout: 60000 });
    // "Back up now" without a folder: the picker, then the backup in its own sub-folder.
    const parent = join(program.home, 'backups');
    mkdirSync(parent, { mode: 0o700 });
    const dir = join(parent, 'VESKO DUO Backup');
    stand.dialogs.push(parent);
    await page.click('#bknow');
    await page.waitForFunction((d) => document.getElementById('bkmsg')?.textContent === 'Backed up to ' + d, dir, { timeout: 60000 });
    assert.equal(await text('bkdir'), dir);
    assert.equal(await page.evaluate(() => document.getElementById('bkwhere').hidden), false);
    const manifest = JSON.parse(readFileSync(join(dir, 'backup.json'), 'utf8'));
    assert.equal(manifest.rack.slots.length, 1);
    assert.ok(manifest.files.length >= 1, 'the plug-in is kept');
    // The page's own settings as they were, without the cloud page's keys.
    const before = await stored();
    assert.equal(before['quorvel.bkDismissed'], '5');
    assert.deepEqual(manifest.ui, Object.fromEntries(Object.entries(before).filter(([k]) => k.startsWith('quorvel.'))));

    // The filter and settings change after it (the change's own backup is due 20 s later); "Restore…"
    // on the chosen folder finds the backup in its sub-folder.
    await page.click('#slots .slot .del');
    await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length === 0, null, { timeout: 60000 });
    await page.evaluate(() => { localStorage.setItem('quorvel.bkDismissed', '9'); localStorage.setItem('quorvel.later', 'kept'); });
    stand.dialogs.push(parent);
    await page.click('#bkrestore');
    await page.waitForFunction(() => document.getElementById('bkoffer')?.hidden === false);
    const when = await page.evaluate((t) => new Date(t * 1000).toLocaleString(), manifest.created_unix);
    assert.equal(await text('bkoffertext'), `Restore the backup from ${when} in ${dir} (1 filters)? Your current filters and their settings are replaced.`);
    await page.click('#bkofferyes');
    await page.waitForFunction(() => document.getElementById('bkmsg')?.textContent === 'Backup restored. Your filters and their settings are back.', null, { timeout: 60000 });
    assert.deepEqual(stand.called('restore_backup').map((c) => c.args.path), [dir]);
    assert.equal(await page.evaluate(() => document.getElementById('bkoffer').hidden), true);
    await page.waitForFunction(() => [...document.querySelectorAll('#slots .slot .name')].some((n) => n.textContent === 'Qvt Gain'), null, { timeout: 60000 });
    assert.equal(await gainRows(page), 1);
    assert.equal(stand.called('backup_now').length, 1, 'the removal\'s backup did not overwrite the one being restored');
    // The folder in use comes back from the program after the reload.
    await page.waitForFunction((d) => document.getElementById('bkdir')?.textContent === d, dir);
    assert.deepEqual(await stored(), { ...before, 'quorvel.later': 'kept' });

    // A locked file: saved under a password, refused under another, opened under the first.
    await page.click('#secnav button[data-sec="sec-system"]');
    const file = join(program.home, 'VESKO DUO.veskobackup');
    await page.fill('#sb-pass', 'correct horse');
    stand.dialogs.push(file);
    await page.click('#sb-save');
    await page.waitForFunction(() => document.getElementById('sb-msg')?.textContent === 'Saved.', null, { timeout: 60000 });
    assert.equal(readFileSync(file).subarray(0, 8).toString('latin1'), 'VESKOBK1');
    await page.evaluate(() => { localStorage.setItem('quorvel.bkDismissed', '7'); localStorage.removeItem('quorvel.later'); });
    await page.fill('#sb-pass', 'wrong horse');
    stand.dialogs.push(file, true);
    await page.click('#sb-open');
    await page.waitForFunction(() => ![undefined, 'Working\u2026'].includes(document.getElementById('sb-msg')?.textContent), null, { timeout: 60000 });
    assert.deepEqual([await text('sb-msg'), await page.evaluate(() => document.getElementById('sb-msg').className)],
      ['Wrong password, or the file is damaged.', 'veskomsg small bad']);
    await page.click('#secnav button[data-sec="sec-filters"]');
    await page.click('#slots .slot .del');
    await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length === 0, null, { timeout: 60000 });
    await page.click('#secnav button[data-sec="sec-system"]');
    await page.fill('#sb-pass', 'correct horse');
    stand.dialogs.push(file, true);
    const loads = stand.called('backup_info').length;
    await page.click('#sb-open');
    await until(() => stand.called('backup_info').length > loads, 'the reload\'s backup_info', 60000);
    await page.waitForFunction(() => document.getElementById('bkmsg')?.textContent === 'Backup restored. Your filters and their settings are back.', null, { timeout: 60000 });
    assert.deepEqual(await stored(), { ...before, 'quorvel.later': 'kept' });
    await page.waitForFunction(() => document.querySelectorAll('#slots .slot').length > 0, null, { timeout: 60000 });
    assert.equal(await gainRows(page), 1);
    assert.equal(stand.called('backup_now').length, 1);
    await page.close();
    assert.deepEqual(stand.errors || [], []);
  });
});

test('the update view of a program built without a release feed', { timeout: 240000 }, async () => {
  await withProgram(async (program, stand) => {
    const { page } = await openPage(browser, dump, { stand, storage: { 'quorvel.mixer': 'goxlr' } });
    await page.click('#secnav button[data-sec="sec-update"]');
    await page.waitForFunction(() => document.getElementById('upd-title').textContent === 'Online updates are not set up in this build', null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.getElementById('upd-install').hidden), true);
    assert.ok(stand.called('update_check').length >= 1);
    assert.equal((await program.send({ call: 'update_install', args: {} })).err, 'online updates are not set up in this build');
    await page.close();
    assert.deepEqual(stand.errors || [], []);
  });
});
