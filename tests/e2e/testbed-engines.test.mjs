// The test bed runs on Debian 12's own Node.js: every npm package the lock
// file installs must accept the oldest Node that package.json names, or npm
// only warns (EBADENGINE) and the suite runs on code its authors no longer
// test on that Node. An SDK update that drops it fails here, not on a fresh
// machine.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const root = path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../..');
const readJson = (file) => JSON.parse(fs.readFileSync(path.join(root, file), 'utf8'));

function version(text) {
  const m = /^v?(\d+)(?:\.(\d+|x|\*))?(?:\.(\d+|x|\*))?$/.exec(text);
  if (!m) return null;
  return [m[1], m[2], m[3]].map((part) => (part === undefined || part === 'x' || part === '*' ? 0 : Number(part)));
}

function compare(a, b) {
  for (let i = 0; i < 3; ++i) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

// Whether a Node version meets an engines range of npm's usual forms (">=18",
// ">=14.0.0 <22", "^18.12.0 || >=20", "*"); null for a form not read here.
function accepts(range, node) {
  return range.split('||').some((alternative) => {
    const comparators = alternative.trim().split(/\s+/).filter(Boolean);
    return comparators.every((comparator) => {
      if (comparator === '*' || comparator === 'x') return true;
      const m = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(comparator);
      const bound = version(m[2]);
      if (!bound) throw new Error(`engines range "${range}" is not read here`);
      const c = compare(node, bound);
      switch (m[1]) {
        case '>=': return c >= 0;
        case '>': return c > 0;
        case '<=': return c <= 0;
        case '<': return c < 0;
        case '^': return c >= 0 && node[0] === bound[0];
        case '~': return c >= 0 && node[0] === bound[0] && node[1] === bound[1];
        default: return c === 0;
      }
    });
  });
}

// The nodejs of Debian 12, the machine the README's two commands start on.
const DEBIAN_12_NODE = '18.19.0';

test('every package of the test bed accepts the oldest Node that package.json names, Debian 12\'s', () => {
  const wanted = /^>=\s*(\S+)$/.exec(readJson('package.json').engines?.node ?? '');
  assert.ok(wanted, 'package.json names its oldest Node as ">=<version>"');
  const oldest = version(wanted[1]);
  assert.ok(compare(oldest, version(DEBIAN_12_NODE)) <= 0, `package.json asks for Node ${wanted[1]}, Debian 12 has ${DEBIAN_12_NODE}`);
  const refusing = Object.entries(readJson('package-lock.json').packages)
    .filter(([name, entry]) => name !== '' && entry.engines?.node && !accepts(entry.engines.node, oldest))
    .map(([name, entry]) => `${name}@${entry.version} asks for Node ${entry.engines.node}`);
  assert.deepEqual(refusing, [], `Node ${wanted[1]}`);
});

test('engines ranges are read as npm reads them', () => {
  const cases = [
    ['>=18.0.0', '18.19.0', true],
    ['>=20.0.0', '18.19.0', false],
    ['>=18.19', '18.19.0', true],
    ['>=18.20', '18.19.0', false],
    ['^18.12.0 || >=20', '18.19.0', true],
    ['>=14 <18', '18.19.0', false],
    ['~18.19.1', '18.19.0', false],
    ['*', '18.19.0', true],
  ];
  for (const [range, node, expected] of cases) assert.equal(accepts(range, version(node)), expected, `${node} in ${range}`);
});
