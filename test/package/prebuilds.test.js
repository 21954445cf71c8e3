'use strict';
// The shipped prebuilds against the glibc floor, and the release check that
// npm pack and npm publish run (scripts/prepublish.js), on the real prebuilds
// and on small broken ones.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PREBUILDS, versionNeeds, aboveFloor, releaseProblems } = require('../../scripts/prepublish.js');

const root = path.resolve(__dirname, '..', '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-prebuilds-'));
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const LINUX_X64 = 'prebuilds/linux-x64/volknob.napi.glibc.node';
const LINUX_ARM64 = 'prebuilds/linux-arm64/volknob.napi.glibc.node';
const WIN32_X64 = 'prebuilds/win32-x64/volknob.napi.node';

// A shared library of one function, built here: `calls` is the C library
// function it calls, and `strip` whether its symbol table goes.
function library(name, { calls = 'getpid', strip = true } = {}) {
  const file = path.join(work, name);
  const source = `#include <stdlib.h>\n#include <unistd.h>\nextern "C" long probe() { return (long)${calls}(); }\n`;
  execFileSync('g++', ['-shared', '-fPIC', '-x', 'c++', '-', '-o', file, ...(strip ? ['-s'] : [])], { input: source });
  return file;
}

// A package folder with the given files: { 'prebuilds/…': source file }.
let folders = 0;
function release(files, changelog = '# Changelog\n\n## 1.0.2\n\nText.\n') {
  const folder = path.join(work, `release-${folders++}`);
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name: 'volknob', version: '1.0.2' }));
  fs.writeFileSync(path.join(folder, 'CHANGELOG.md'), changelog);
  for (const [target, source] of Object.entries(files)) {
    fs.mkdirSync(path.join(folder, path.dirname(target)), { recursive: true });
    fs.copyFileSync(source, path.join(folder, target));
  }
  return folder;
}

test('each shipped Linux prebuild needs at most glibc 2.28 and no newer libstdc++', () => {
  assert.ok(fs.existsSync(path.join(root, LINUX_X64)), 'run `npm run prebuild` first');
  for (const { file } of PREBUILDS.filter(({ format }) => format === 'elf')) {
    const full = path.join(root, file);
    if (!fs.existsSync(full)) continue;
    const needs = versionNeeds(full);
    assert.ok(
      needs.some(({ library: name, version }) => name === 'libc.so.6' && version.startsWith('GLIBC_')),
      `${file}: ${JSON.stringify(needs)}`,
    );
    assert.deepEqual(aboveFloor(needs), [], file);
  }
});

test('the floor: glibc 2.28, GLIBCXX 3.4.25, CXXABI 1.3.11', () => {
  const cases = [
    // version, above the floor
    ['GLIBC_2.2.5', false],
    ['GLIBC_2.17', false],
    ['GLIBC_2.28', false],
    ['GLIBC_2.29', true],
    ['GLIBC_2.34', true],
    ['GLIBCXX_3.4.25', false],
    ['GLIBCXX_3.4.26', true],
    ['GLIBCXX_3.4.30', true],
    ['CXXABI_1.3.11', false],
    ['CXXABI_1.3.13', true],
    ['GCC_12.0.0', false],
  ];
  for (const [version, above] of cases) {
    assert.deepEqual(aboveFloor([{ library: 'lib.so', version }]), above ? [`${version} (lib.so)`] : [], version);
  }
});

test('readelf needs of a library built here: one that calls arc4random is above the floor', () => {
  assert.deepEqual(aboveFloor(versionNeeds(library('old.so'))), []);
  assert.deepEqual(aboveFloor(versionNeeds(library('arc4random.so', { calls: 'arc4random' }))), ['GLIBC_2.36 (libc.so.6)']);
});

test('the release check on the real prebuilds: only those not built here are missing', () => {
  const present = PREBUILDS.map(({ file }) => file).filter((file) => fs.existsSync(path.join(root, file)));
  const folder = release(Object.fromEntries(present.map((file) => [file, path.join(root, file)])));
  const missing = PREBUILDS.map(({ file }) => file).filter((file) => !present.includes(file));
  assert.deepEqual(
    releaseProblems(folder),
    missing.map((file) => `${file}: missing`),
  );
});

test('the release check names every broken part', () => {
  const real = path.join(root, LINUX_X64);
  const cases = [
    ['nothing', {}, undefined, PREBUILDS.map(({ file }) => `${file}: missing`)],
    ['a symbol table', { [LINUX_X64]: library('unstripped.so', { strip: false }) }, undefined, [`${LINUX_X64}: is not stripped`]],
    [
      'not a module',
      { [LINUX_X64]: library('plain.so') },
      undefined,
      [new RegExp(`^${LINUX_X64}: does not load: Error: Module did not self-register`)],
    ],
    [
      'above the floor',
      { [LINUX_X64]: library('new.so', { calls: 'arc4random' }) },
      undefined,
      [`${LINUX_X64}: needs GLIBC_2.36 (libc.so.6), above the floor`],
    ],
    ['the wrong architecture', { [LINUX_ARM64]: real }, undefined, [`${LINUX_ARM64}: is x86-64, not aarch64`]],
    ['an ELF file for Windows', { [WIN32_X64]: real }, undefined, [`${WIN32_X64}: not a PE image`]],
    ['a text file', { [LINUX_X64]: path.join(root, 'package.json') }, undefined, [`${LINUX_X64}: not an ELF file`]],
    [
      'a stray file',
      { [LINUX_X64]: real, 'prebuilds/linux-x64/volknob.node': real },
      undefined,
      ['prebuilds/linux-x64/volknob.node: not a prebuild of the release'],
    ],
    ['no changelog entry', { [LINUX_X64]: real }, '# Changelog\n\n## 1.0.1\n', ['CHANGELOG.md: no section for 1.0.2']],
  ];
  for (const [what, files, changelog, expected] of cases) {
    const problems = releaseProblems(release(files, changelog)).filter((line) => !/: missing$/.test(line) || what === 'nothing');
    assert.equal(problems.length, expected.length, `${what}: ${problems.join('; ')}`);
    for (const [i, line] of expected.entries()) {
      if (line instanceof RegExp) assert.match(problems[i], line, what);
      else assert.equal(problems[i], line, what);
    }
  }
});

test('npm publish fails on a broken release, npm pack only warns', () => {
  const folder = release({});
  const script = path.join(root, 'scripts', 'prepublish.js');
  for (const [args, status] of [
    [[folder], 1],
    [['--warn', folder], 0],
  ]) {
    const result = spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });
    assert.equal(result.status, status, args.join(' '));
    assert.match(result.stderr, /^volknob: the release is not whole:\n {2}prebuilds\/linux-x64\/volknob\.napi\.glibc\.node: missing\n/);
  }
});
