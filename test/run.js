#!/usr/bin/env node
'use strict';
// Every test of the project, in one run: the C++ unit tests, the JS suite
// against each real backend this machine has, the CLI, the types, the packed
// package, the Windows module under Wine, and the lint; the fault suite; and
// the module built under sanitizers with its suites. Each suite starts its
// own private servers and stops them again. `node test/run.js NAME...` runs
// only the suites whose names contain one of the words.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const only = process.argv.slice(2);
const results = [];

// The suites' temporary files go to a folder of this run's own: what a suite
// leaves behind there shows at the end, apart from anything else that uses
// the machine's temporary folder, and goes with the run.
const runTemp = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-run-'));
// Open to other users, as the system's temporary folder is: the Quick start's
// test runs a server and the main job as another user in a folder of it.
fs.chmodSync(runTemp, 0o755);
process.env.TMPDIR = runTemp;

function has(...commands) {
  return commands.every((command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0);
}

function wanted(name) {
  return only.length === 0 || only.some((word) => name.toLowerCase().includes(word.toLowerCase()));
}

function suite(name, command, args, env = {}) {
  if (!wanted(name)) return true;
  console.log(`\n=== ${name}`);
  const started = Date.now();
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  const ok = result.status === 0;
  results.push(`${ok ? 'ok  ' : 'FAIL'} ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  return ok;
}

function skip(name, why) {
  if (!wanted(name)) return;
  console.log(`\n=== ${name}: skipped, ${why}`);
  results.push(`skip ${name}: ${why}`);
}

const node = process.execPath;
const testFiles = (dir) =>
  fs.readdirSync(path.join(root, dir)).filter((file) => file.endsWith('.test.js')).map((file) => path.join(dir, file));

// The module and the C++ tests built again under ASan with UBSan and under
// TSan. The node processes of a suite (the runner, its test files and their
// children) get the sanitizer's runtime preloaded; the harness starts its
// servers and tools without it. Every report goes to a file of the suite's
// own folder, whichever process makes it, and fails the suite.
const sanitizers = [
  { name: 'ASan and UBSan', option: 'address', dir: 'build-asan', runtime: 'libasan.so' },
  { name: 'TSan', option: 'thread', dir: 'build-tsan', runtime: 'libtsan.so' },
];

function sanitizerOptions(sanitizer, reports) {
  const common = `halt_on_error=1${reports ? `:log_path=${path.join(reports, 'report')}` : ''}`;
  if (sanitizer.option === 'thread') {
    // Races inside node and libpulse, which are not instrumented, are theirs.
    return { TSAN_OPTIONS: `${common}:ignore_noninstrumented_modules=1` };
  }
  return {
    ASAN_OPTIONS: `${common}:detect_leaks=1`,
    LSAN_OPTIONS: `suppressions=${path.join(root, 'test', 'harness', 'sanitizers', 'lsan.supp')}:print_suppressions=0`,
    UBSAN_OPTIONS: `${common}:print_stacktrace=1`,
  };
}

function sanitizedNodeSuite(sanitizer, name, files) {
  if (!wanted(name)) return;
  const modulePath = path.join(root, sanitizer.dir, 'Release', 'volknob.node');
  if (!fs.existsSync(modulePath)) {
    skip(name, `no ${sanitizer.dir}/ (node scripts/build.js --tests --sanitize=${sanitizer.option})`);
    return;
  }
  const reports = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-reports-'));
  const runtime = spawnSync('g++', [`-print-file-name=${sanitizer.runtime}`], { encoding: 'utf8' }).stdout.trim();
  const ok = suite(name, node, ['--test', ...files], {
    VOLKNOB_BACKEND: 'pulse',
    VOLKNOB_MODULE: modulePath,
    LD_PRELOAD: runtime,
    ...sanitizerOptions(sanitizer, reports),
  });
  const found = fs.readdirSync(reports);
  for (const file of found) console.log(`\n--- ${sanitizer.name} report ${file}\n${fs.readFileSync(path.join(reports, file), 'utf8')}`);
  if (found.length > 0 && ok) results[results.length - 1] = `FAIL ${name}: ${found.length} sanitizer reports`;
  fs.rmSync(reports, { recursive: true, force: true });
}

// The prebuilds come first: the suites that load the package entry, which
// takes the local build and else a prebuild, and those of the packed package
// must not meet a stale one.
if (suite('build', node, ['scripts/build.js', '--tests']) && suite('prebuild', node, ['scripts/prebuild.js'])) {
  suite('C++ unit tests', 'ctest', ['--test-dir', 'build', '--output-on-failure']);
  suite('JS suite on PulseAudio', node, ['--test', ...testFiles('test/js')], { VOLKNOB_BACKEND: 'pulse' });
  if (has('pipewire', 'wireplumber', 'pipewire-pulse', 'dbus-daemon')) {
    suite('JS suite on PipeWire', node, ['--test', ...testFiles('test/js')], { VOLKNOB_BACKEND: 'pipewire' });
  } else {
    skip('JS suite on PipeWire', 'pipewire, wireplumber, pipewire-pulse or dbus-daemon is not installed');
  }
  if (has('dbus-daemon', 'kglobalaccel5', 'Xvfb') && fs.existsSync('/usr/libexec/xdg-desktop-portal')) {
    suite('listener through the desktop portal (KDE chain over X)', node, ['--test', 'test/js/listener.test.js', 'test/portal/portal.test.js'], { VOLKNOB_BACKEND: 'pulse', VOLKNOB_KEYBOARD: 'portal' });
  } else {
    skip('listener through the desktop portal (KDE chain over X)', 'xdg-desktop-portal, xdg-desktop-portal-kde or kglobalaccel5 is not installed');
  }
  // The same on a real Wayland compositor, in a Debian 13 root kept outside
  // the clone; the first suite builds it when needed.
  const kwinName = 'listener through the desktop portal on kwin_wayland (Debian 13 root)';
  const kwinUnavailable = require('./harness/kwin-root').unavailable();
  const kwinRoot = !kwinUnavailable && wanted(kwinName) && suite('kwin_wayland root (Debian 13, cached)', node, ['test/harness/kwin-root.js']);
  if (kwinRoot) {
    suite(kwinName, node, ['--test', 'test/js/listener.test.js', 'test/portal/portal.test.js'], { VOLKNOB_BACKEND: 'pulse', VOLKNOB_KEYBOARD: 'kwin' });
  } else {
    skip(kwinName, kwinUnavailable ?? 'its root could not be built');
  }
  suite('JS suite on the fake platform', node, ['--test', ...testFiles('test/js')], { VOLKNOB_BACKEND: 'fake' });
  // The listener cases again on an X server that resets as its last client
  // leaves, as X servers started without -noreset do.
  const listenerFiles = testFiles('test/js').filter((file) => /listener/.test(path.basename(file)));
  suite('listener suite on a resetting X server', node, ['--test', ...listenerFiles], { VOLKNOB_BACKEND: 'pulse', VOLKNOB_X_RESETTING: '1' });
  suite('fault suite on PulseAudio', node, ['--test', ...testFiles('test/faults')], { VOLKNOB_BACKEND: 'pulse' });
  suite('fault suite on the fake platform', node, ['--test', ...testFiles('test/faults')], { VOLKNOB_BACKEND: 'fake' });
  for (const sanitizer of sanitizers) {
    if (!suite(`build under ${sanitizer.name}`, node, ['scripts/build.js', '--tests', `--sanitize=${sanitizer.option}`])) continue;
    suite(`C++ unit tests under ${sanitizer.name}`, 'ctest', ['--test-dir', sanitizer.dir, '--output-on-failure'], sanitizerOptions(sanitizer));
    // Left out: module.test.js checks the shipped binary's symbols and
    // strings, which the instrumentation changes (it records source paths).
    const jsFiles = testFiles('test/js').filter((file) => !/module\.test\.js$/.test(file));
    sanitizedNodeSuite(sanitizer, `JS suite on PulseAudio under ${sanitizer.name}`, jsFiles);
    sanitizedNodeSuite(sanitizer, `fault suite on PulseAudio under ${sanitizer.name}`, testFiles('test/faults'));
  }
  suite('CLI', node, ['--test', ...testFiles('test/cli')]);
  suite('types', node, ['test/types/check.js']);
  suite('packed package', node, ['--test', ...testFiles('test/package')]);
  suite('package lint: publint', path.join(root, 'node_modules', '.bin', 'publint'), ['--strict']);
  suite('package lint: types (attw)', path.join(root, 'node_modules', '.bin', 'attw'), ['--pack', '.']);
  const windowsBuild = has('x86_64-w64-mingw32-g++-posix', 'wine');
  if (windowsBuild) {
    suite('Windows module under Wine', node, ['test/win/run.js']);
  } else {
    skip('Windows module under Wine', 'mingw-w64 or wine is not installed');
  }
  // node.exe 24 and 26 start only under Wine 10, which a Debian 13 root
  // kept outside the clone brings; the first suite builds it when needed.
  const wine10Names = [
    'Windows module under Wine 10 (node.exe 24)',
    'hosts: node.exe 24 and 26 under Wine 10',
    'Wine 10 with its own Core Audio (winepulse)',
  ];
  const wine10Unavailable = windowsBuild ? require('./win/wine10').unavailable() : 'mingw-w64 or wine is not installed';
  const wine10Root = !wine10Unavailable && wine10Names.some(wanted) && suite('Wine 10 root (Debian 13, cached)', node, ['test/win/wine10.js']);
  if (wine10Root) {
    suite(wine10Names[0], node, ['test/win/run.js', '--wine10']);
  } else {
    skip(wine10Names[0], wine10Unavailable ?? 'its root could not be built');
  }
  if (windowsBuild) {
    suite('Wine 8 with its own Core Audio (winepulse)', node, ['--test', 'test/win/wine-audio.test.js'], { VOLKNOB_BACKEND: 'pulse' });
  } else {
    skip('Wine 8 with its own Core Audio (winepulse)', 'mingw-w64 or wine is not installed');
  }
  if (wine10Root) {
    suite(wine10Names[2], node, ['--test', 'test/win/wine-audio.test.js'], { VOLKNOB_BACKEND: 'pulse', VOLKNOB_WINE: '10' });
  } else {
    skip(wine10Names[2], wine10Unavailable ?? 'its root could not be built');
  }
  if (has('aarch64-linux-gnu-g++', 'qemu-aarch64')) {
    suite('hosts: JS suite on linux-arm64 under qemu', node, ['test/hosts/arm64.js']);
  } else {
    skip('hosts: JS suite on linux-arm64 under qemu', 'g++-aarch64-linux-gnu or qemu-user is not installed');
  }
  suite('hosts: Node.js 18 to 26, Bun and Deno', node, ['test/hosts/linux.js']);
  // The glibc floor on a real older system: a Debian 11 root kept outside
  // the clone, which the suite builds when needed.
  const debian11Name = 'hosts: Node.js 18 on Debian 11 (glibc 2.31)';
  const debian11Unavailable = require('./hosts/debian11').unavailable();
  if (debian11Unavailable) {
    skip(debian11Name, debian11Unavailable);
  } else {
    suite(debian11Name, node, ['test/hosts/debian11.js']);
  }
  if (windowsBuild) {
    suite('hosts: node.exe 18, 20 and 22 under Wine 8', node, ['test/hosts/wine.js']);
  } else {
    skip('hosts: node.exe 18, 20 and 22 under Wine 8', 'mingw-w64 or wine is not installed');
  }
  if (wine10Root) {
    suite(wine10Names[1], node, ['test/hosts/wine.js', '--wine10']);
  } else {
    skip(wine10Names[1], wine10Unavailable ?? 'its root could not be built');
  }
  suite('lint', node, ['scripts/lint.js']);
}

const leftBehind = fs.readdirSync(runTemp).filter((name) => name.startsWith('volknob-'));
if (leftBehind.length > 0) results.push(`FAIL temporary folders left behind by the suites: ${leftBehind.join(', ')}`);
fs.rmSync(runTemp, { recursive: true, force: true });

console.log(`\n${results.join('\n')}`);
process.exit(results.some((line) => line.startsWith('FAIL')) ? 1 : 0);
