// The backups, the update page, the application information and the autostart switch, against the
// stand-in on a fake clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { dumpPage, launch, openPage } from './harness.mjs';
import { sessionStatus, slotStatus } from './records.mjs';

let dump;
let browser;
before(async () => { dump = dumpPage(); browser = await launch(); });
after(async () => { if (browser) await browser.close(); if (dump) dump.remove(); });

const DIR = 'D:\\VESKO DUO Backup';
async function open(opts = {}) {
  const r = await openPage(browser, dump, { clock: 'paused', ...opts, storage: { 'quorvel.mixer': 'goxlr', ...(opts.storage || {}) } });
  await r.stand.settle();
  await r.page.click('#secnav button[data-sec="sec-filters"]');
  return r;
}
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const stored = (page) => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
// A command answer that waits until the test lets it go (the stand-in does not wait for it).
function held() {
  const h = () => new Promise((resolve, reject) => { h.resolve = resolve; h.reject = reject; });
  h.held = true;
  return h;
}

test('automatic backups: ten changes give one 20 s after the last, one every 600 s, a dropped one runs after', async () => {
  const { page, stand } = await open({ storage: { 'vesko.device': 'x', 'quorvel.favfilters': '["warm"]' },
    answers: { backup_info: { dir: DIR, found: [] }, backup_now: DIR } });
  assert.equal(await text(page, 'bkdir'), DIR);
  assert.equal(await shown(page, 'bkwhere'), true);
  for (let i = 0; i < 10; i++) {
    await page.evaluate(() => window.backupSoon());
    await stand.advance(1000, 500);
  }
  await stand.advance(18800, 2000);
  assert.equal(stand.called('backup_now').length, 0);
  await stand.advance(400, 100);
  assert.equal(stand.called('backup_now').length, 1);
  const { args } = stand.called('backup_now')[0];
  assert.equal(args.dir, null);
  assert.equal(args.ui['quorvel.favfilters'], '["warm"]');
  assert.equal(args.ui['vesko.device'], undefined);
  assert.equal(args.ui['quorvel.mixer'], 'goxlr');
  // Quiet: the message stays as it was.
  assert.match(await text(page, 'bkmsg'), /^Your filters, their settings/);
  // The periodic one, 600 s after the page loaded.
  await stand.advance(570000, 10000);
  assert.equal(stand.called('backup_now').length, 1);
  await stand.advance(11000, 1000);
  assert.equal(stand.called('backup_now').length, 2);
  // A change while a backup runs: its backup is dropped, and run once when the running one ends.
  const slow = held();
  stand.answers.backup_now = slow;
  await page.evaluate(() => window.backupSoon());
  await stand.advance(20100, 1000);
  assert.equal(stand.called('backup_now').length, 3);
  await page.evaluate(() => window.backupSoon());
  await stand.advance(20100, 1000);
  assert.equal(stand.called('backup_now').length, 3);
  stand.answers.backup_now = () => { throw 'disk full'; };
  slow.resolve(DIR);
  await stand.settle();
  assert.equal(stand.called('backup_now').length, 4);
  assert.equal(await text(page, 'bkmsg'), 'Backup failed: disk full');
  await stand.advance(30000, 5000);
  assert.equal(stand.called('backup_now').length, 4);
  await page.close();
});

test('the start-up offer, "Not now", a restore that waits for a running backup, and the page after it', async () => {
  const found = [{ path: DIR, created_unix: 1767600000, filters: 3, files: 4 }, { path: 'E:\\VESKO DUO Backup', created_unix: 1767500000, filters: 1, files: 1 }];
  const answers = { backup_info: { dir: null, found }, backup_now: DIR };
  const first = await open({ answers });
  const when = await first.page.evaluate(() => new Date(1767600000 * 1000).toLocaleString());
  assert.equal(await text(first.page, 'bkoffertext'), `Found a filters backup from ${when} in ${DIR} (3 filters). Restore it?`);
  assert.equal(await text(first.page, 'bkdir'), 'Not backed up yet');
  assert.equal(await shown(first.page, 'bkwhere'), false);
  await first.page.click('#bkofferno');
  assert.equal(await shown(first.page, 'bkoffer'), false);
  assert.equal((await stored(first.page))['quorvel.bkDismissed'], '1767600000');
  await first.page.close();
  // Dismissed: no offer at the next start; a rack with filters in a channel gets none either.
  const again = await open({ answers, storage: { 'quorvel.bkDismissed': '1767600000' } });
  assert.equal(await shown(again.page, 'bkoffer'), false);
  await again.page.close();
  const busy = await open({ answers: { ...answers, status: sessionStatus({ mixes: [{ ch: 'Music', slots: [slotStatus()] }] }) } });
  assert.equal(await shown(busy.page, 'bkoffer'), false);
  await busy.page.close();

  const { page, stand } = await open({ answers, storage: { 'vesko.keep': 'here' } });
  // A backup is running when the user restores: the restore waits for it.
  const slow = held();
  stand.answers.backup_now = slow;
  await page.click('#bknow');
  await stand.settle();
  assert.equal(stand.called('shell:dialog.open').length, 1, 'no folder yet: the picker');
  stand.dialogs.push('F:\\');
  await page.click('#bknow');
  await stand.settle();
  assert.deepEqual(stand.called('backup_now').map((c) => c.args.dir), ['F:\\']);
  assert.equal(await text(page, 'bkmsg'), 'Backing up\u2026');
  stand.answers.restore_backup = { 'quorvel.favfilters': '["warm"]', 'vesko.keep': 'replaced', 'quorvel.afterRestore': '0', 'quorvel.n': 5, other: 'x' };
  await page.click('#bkofferyes');
  await stand.settle();
  assert.equal(await text(page, 'bkoffertext'), 'Restoring\u2026');
  assert.equal(stand.called('restore_backup').length, 0);
  const reloaded = page.waitForEvent('load');
  slow.resolve('F:\\VESKO DUO Backup');
  await reloaded;
  await stand.settle();
  assert.deepEqual(stand.called('restore_backup').map((c) => c.args), [{ path: DIR }]);
  const s = await stored(page);
  assert.equal(s['quorvel.favfilters'], '["warm"]');
  assert.equal(s['vesko.keep'], 'here');
  assert.equal(s.other, undefined);
  assert.equal(s['quorvel.n'], undefined);
  assert.equal(s['quorvel.afterRestore'], undefined, 'removed at the next load');
  assert.equal(await text(page, 'bkmsg'), 'Backup restored. Your filters and their settings are back.');
  assert.equal(await shown(page, 'bkoffer'), false);
  await page.close();
});

test('"Restore…" on a folder picked with either separator; a failed restore keeps the box', async () => {
  const { page, stand } = await open();
  stand.answers.backup_info = (a) => ({ dir: null, found: a.extra ? [{ path: '/media/usb/VESKO DUO Backup', created_unix: 1767600000, filters: 2, files: 2 }] : [] });
  stand.dialogs.push('/media/usb/');
  await page.click('#bkrestore');
  await stand.settle();
  assert.equal(stand.called('shell:dialog.open').at(-1).args.title, 'Choose the VESKO DUO Backup folder');
  assert.deepEqual(stand.called('backup_info').at(-1).args, { extra: '/media/usb/' });
  const when = await page.evaluate(() => new Date(1767600000 * 1000).toLocaleString());
  assert.equal(await text(page, 'bkoffertext'), `Restore the backup from ${when} in /media/usb/VESKO DUO Backup (2 filters)? Your current filters and their settings are replaced.`);
  stand.answers.restore_backup = () => { throw 'backup.json: not found'; };
  await page.click('#bkofferyes');
  await stand.settle();
  assert.equal(await text(page, 'bkoffertext'), 'Restore failed: backup.json: not found');
  assert.equal(await page.evaluate(() => document.getElementById('bkofferyes').disabled), false);
  stand.dialogs.push('/media/other');
  await page.click('#bkrestore');
  await stand.settle();
  assert.equal(await text(page, 'bkmsg'), 'No VESKO DUO backup in that folder.');
  await page.close();
});

test('the locked backup: the password rule before any dialog, save, open with missing filters', async () => {
  const { page, stand } = await open();
  await page.click('#secnav button[data-sec="sec-system"]');
  await page.fill('#sb-pass', '1234567');
  await page.click('#sb-save');
  await stand.settle();
  assert.equal(await text(page, 'sb-msg'), 'Use a password of 8 characters or more.');
  assert.equal(await page.evaluate(() => document.getElementById('sb-msg').className), 'veskomsg small bad');
  assert.equal(stand.called('shell:dialog.save').length, 0);
  // Four characters outside the basic plane are eight UTF-16 units: the page lets them pass.
  await page.fill('#sb-pass', '\u{1F600}\u{1F601}\u{1F602}\u{1F603}');
  stand.answers.sealed_save = () => { throw 'short_password'; };
  stand.dialogs.push('/home/user/VESKO DUO.veskobackup');
  await page.click('#sb-save');
  await stand.settle();
  assert.equal(stand.called('sealed_save').length, 1);
  assert.equal(await text(page, 'sb-msg'), 'Use a password of 8 characters or more.');
  await page.fill('#sb-pass', 'correct horse');
  stand.answers.sealed_save = null;
  stand.dialogs.push('/home/user/VESKO DUO.veskobackup');
  await page.click('#sb-save');
  await stand.settle();
  const save = stand.called('shell:dialog.save').at(-1).args;
  assert.deepEqual([save.defaultPath, save.filters], ['VESKO DUO.veskobackup', 'VESKO DUO|veskobackup']);
  const sent = stand.called('sealed_save').at(-1).args;
  assert.deepEqual([sent.path, sent.password, sent.ui['quorvel.mixer']], ['/home/user/VESKO DUO.veskobackup', 'correct horse', 'goxlr']);
  assert.deepEqual([await text(page, 'sb-msg'), await page.evaluate(() => document.getElementById('sb-msg').className)], ['Saved.', 'veskomsg small']);
  // A wrong password; then a declined question leaves everything as it was.
  stand.answers.sealed_open = () => { throw 'wrong_password'; };
  stand.dialogs.push('/home/user/a.veskobackup', true);
  await page.click('#sb-open');
  await stand.settle();
  assert.equal(await text(page, 'sb-msg'), 'Wrong password, or the file is damaged.');
  stand.dialogs.push('/home/user/a.veskobackup', false);
  await page.click('#sb-open');
  await stand.settle();
  assert.equal(await text(page, 'sb-msg'), '');
  assert.equal(stand.called('sealed_open').length, 1);
  const ask = stand.called('shell:dialog.ask').at(-1).args;
  assert.deepEqual(ask, { message: 'Your current filters and settings are replaced. Continue?', kind: 'warning', title: 'VESKO DUO' });
  // Opened: page keys written, others ignored, the missing filters listed, the page reloaded.
  stand.answers.sealed_open = { ui: { 'quorvel.favfilters': '["warm"]', 'vesko.id': 'no', 'quorvel.afterRestore': '0' }, missing: ['Qvt Gain', 'DeeGate'] };
  stand.dialogs.push('/home/user/a.veskobackup', true);
  const reloaded = page.waitForEvent('load');
  await page.click('#sb-open');
  await stand.settle();
  await page.clock.runFor(10);
  await reloaded;
  await stand.settle();
  assert.deepEqual(stand.called('sealed_open').at(-1).args, { path: '/home/user/a.veskobackup', password: 'correct horse' });
  assert.equal(stand.called('shell:dialog.message').at(-1).args.message, 'These filters are not on this computer:\nQvt Gain\nDeeGate');
  const s = await stored(page);
  assert.deepEqual([s['quorvel.favfilters'], s['vesko.id'], s['quorvel.afterRestore']], ['["warm"]', undefined, undefined]);
  assert.equal(await text(page, 'bkmsg'), 'Backup restored. Your filters and their settings are back.');
  await page.close();
});

test('update page, application information, licences and the autostart switch', async () => {
  const get = held();
  const { page, stand } = await open({ answers: { autostart_get: get } });
  assert.deepEqual(await page.evaluate(() => ['product', 'version', 'sys-version', 'upd-version', 'sys-data'].map((i) => document.getElementById(i).textContent)),
    ['VESKO DUO', 'v1.0.4', '1.0.4', '1.0.4', 'C:\\Users\\user\\AppData\\Local\\VESKO DUO']);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('upd-title').textContent, document.getElementById('upd-msg').textContent]),
    ['Online updates are not set up in this build', "This copy was built without VESKO DUO's release channel."]);
  assert.equal(await shown(page, 'upd-install'), false);
  // Autostart: switched on once by itself; the switch stays unusable until its state is read.
  assert.deepEqual(stand.called('autostart_set').map((c) => c.args), [{ on: true }]);
  assert.equal((await stored(page))['quorvel.autostart'], '1');
  const sw = () => page.evaluate(() => { const b = document.getElementById('autostart'); return [b.checked, b.disabled, b.indeterminate]; });
  assert.deepEqual(await sw(), [false, true, true]);
  get.resolve(true);
  await stand.settle();
  assert.deepEqual(await sw(), [true, false, false]);
  await page.click('#secnav button[data-sec="sec-configure"]');
  stand.answers.autostart_set = () => { throw 'program path unknown'; };
  await page.click('#autostart');
  await stand.settle();
  assert.deepEqual(await sw(), [true, false, false]);
  assert.equal(await text(page, 'error'), 'program path unknown');
  // Licences through act.
  stand.answers.open_licenses = () => { throw 'The licences file is missing. Reinstall VESKO DUO.'; };
  await page.click('#secnav button[data-sec="sec-system"]');
  await page.click('#open-licenses');
  await stand.settle();
  assert.equal(await text(page, 'error'), 'The licences file is missing. Reinstall VESKO DUO.');
  // A newer version: the dot, the date, the notes; then a download with progress that fails.
  stand.answers.update_check = { configured: true, available: true, version: '1.1.0', notes: 'Fixes', date: '2026-02-01T10:00:00Z' };
  await page.click('#secnav button[data-sec="sec-update"]');
  await page.click('#upd-check');
  await stand.settle();
  assert.deepEqual(await page.evaluate(() => ['upd-title', 'upd-date', 'upd-newnotes'].map((i) => document.getElementById(i).textContent)),
    ['Version 1.1.0 is available', '2026-02-01', 'Fixes']);
  assert.deepEqual([await shown(page, 'upd-dot'), await shown(page, 'upd-install'), await shown(page, 'upd-newnotes')], [true, true, true]);
  const install = held();
  stand.answers.update_install = install;
  await page.click('#upd-install');
  await stand.settle();
  assert.equal(await text(page, 'upd-msg'), 'Downloading\u2026');
  await stand.emit('update-progress', [5242880, 10485760]);
  const bar = () => page.evaluate(() => [document.getElementById('upd-bar').style.width, document.getElementById('upd-msg').textContent,
    document.getElementById('upd-install').disabled, document.getElementById('upd-check').disabled, !document.getElementById('upd-prog').hidden]);
  assert.deepEqual(await bar(), ['50%', 'Downloading\u2026 5.0 of 10.0 MB', true, true, true]);
  await stand.emit('update-progress', [6000000, null]);
  assert.deepEqual(await bar(), ['50%', 'Downloading\u2026', true, true, true]);
  install.reject('no newer version is available');
  await stand.settle();
  assert.deepEqual(await bar(), ['50%', 'Update failed: no newer version is available', false, false, false]);
  assert.equal(await shown(page, 'upd-dot'), true);
  // The subscription ended: later events change nothing.
  await stand.emit('update-progress', [10485760, 10485760]);
  assert.equal((await bar())[0], '50%');
  // An unreachable server keeps the dot.
  stand.answers.update_check = () => { throw 'offline'; };
  await page.click('#upd-check');
  await stand.settle();
  assert.deepEqual([await text(page, 'upd-title'), await text(page, 'upd-msg'), await shown(page, 'upd-dot')], ["Couldn't reach the update server", 'offline', true]);
  await page.close();
  // Switched off by the user: a later start leaves it off.
  const later = await open({ storage: { 'quorvel.autostart': '1' }, answers: { autostart_get: false } });
  assert.equal(later.stand.called('autostart_set').length, 0);
  assert.deepEqual(await later.page.evaluate(() => document.getElementById('autostart').checked), false);
  await later.page.close();
});
