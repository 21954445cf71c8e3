'use strict';
// The package as a user installs it: packed, installed into an empty project
// on a PATH without compilers, loaded from CommonJS and ESM; its build
// command when the prebuild does not load, with and without build tools; and
// the module on a system that lacks the sound and X libraries.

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

// A PATH with node, npm, npx and a shell, and nothing to compile with.
function bareEnv() {
  fs.mkdirSync(toolsOnly, { recursive: true });
  for (const tool of ['node', 'npm', 'npx', 'sh']) {
    const link = path.join(toolsOnly, tool);
    if (!fs.existsSync(link)) fs.symlinkSync(fs.realpathSync(which(tool)), link);
  }
  return { ...process.env, PATH: toolsOnly };
}

function nodeIn(env, ...args) {
  return execFileSync('node', args, { cwd: project, env, encoding: 'utf8' }).trim();
}

const prebuild = path.join('prebuilds', 'linux-x64', 'volknob.napi.glibc.node');
const installed = path.join(project, 'node_modules', 'volknob');
let tarball = null;

function npm(args, env, cwd = project) {
  return spawnSync('npm', ['--no-audit', '--no-fund', '--prefer-offline', ...args], { cwd, env, encoding: 'utf8', timeout: 600000 });
}

// The installed package's build command, as a user runs it in their project.
function buildCommand(env) {
  return spawnSync('npx', ['volknob', 'build'], { cwd: project, env, encoding: 'utf8', timeout: 600000 });
}

// Which native file the package entry loaded.
const LOADED =
  "require('volknob'); console.log(require('node:path').relative(process.cwd(), Object.keys(require.cache).find((f) => f.endsWith('.node'))))";

test('the package holds the prebuilds, the build command, both type entries and the changelog, and no install script', () => {
  assert.ok(fs.existsSync(path.join(root, prebuild)), 'run `npm run prebuild` first');
  const [{ filename, files }] = JSON.parse(
    execFileSync('npm', ['pack', '--json', '--pack-destination', work], { cwd: root, encoding: 'utf8' }),
  );
  tarball = path.join(work, filename);
  const names = files.map(({ path: name }) => name);
  const wanted = [
    prebuild,
    'index.js',
    'index.mjs',
    'index.d.ts',
    'index.d.mts',
    'CHANGELOG.md',
    'scripts/platform.js',
    'scripts/build.js',
    'cmake/glibc-floor.cmake',
    'bin/volknob.js',
    'bin/doctor.js',
    'bin/probes.js',
  ];
  for (const name of wanted) {
    assert.ok(names.includes(name), name);
  }
  assert.deepEqual(
    names.filter((name) => name.startsWith('test/') || name.startsWith('build/')),
    [],
  );
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.equal(manifest.os, undefined, 'no "os" list: the install must not be refused anywhere');
  // Package managers block or refuse a dependency's install scripts; npm
  // would add one of its own for a binding.gyp.
  for (const script of ['preinstall', 'install', 'postinstall', 'prepare']) assert.equal(manifest.scripts?.[script], undefined, script);
  assert.ok(!names.includes('binding.gyp'));
});

test('the packed package installs without build tools and loads its prebuild', () => {
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const env = bareEnv();
  for (const tool of ['cmake', 'cc', 'g++', 'make']) {
    assert.notEqual(spawnSync('sh', ['-c', `command -v ${tool}`], { env }).status, 0, `${tool} must not be on PATH`);
  }
  const install = npm(['install', tarball], env);
  assert.equal(install.status, 0, install.stderr);
  assert.equal(nodeIn(env, '-p', "require('volknob').version()"), '1.0.2');
  assert.equal(nodeIn(env, '-e', LOADED), path.join('node_modules', 'volknob', prebuild));
  assert.equal(nodeIn(env, '--input-type=module', '-e', "import { version } from 'volknob'; console.log(version())"), '1.0.2');
  assert.equal(nodeIn(env, '--input-type=module', '-e', "import volknob from 'volknob'; console.log(Object.keys(volknob).length)"), '9');
  assert.match(nodeIn(env, path.join(installed, 'bin', 'volknob.js'), '--version'), /1\.0\.2/);
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'nothing was built');
});

test('a project for macOS installs it too; there require() says the platform is not supported', () => {
  const mac = path.join(work, 'mac-app');
  fs.mkdirSync(mac);
  fs.writeFileSync(path.join(mac, 'package.json'), JSON.stringify({ name: 'mac-app', version: '1.0.0', private: true }));
  const install = npm(['install', '--os=darwin', '--cpu=arm64', tarball], bareEnv(), mac);
  assert.equal(install.status, 0, install.stderr);
  // The installed entry, told it runs on macOS.
  const onMac =
    "for (const [k, v] of [['platform', 'darwin'], ['arch', 'arm64']]) Object.defineProperty(process, k, { value: v }); " +
    "try { require('volknob') } catch (e) { console.log(e.constructor.name + ': ' + e.message) }";
  assert.equal(
    execFileSync('node', ['-e', onMac], { cwd: mac, env: bareEnv(), encoding: 'utf8' }).trim(),
    'Error: volknob: macOS (darwin-arm64) is not supported: volknob runs on Linux and on Windows x64',
  );
  const { unsupported } = require(path.join(root, 'scripts', 'platform.js'));
  assert.equal(unsupported('darwin', 'arm64'), 'macOS (darwin-arm64) is not supported: volknob runs on Linux and on Windows x64');
  assert.equal(unsupported('win32', 'arm64'), 'Windows (win32-arm64) is not supported: volknob runs on Linux and on Windows x64');
  assert.equal(unsupported('linux', 'arm'), null);
});

test('the build command without cmake says what to install, and the prebuild still serves', () => {
  const env = bareEnv();
  const build = buildCommand(env);
  assert.equal(build.status, 1, build.stderr);
  assert.match(build.stderr, /^volknob: cmake is not installed; .*sudo apt-get install cmake g\+\+ libpulse-dev libxcb1-dev\)$/m);
  assert.doesNotMatch(build.stderr + build.stdout, /ENOENT|at .*\.js:\d+/);
  assert.equal(nodeIn(env, '-e', LOADED), path.join('node_modules', 'volknob', prebuild));
});

test("in a clone, npx volknob runs the clone's own bin, build command included", () => {
  const help = spawnSync('npx', ['--offline', 'volknob', '--help'], { cwd: root, encoding: 'utf8', timeout: 60000 });
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /^ {2}build {2,}build the native module from the installed package's$/m);
});

test('in a clone without a module, the advice is the build that works there', { timeout: 60000 }, () => {
  // The project itself, as a clone has it: no build yet, no prebuilds, its
  // dependencies installed beside it.
  const clone = path.join(work, 'clone');
  fs.cpSync(installed, clone, { recursive: true, filter: (file) => !file.includes(`${path.sep}prebuilds`) });
  fs.symlinkSync(path.join(project, 'node_modules'), path.join(clone, 'node_modules'));
  const load = spawnSync('node', ['-e', "try { require('./') } catch (e) { console.log(e.message) }"], {
    cwd: clone,
    env: bareEnv(),
    encoding: 'utf8',
  });
  assert.match(
    load.stdout,
    /^volknob: no native module loads on linux-x64 \(glibc\)\. .*neither is there\. .*then run `npx volknob build`\.\n$/,
  );
});

// The prebuild as on a system with an older glibc: one of its version needs
// renamed to a version no glibc has, so the dynamic loader refuses it.
function needNewerGlibc(file) {
  const image = fs.readFileSync(file);
  const at = image.indexOf('GLIBC_2.18\0');
  assert.ok(at > 0, 'the prebuild needs GLIBC_2.18');
  image.write('GLIBC_2.99', at, 'latin1');
  fs.writeFileSync(file, image);
}

test('a prebuild that cannot load: require() throws one clear Error that names the platform and the build command', () => {
  const env = bareEnv();
  needNewerGlibc(path.join(installed, prebuild));

  const load = spawnSync('node', ['-e', "try { require('volknob') } catch (e) { console.log(e.constructor.name + ': ' + e.message) }"], {
    cwd: project,
    env,
    encoding: 'utf8',
  });
  // The loader's own words: glibc's path differs between architectures.
  assert.equal(
    load.stdout.trim().replace(/ \/\S*\/libc\.so\.6: /, ' LIBC: '),
    'Error: volknob: no native module loads on linux-x64 (glibc). Looked for build/Release/volknob.node and ' +
      'prebuilds/linux-x64/volknob.napi.glibc.node; prebuilds/linux-x64/volknob.napi.glibc.node does not load: ' +
      `LIBC: version \`GLIBC_2.99' not found (required by ${path.join(installed, prebuild)}). ` +
      'To fix it, build it from source: install CMake, a C++17 compiler and the libpulse and libxcb headers ' +
      '(Debian/Ubuntu: sudo apt-get install cmake g++ libpulse-dev libxcb1-dev), then run `npx volknob build`.',
  );

  const cli = spawnSync('node', [path.join(installed, 'bin', 'volknob.js'), 'get'], { cwd: project, env, encoding: 'utf8' });
  assert.equal(cli.status, 1);
  assert.match(cli.stderr, /^volknob: no native module loads on linux-x64 \(glibc\)\. .*npx volknob build`\.\n$/);
  const doctor = spawnSync('node', [path.join(installed, 'bin', 'volknob.js'), 'doctor', '--json'], {
    cwd: project,
    env,
    encoding: 'utf8',
  });
  assert.equal(doctor.status, 1);
  const moduleCheck = JSON.parse(doctor.stdout.split('\n')[0]);
  assert.equal(moduleCheck.part, 'module');
  assert.equal(moduleCheck.status, 'problem');
  assert.match(moduleCheck.detail, /GLIBC_2\.99' not found/);
  assert.match(moduleCheck.fix, /sudo apt-get install cmake g\+\+ libpulse-dev libxcb1-dev\), then run `npx volknob build`$/);
});

test('a prebuild that cannot load, with build tools: the build command builds from source and the local build loads', {
  timeout: 600000,
}, () => {
  const build = buildCommand(process.env);
  assert.equal(build.status, 0, build.stderr);
  assert.match(
    build.stdout,
    new RegExp(`^volknob: built ${path.join(installed, 'build', 'Release', 'volknob.node')}; require\\('volknob'\\) loads it$`, 'm'),
  );
  assert.equal(nodeIn(process.env, '-e', LOADED), path.join('node_modules', 'volknob', 'build', 'Release', 'volknob.node'));
  assert.equal(
    nodeIn(process.env, '-p', "Object.keys(require('volknob')).join()"),
    'version,copyright,startVolumeKeyListen,stopVolumeKeyListen,setVolumeStep,getVolume,setVolume,getMute,setMute',
  );
});

// Bind-mounting /dev/null over the libraries in a private mount namespace
// hides them from the dynamic loader, as on a server without them.
const canHide = process.getuid?.() === 0 && spawnSync('unshare', ['--mount', 'true']).status === 0;

test('without libpulse and libxcb the module loads and degrades clearly', { skip: !canHide && 'needs root and unshare' }, () => {
  const hidden = ['libpulse.so.0', 'libxcb.so.1'].map((name) =>
    fs.realpathSync(path.join('/usr/lib', `${os.arch() === 'x64' ? 'x86_64' : os.arch()}-linux-gnu`, name)),
  );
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
    'warning: RegisterHotKey VK_VOLUME_UP failed: libxcb.so.1 cannot be loaded',
    'listener ended: true',
  ]);
});
