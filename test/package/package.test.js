'use strict';
// The package as a user installs it: packed, installed into an empty project
// on a PATH without compilers, loaded from CommonJS and ESM, and loaded on a
// system that lacks the sound and X libraries.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-package-'));
const project = path.join(work, 'app');
const toolsOnly = path.join(work, 'bin');

test.after(() => fs.rmSync(work, { recursive: true, force: true }));

function which(command) {
  return execFileSync('sh', ['-c', `command -v ${command}`], { encoding: 'utf8' }).trim();
}

// A PATH with node, npm and a shell, and nothing to compile with.
function bareEnv() {
  fs.mkdirSync(toolsOnly, { recursive: true });
  for (const tool of ['node', 'npm', 'sh']) {
    const link = path.join(toolsOnly, tool);
    if (!fs.existsSync(link)) fs.symlinkSync(fs.realpathSync(which(tool)), link);
  }
  return { ...process.env, PATH: toolsOnly };
}

function nodeIn(env, ...args) {
  return execFileSync('node', args, { cwd: project, env, encoding: 'utf8' }).trim();
}

test('the packed package installs without build tools and loads', () => {
  assert.ok(fs.existsSync(path.join(root, 'prebuilds', 'linux-x64', 'volknob.node')), 'run `npm run prebuild` first');
  const tarball = execFileSync('npm', ['pack', '--silent', '--pack-destination', work], { cwd: root, encoding: 'utf8' })
    .trim()
    .split('\n')
    .at(-1);
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const env = bareEnv();
  for (const tool of ['cmake', 'cc', 'g++', 'make']) {
    assert.notEqual(spawnSync('sh', ['-c', `command -v ${tool}`], { env }).status, 0, `${tool} must not be on PATH`);
  }
  execFileSync('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', path.join(work, tarball)], {
    cwd: project,
    env,
    stdio: 'pipe',
  });
  assert.equal(nodeIn(env, '-p', "require('volknob').version()"), '1.0.2');
  assert.equal(nodeIn(env, '--input-type=module', '-e', "import { version } from 'volknob'; console.log(version())"), '1.0.2');
  assert.equal(
    nodeIn(env, '--input-type=module', '-e', "import volknob from 'volknob'; console.log(Object.keys(volknob).length)"),
    '9',
  );
  assert.match(nodeIn(env, path.join(project, 'node_modules', 'volknob', 'bin', 'volknob.js'), '--version'), /1\.0\.2/);
});

// Bind-mounting /dev/null over the libraries in a private mount namespace
// hides them from the dynamic loader, as on a server without them.
const canHide = process.getuid?.() === 0 && spawnSync('unshare', ['--mount', 'true']).status === 0;

test('without libpulse and libxcb the module loads and degrades clearly', { skip: !canHide && 'needs root and unshare' }, () => {
  const hidden = ['libpulse.so.0', 'libxcb.so.1'].map((name) =>
    fs.realpathSync(path.join('/usr/lib', `${os.arch() === 'x64' ? 'x86_64' : os.arch()}-linux-gnu`, name)));
  const probe = `
    const v = require(${JSON.stringify(path.join(root, 'build', 'Release', 'volknob.node'))});
    process.on('warning', (w) => console.log('warning: ' + w.message));
    try { v.getVolume(); } catch (e) { console.log(e.constructor.name + ': ' + e.message); }
    v.startVolumeKeyListen(() => {}).then((r) => console.log('listener ended: ' + r));
  `;
  const mounts = hidden.map((lib) => `mount --bind /dev/null ${lib}`).join(' && ');
  const output = execFileSync('unshare', ['--mount', 'sh', '-c', `${mounts} && exec node -e "$0"`, probe], {
    encoding: 'utf8',
    env: { ...process.env, DISPLAY: process.env.DISPLAY || ':0' },
  });
  assert.deepEqual(output.trim().split('\n'), [
    'TypeError: No default audio endpoint',
    'warning: RegisterHotKey VK_VOLUME_UP failed',
    'listener ended: true',
  ]);
});
