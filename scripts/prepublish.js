#!/usr/bin/env node
'use strict';
// Checks that a release is whole before it is packed or published: every
// shipped prebuild is there, is a module of its platform and architecture, is
// stripped, loads where this machine can load it, and on Linux needs no newer
// glibc or libstdc++ than the floor; CHANGELOG.md names the version.
//   node scripts/prepublish.js [--warn] [package folder]
//   --warn  report, but exit 0 (npm pack), instead of failing (npm publish)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const EXPORTS = [
  'version',
  'copyright',
  'startVolumeKeyListen',
  'stopVolumeKeyListen',
  'setVolumeStep',
  'getVolume',
  'setVolume',
  'getMute',
  'setMute',
];

const DEVICE_EXPORTS = [
  'list',
  'getVolume',
  'setVolume',
  'getMute',
  'setMute',
  'setDefault',
  'getInputVolume',
  'setInputVolume',
  'getInputMute',
  'setInputMute',
  'watch',
];
const APP_EXPORTS = ['list', 'getVolume', 'setVolume', 'getMute', 'setMute', 'watch', 'forgetKept'];

// One module per platform, holding the core functions, volknob/devices and volknob/apps.
const PREBUILDS = [
  { file: 'prebuilds/linux-x64/volknob.napi.glibc.node', format: 'elf', machine: 'x86-64', platform: 'linux', arch: 'x64' },
  { file: 'prebuilds/linux-arm64/volknob.napi.glibc.node', format: 'elf', machine: 'aarch64', platform: 'linux', arch: 'arm64' },
  { file: 'prebuilds/win32-x64/volknob.napi.node', format: 'pe', machine: 'x86-64', platform: 'win32', arch: 'x64' },
];

// The newest symbol versions a Linux module may need: what glibc 2.28 and
// GCC 8's libstdc++ provide, the oldest systems Node.js 18 runs on.
const FLOOR = { GLIBC: [2, 28], GLIBCXX: [3, 4, 25], CXXABI: [1, 3, 11] };

const ELF_MACHINES = { 62: 'x86-64', 183: 'aarch64' };
const PE_MACHINES = { 34404: 'x86-64', 43620: 'aarch64' };

// The version needs of an ELF file: [{ library, version }], from readelf.
function versionNeeds(file) {
  const result = spawnSync('readelf', ['-V', '--wide', file], { encoding: 'utf8' });
  if (result.error) throw new Error(`readelf: ${result.error.message}`);
  const needs = [];
  let library = null;
  for (const line of result.stdout.split('\n')) {
    const fileMatch = line.match(/File: (\S+)/);
    if (fileMatch) library = fileMatch[1];
    const nameMatch = line.match(/^\s+0x[0-9a-f]+:\s+Name: (\S+)/);
    if (nameMatch && library) needs.push({ library, version: nameMatch[1] });
  }
  return needs;
}

function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) - (b[i] ?? 0);
  }
  return 0;
}

// The needs above the floor, as "GLIBC_2.34 (libc.so.6)".
function aboveFloor(needs) {
  return needs
    .filter(({ version }) => {
      const match = version.match(/^(GLIBC|GLIBCXX|CXXABI)_(\d+(?:\.\d+)*)$/);
      return match && compareVersions(match[2].split('.').map(Number), FLOOR[match[1]]) > 0;
    })
    .map(({ library, version }) => `${version} (${library})`);
}

// Section names of a 64-bit little-endian ELF file, and its machine.
function readElf(image) {
  if (image.length < 64 || image.toString('latin1', 0, 4) !== '\x7fELF') return null;
  if (image[4] !== 2 || image[5] !== 1) return { machine: 'not a 64-bit little-endian ELF', sections: [] };
  const machine = ELF_MACHINES[image.readUInt16LE(18)] ?? `machine ${image.readUInt16LE(18)}`;
  const sectionsAt = Number(image.readBigUInt64LE(40));
  const entrySize = image.readUInt16LE(58);
  const count = image.readUInt16LE(60);
  const namesIndex = image.readUInt16LE(62);
  const section = (i) => sectionsAt + i * entrySize;
  const namesAt = Number(image.readBigUInt64LE(section(namesIndex) + 24));
  const sections = [];
  for (let i = 0; i < count; i++) {
    const nameAt = namesAt + image.readUInt32LE(section(i));
    sections.push(image.toString('latin1', nameAt, image.indexOf(0, nameAt)));
  }
  return { type: image.readUInt16LE(16), machine, sections };
}

// A PE image's machine, whether it is a DLL, and whether it has a COFF symbol table.
function readPe(image) {
  if (image.length < 64 || image.toString('latin1', 0, 2) !== 'MZ') return null;
  const pe = image.readUInt32LE(0x3c);
  if (pe + 24 > image.length || image.toString('latin1', pe, pe + 4) !== 'PE\0\0') return null;
  const code = image.readUInt16LE(pe + 4);
  return {
    machine: PE_MACHINES[code] ?? `machine 0x${code.toString(16)}`,
    dll: (image.readUInt16LE(pe + 22) & 0x2000) !== 0,
    symbols: image.readUInt32LE(pe + 12) !== 0 && image.readUInt32LE(pe + 16) !== 0,
  };
}

// Loads a module in a child process, as the package entry and then as
// volknob/devices and volknob/apps (through this package's lib/), and
// checks the three export tables.
function loadProblem(file) {
  const lib = (name) => JSON.stringify(path.join(__dirname, '..', 'lib', name));
  const probe = `const core = Object.keys(require(${JSON.stringify(file)}));
    const devices = Object.keys(require(${lib('devices.js')}).loadNative(${JSON.stringify(file)}));
    const apps = Object.keys(require(${lib('apps.js')}).loadNative(${JSON.stringify(file)}));
    console.log([core, devices, apps].map((keys) => JSON.stringify(keys)).join('\\n'));`;
  const result = spawnSync(process.execPath, ['-e', probe], { encoding: 'utf8', timeout: 30000 });
  if (result.status !== 0) return `does not load: ${(result.stderr.match(/^Error: .*$/m) ?? [result.stderr.trim()])[0]}`;
  const [core, devices, apps] = result.stdout.trim().split('\n');
  if (core !== JSON.stringify(EXPORTS)) return `exports ${core}`;
  if (devices !== JSON.stringify(DEVICE_EXPORTS)) return `exports to volknob/devices ${devices}`;
  return apps === JSON.stringify(APP_EXPORTS) ? null : `exports to volknob/apps ${apps}`;
}

// Every problem of one prebuild, as text.
function prebuildProblems(root, prebuild) {
  const file = path.join(root, prebuild.file);
  if (!fs.existsSync(file)) return ['missing'];
  const image = fs.readFileSync(file);
  const problems = [];
  if (prebuild.format === 'elf') {
    const elf = readElf(image);
    if (!elf) return ['not an ELF file'];
    if (elf.machine !== prebuild.machine) problems.push(`is ${elf.machine}, not ${prebuild.machine}`);
    if (elf.type !== 3) problems.push('is not a shared object');
    if (elf.sections.includes('.symtab')) problems.push('is not stripped');
    for (const need of aboveFloor(versionNeeds(file))) problems.push(`needs ${need}, above the floor`);
  } else {
    const pe = readPe(image);
    if (!pe) return ['not a PE image'];
    if (pe.machine !== prebuild.machine) problems.push(`is ${pe.machine}, not ${prebuild.machine}`);
    if (!pe.dll) problems.push('is not a DLL');
    if (pe.symbols) problems.push('is not stripped');
  }
  if (problems.length === 0 && prebuild.platform === process.platform && prebuild.arch === process.arch) {
    const problem = loadProblem(file);
    if (problem) problems.push(problem);
  }
  return problems;
}

// Every problem of the release in `root`, as lines.
function releaseProblems(root) {
  const lines = [];
  for (const prebuild of PREBUILDS) {
    for (const problem of prebuildProblems(root, prebuild)) lines.push(`${prebuild.file}: ${problem}`);
  }
  const expected = new Set(PREBUILDS.map(({ file }) => file));
  const prebuilds = path.join(root, 'prebuilds');
  for (const entry of fs.existsSync(prebuilds) ? fs.readdirSync(prebuilds, { recursive: true }) : []) {
    const relative = path.posix.join('prebuilds', entry.split(path.sep).join('/'));
    if (fs.statSync(path.join(root, relative)).isFile() && !expected.has(relative))
      lines.push(`${relative}: not a prebuild of the release`);
  }
  const { version } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const changelog = path.join(root, 'CHANGELOG.md');
  if (!fs.existsSync(changelog) || !fs.readFileSync(changelog, 'utf8').includes(`\n## ${version}\n`)) {
    lines.push(`CHANGELOG.md: no section for ${version}`);
  }
  return lines;
}

function main(argv) {
  const warnOnly = argv.includes('--warn');
  const root = path.resolve(argv.find((arg) => !arg.startsWith('--')) ?? path.join(__dirname, '..'));
  const problems = releaseProblems(root);
  // On stderr: `npm pack --json` keeps stdout for its JSON.
  if (problems.length === 0) return void console.error(`release whole: ${PREBUILDS.map(({ file }) => file).join(', ')}`);
  console.error(`volknob: the release is not whole:\n  ${problems.join('\n  ')}`);
  if (!warnOnly) process.exitCode = 1;
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { PREBUILDS, FLOOR, versionNeeds, aboveFloor, releaseProblems };
