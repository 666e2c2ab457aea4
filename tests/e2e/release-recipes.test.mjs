// The Yocto and Buildroot recipes as a release writes them
// (scripts/release-recipes.sh), read as text against the tree: the version
// is CMake's, the revision a commit the repository has, and every CMake
// option they pass one the build knows.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { makeTempDir } from './lib/tempdir.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
const git = (...args) => execFileSync('git', ['-C', root, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

function checkout() {
  try {
    return git('rev-parse', 'HEAD').trim();
  } catch {
    return null;
  }
}
const head = checkout();

const projectVersion = (text) => /^project\(mediarelay VERSION ([0-9.]+) /m.exec(text)?.[1];
const changelogVersion = (text) => /^mediarelay \(([^)]*)\)/.exec(text)?.[1];
const yoctoTemplate = 'packaging/yocto/mediarelay.bb.in';
const makeTemplate = 'packaging/buildroot/mediarelay/mediarelay.mk.in';

// The -D<name>= options of a recipe's configure line, continued lines included.
function cmakeOptions(text) {
  return [...text.matchAll(/-D(MEDIARELAY_[A-Z0-9_]+)=/g)].map((m) => m[1]);
}

// The settings the tree's CMake files read: option(), set(... CACHE ...) and
// if(DEFINED ...).
function declaredOptions() {
  const names = new Set();
  const files = ['CMakeLists.txt', ...fs.readdirSync(path.join(root, 'cmake')).map((f) => `cmake/${f}`), 'packaging/CMakeLists.txt'];
  for (const file of files.filter((f) => f.endsWith('.txt') || f.endsWith('.cmake'))) {
    const text = read(file);
    for (const m of text.matchAll(/\boption\((MEDIARELAY_[A-Z0-9_]+)/g)) names.add(m[1]);
    for (const m of text.matchAll(/\bset\((MEDIARELAY_[A-Z0-9_]+)\s[^)]*\bCACHE\b/g)) names.add(m[1]);
    for (const m of text.matchAll(/\bif\(DEFINED (MEDIARELAY_[A-Z0-9_]+)\)/g)) names.add(m[1]);
  }
  return names;
}

describe('the release recipes', () => {
  test('the templates take the commit and the version from the release, and pass only options the build has', () => {
    const version = projectVersion(read('CMakeLists.txt'));
    assert.ok(version, 'CMakeLists.txt has a project() version');
    assert.equal(changelogVersion(read('packaging/changelog')), version, "packaging/changelog's newest entry");
    const bb = read(yoctoTemplate);
    const mk = read(makeTemplate);
    assert.match(bb, /^SRCREV = "@COMMIT@"$/m);
    assert.match(mk, /^MEDIARELAY_VERSION = @COMMIT@$/m);
    const declared = declaredOptions();
    for (const [file, text] of [[yoctoTemplate, bb], [makeTemplate, mk]]) {
      const options = cmakeOptions(text);
      assert.ok(options.length > 0, file);
      for (const option of options) assert.ok(declared.has(option), `${file} passes -D${option}, which no CMake file declares`);
    }
  });

  test('a release of this commit names it and its version', { skip: !head && 'not a git checkout' }, (t) => {
    const out = makeTempDir(t);
    execFileSync('bash', [path.join(root, 'scripts/release-recipes.sh'), out], { stdio: ['ignore', 'pipe', 'pipe'] });
    const version = projectVersion(git('show', `${head}:CMakeLists.txt`));
    const bbFile = path.join(out, 'yocto', `mediarelay_${version}.bb`);
    assert.deepEqual(fs.readdirSync(path.join(out, 'yocto')), [path.basename(bbFile)], 'PV is the file name\'s version, CMake\'s');
    const bb = fs.readFileSync(bbFile, 'utf8');
    const mk = fs.readFileSync(path.join(out, 'buildroot/mediarelay/mediarelay.mk'), 'utf8');
    const srcrev = /^SRCREV = "([0-9a-f]{40})"$/m.exec(bb)?.[1];
    const brVersion = /^MEDIARELAY_VERSION = ([0-9a-f]{40})$/m.exec(mk)?.[1];
    assert.equal(srcrev, head, bb);
    assert.equal(brVersion, head, mk);
    // As Yocto's fetcher and Buildroot's git download check the revision.
    assert.equal(git('cat-file', '-t', srcrev).trim(), 'commit');
    for (const text of [bb, mk]) assert.doesNotMatch(text, /@[A-Z]+@/);
    assert.match(mk, new RegExp(`version in CMakeLists.txt's project\\(\\) at that commit is ${version.replace(/\./g, '\\.')}\\.`));

    const hash = fs.readFileSync(path.join(out, 'buildroot/mediarelay/mediarelay.hash'), 'utf8');
    const copyright = execFileSync('git', ['-C', root, 'show', `${head}:packaging/copyright`]);
    const sha = crypto.createHash('sha256').update(copyright).digest('hex');
    assert.match(hash, new RegExp(`^sha256  ${sha}  packaging/copyright$`, 'm'));
    for (const file of ['Config.in', '80-mediarelay.preset']) {
      assert.equal(fs.readFileSync(path.join(out, 'buildroot/mediarelay', file), 'utf8'), git('show', `${head}:packaging/buildroot/mediarelay/${file}`));
    }
  });
});
