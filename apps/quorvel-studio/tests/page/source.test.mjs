// The page's files as the program stores them: the script hashes of the policy, and the rule
// that outside text goes in as text (no markup from strings, no inline scripts or handlers).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dumpPage } from './harness.mjs';

let dump;
before(() => { dump = dumpPage(); });
after(() => { if (dump) dump.remove(); });

const hashOf = (buf) => "'sha256-" + createHash('sha256').update(buf).digest('base64') + "'";
const ui = process.env.QUORVEL_UI_DIR;
const scripts = readdirSync(ui).filter((f) => f.endsWith('.js')).sort();

test('nineteen scripts, each matching one hash of its LF text; the CR LF ones unconverted match none', () => {
  assert.equal(scripts.length, 19);
  const used = new Set();
  for (const f of scripts) {
    const served = dump.file(f);
    assert.deepEqual(served, readFileSync(join(ui, f)), f + ' is served as written');
    const lf = Buffer.from(served.toString('latin1').replaceAll('\r\n', '\n'), 'latin1');
    const h = hashOf(lf);
    assert.ok(dump.hashes.includes(h), f);
    used.add(h);
  }
  assert.equal(used.size, 19, 'no hash left over');
  assert.equal(dump.hashes.length, 19);
  for (const f of ['devices.js', 'lockbox.js']) {
    const raw = dump.file(f);
    assert.ok(raw.includes('\r\n'), f + ' keeps CR LF');
    assert.ok(!dump.hashes.includes(hashOf(raw)), f + ' hashed unconverted');
  }
  for (const f of scripts.filter((x) => !['devices.js', 'lockbox.js'].includes(x)))
    assert.ok(!dump.file(f).includes('\r'), f + ' has LF only');
  assert.deepEqual([...dump.hashes].sort(), dump.hashes);
  assert.equal(dump.policy, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
    dump.hashes.join(' '));
});

test('outside text goes in as text: markup only from constant drawings, no inline scripts or handlers', () => {
  const problems = [];
  for (const f of scripts) {
    const text = readFileSync(join(ui, f), 'utf8');
    for (const m of text.matchAll(/\.(innerHTML|outerHTML)\s*=\s*([^;\n]+)/g)) {
      // Only a constant drawing: a name in capitals ending in SVG, or such a table's entry.
      if (!/^[A-Z][A-Z0-9_]*_SVG(?:\[[^\]]+\])?$/.test(m[2].trim()))
        problems.push(`${f}: ${m[0]}`);
    }
    for (const m of text.matchAll(/insertAdjacentHTML|document\.write|\beval\(|new Function\(|setAttribute\(\s*['"]on/g)) problems.push(`${f}: ${m[0]}`);
    for (const m of text.matchAll(/\b(?:[A-Z][A-Z0-9_]*_SVG)\s*=\s*/g)) {
      // A drawing is built from string literals only.
      const rest = text.slice(m.index + m[0].length, text.indexOf(';', m.index));
      if (/\$\{|\+\s*[a-z_]\w*(?!['"])/.test(rest.replace(/'[^']*'/g, "''"))) problems.push(`${f}: ${m[0]} is not constant`);
    }
  }
  const html = readFileSync(join(ui, 'index.html'), 'utf8');
  for (const m of html.matchAll(/<script\b[^>]*>/g)) if (!/\bsrc=/.test(m[0])) problems.push('index.html: inline script ' + m[0]);
  for (const m of html.matchAll(/<script\b[^>]*>([^<]*)<\/script>/g)) if (m[1].trim()) problems.push('index.html: script text');
  for (const m of html.matchAll(/<[a-z][^>]*\s(on[a-z]+)\s*=/gi)) problems.push('index.html: handler ' + m[1]);
  for (const m of html.matchAll(/javascript:/gi)) problems.push('index.html: ' + m[0]);
  assert.deepEqual(problems, []);
});
