// Sealed backups: the settings in one password-locked file.
// Line ends of this file are CR LF.
// Takes: the command call and the language layer (shared.js); holdBackups, writeRestored and
//   uiSettings (app.js); the shell's dialogs.
// Gives: nothing.
import { $, COMMAND_ARGS, errText, invoke, tr } from './shared.js';
import { holdBackups, uiSettings, writeRestored } from './app.js';

Object.assign(COMMAND_ARGS, {
  sealed_save: { path: 'text', password: 'text', ui: 'json' },
  sealed_open: { path: 'text', password: 'text' },
});
const ERR = {
  short_password: 'Use a password of 8 characters or more.',
  wrong_password: 'Wrong password, or the file is damaged.',
  not_a_backup: 'This is not a VESKO DUO backup.',
  too_big: 'Your settings are too big for a locked backup.',
};
const FILE_TYPE = [{ name: 'VESKO DUO', extensions: ['veskobackup'] }];
const dialog = () => {
  const d = window.__QUORVEL__ && window.__QUORVEL__.dialog;
  if (!d) throw new Error('not running inside VESKO DUO');
  return d;
};
const one = (p) => (Array.isArray(p) ? p[0] : p);

function say(text, bad) {
  const msg = $('sb-msg');
  msg.textContent = text || '';
  msg.classList.toggle('bad', bad === true);
}

function pass() {
  const v = $('sb-pass').value;
  if (v.length < 8) throw 'short_password';
  return v;
}

async function run(button, job, done) {
  button.disabled = true;
  say('Working\u2026');
  try {
    const r = await job();
    say(r === false ? '' : done);
  } catch (e) {
    const code = errText(e);
    say(Object.prototype.hasOwnProperty.call(ERR, code) ? ERR[code] : code, true);
  } finally {
    button.disabled = false;
  }
}

$('sb-save').addEventListener('click', () => run($('sb-save'), async () => {
  const password = pass();
  const path = one(await dialog().save({ defaultPath: 'VESKO DUO.veskobackup', filters: FILE_TYPE }));
  if (!path) return false;
  await invoke('sealed_save', { path, password, ui: uiSettings() });
  return true;
}, 'Saved.'));

$('sb-open').addEventListener('click', () => run($('sb-open'), async () => {
  pass();
  const path = one(await dialog().open({ filters: FILE_TYPE }));
  if (!path) return false;
  const password = pass();
  const yes = await dialog().ask(tr('Your current filters and settings are replaced. Continue?'),
    { title: 'VESKO DUO', kind: 'warning' });
  if (yes !== true) return false;
  const resume = await holdBackups();
  let r;
  try {
    r = await invoke('sealed_open', { path, password });
  } catch (e) {
    resume();
    throw e;
  }
  writeRestored(r && r.ui);
  const missing = r && Array.isArray(r.missing) ? r.missing : [];
  if (missing.length) window.alert([tr('These filters are not on this computer:'), ...missing].join('\n'));
  setTimeout(() => location.reload(), 0);
  return true;
}, 'Done.'));
