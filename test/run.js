#!/usr/bin/env node
'use strict';
// Every test of the project, in one run: the C++ unit tests, the JS suite
// against each real backend this machine has, the CLI, the types, the packed
// package, the Windows module under Wine, and the lint; the fault suite; and
// the module built under sanitizers with its suites. Each suite starts its
// own private servers and stops them again.
//
// Suites run at the same time, one for every two cores (and as memory
// allows), each in a process group of its own with its output kept apart and
// printed whole when it ends. A suite starts once the steps it needs (the
// builds, the Debian roots) have passed; the ones with the longest way to the
// end of the run start first. Every suite has a time bound: past it, its
// whole process group is killed and the suite fails.
//   node test/run.js [WORD...]   only the suites whose names contain a word,
//                                and the steps that those need
//   node test/run.js --quick     the quick tier: no root, nothing written
//                                outside the clone and the temporary folder
//   --jobs=N                     N suites at a time (default: half the cores)

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const argv = process.argv.slice(2);
const quick = argv.includes('--quick');
const jobsArg = argv.find((arg) => arg.startsWith('--jobs='));
const only = argv.filter((arg) => !arg.startsWith('--'));
const runStarted = Date.now();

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

const node = process.execPath;
const bin = (name) => path.join(root, 'node_modules', '.bin', name);
const testFiles = (dir) =>
  fs
    .readdirSync(path.join(root, dir))
    .filter((file) => file.endsWith('.test.js'))
    .map((file) => path.join(dir, file));
const cores = os.availableParallelism?.() ?? os.cpus().length;
const minutes = 60 * 1000;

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
  // intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block
  // that glibc 2.25+ malloc()ed at a page's offset 16 for an old glibc's,
  // reads its bounds from the ASan chunk header in front of it, and
  // LeakSanitizer's tracer then crashes scanning them ("Tracer caught signal
  // 11") at the end of a process whose live threads touched the module's
  // thread-locals. Blocks at any other offset it does not scan either, so
  // the leak check loses nothing; they are heap chunks it sees anyway.
  return {
    ASAN_OPTIONS: `${common}:detect_leaks=1:intercept_tls_get_addr=0`,
    LSAN_OPTIONS: `suppressions=${path.join(root, 'test', 'harness', 'sanitizers', 'lsan.supp')}:print_suppressions=0`,
    UBSAN_OPTIONS: `${common}:print_stacktrace=1`,
  };
}

// Each suite: `needs`, the steps it waits for; `uses`, a thing of the
// machine that it may not share with another suite that names it, or null;
// `estimate`, its seconds on 15 idle cores (from a whole run), which orders
// the start; `bound`, the time after which it is killed; `unavailable`, why
// it cannot run here, or null.
const suites = [];
function add(name, command, args, options = {}) {
  suites.push({
    name,
    command,
    args,
    env: {},
    needs: [],
    uses: null,
    estimate: 30,
    bound: 15 * minutes,
    unavailable: null,
    quick: false,
    ...options,
  });
}

const windowsBuild = has('x86_64-w64-mingw32-g++-posix', 'wine') ? null : 'mingw-w64 or wine is not installed';
const wine10Unavailable = windowsBuild ?? require('./win/wine10').unavailable();
const debian11Unavailable = require('./hosts/debian11').unavailable();
const pipewire = has('pipewire', 'wireplumber', 'pipewire-pulse', 'dbus-daemon')
  ? null
  : 'pipewire, wireplumber, pipewire-pulse or dbus-daemon is not installed';
const arm64 = has('aarch64-linux-gnu-g++', 'qemu-aarch64') ? null : 'g++-aarch64-linux-gnu or qemu-user is not installed';

// The prebuilds come before the suites that load the package entry (which
// takes the local build and else a prebuild) and those of the packed
// package: none of them may meet a stale one. The quick tier ships this
// machine's prebuild alone.
add('build', node, ['scripts/build.js', '--tests'], { estimate: 12, quick: true });
add('prebuild', node, ['scripts/prebuild.js', ...(quick ? ['--host'] : [])], { needs: ['build'], estimate: 15, quick: true });
add('C++ unit tests', 'ctest', ['--test-dir', 'build', '--output-on-failure', '--parallel', String(Math.min(cores, 4))], {
  needs: ['build'],
  estimate: 33,
  quick: true,
});
const jsFiles = testFiles('test/js');
add('JS suite on PulseAudio', node, ['--test', ...jsFiles], {
  env: { VOLKNOB_BACKEND: 'pulse' },
  needs: ['build'],
  estimate: 37,
  quick: true,
});
add('JS suite on PipeWire', node, ['--test', ...jsFiles], {
  env: { VOLKNOB_BACKEND: 'pipewire' },
  needs: ['build'],
  estimate: 38,
  unavailable: pipewire,
});
add('JS suite on the fake platform', node, ['--test', ...jsFiles], {
  env: { VOLKNOB_BACKEND: 'fake' },
  needs: ['build'],
  estimate: 6,
  quick: true,
});
// The listener cases again on an X server that resets as its last client
// leaves, as X servers started without -noreset do.
const listenerFiles = jsFiles.filter((file) => /listener/.test(path.basename(file)));
add('listener suite on a resetting X server', node, ['--test', ...listenerFiles], {
  env: { VOLKNOB_BACKEND: 'pulse', VOLKNOB_X_RESETTING: '1' },
  needs: ['build'],
  estimate: 30,
});
// The listener through the desktop portal: KDE's chain over X on this
// machine, and kwin_wayland in a Debian 13 root kept outside the clone,
// which its step builds when needed.
const portalFiles = ['test/js/listener.test.js', 'test/portal/portal.test.js'];
const portalChain =
  has('dbus-daemon', 'kglobalaccel5', 'Xvfb') && fs.existsSync('/usr/libexec/xdg-desktop-portal')
    ? null
    : 'xdg-desktop-portal, xdg-desktop-portal-kde or kglobalaccel5 is not installed';
add('listener through the desktop portal (KDE chain over X)', node, ['--test', ...portalFiles], {
  env: { VOLKNOB_BACKEND: 'pulse', VOLKNOB_KEYBOARD: 'portal' },
  needs: ['build'],
  estimate: 60,
  unavailable: portalChain,
});
const kwinUnavailable = require('./harness/kwin-root').unavailable();
const kwinRoot = 'kwin_wayland root (Debian 13, cached)';
add(kwinRoot, node, ['test/harness/kwin-root.js'], { estimate: 60, bound: 30 * minutes, unavailable: kwinUnavailable });
add('listener through the desktop portal on kwin_wayland (Debian 13 root)', node, ['--test', ...portalFiles], {
  env: { VOLKNOB_BACKEND: 'pulse', VOLKNOB_KEYBOARD: 'kwin' },
  needs: ['build', kwinRoot],
  estimate: 60,
  unavailable: kwinUnavailable,
});
add('fault suite on PulseAudio', node, ['--test', ...testFiles('test/faults')], {
  env: { VOLKNOB_BACKEND: 'pulse' },
  needs: ['build'],
  estimate: 20,
});
add('fault suite on the fake platform', node, ['--test', ...testFiles('test/faults')], {
  env: { VOLKNOB_BACKEND: 'fake' },
  needs: ['build'],
  estimate: 15,
});
// Calls and watchers on a stopped, killed or missing server, on PipeWire
// too, which users run. The listener's own fault cases stay on PulseAudio:
// on PipeWire a press after a sink came back once went to the sink that the
// default had just left, which is not yet understood.
const stoppedServerCases = '^(first calls to a server|calls to a server stopped|[a-z]+\\.watch\\(\\) on a stopped server)';
add('sound-server faults on PipeWire', node, ['--test', `--test-name-pattern=${stoppedServerCases}`, 'test/faults/sound-server.test.js'], {
  env: { VOLKNOB_BACKEND: 'pipewire' },
  needs: ['build'],
  estimate: 13,
  unavailable: pipewire,
});
for (const sanitizer of sanitizers) {
  const built = `build under ${sanitizer.name}`;
  add(built, node, ['scripts/build.js', '--tests', `--sanitize=${sanitizer.option}`], {
    estimate: sanitizer.option === 'address' ? 60 : 22,
  });
  add(
    `C++ unit tests under ${sanitizer.name}`,
    'ctest',
    ['--test-dir', sanitizer.dir, '--output-on-failure', '--parallel', String(Math.min(cores, 4))],
    {
      env: sanitizerOptions(sanitizer),
      needs: [built],
      estimate: 37,
    },
  );
  // Left out: module.test.js checks the shipped binary's symbols and
  // strings, which the instrumentation changes (it records source paths).
  const files = jsFiles.filter((file) => !/module\.test\.js$/.test(file));
  const runtime = () => spawnSync('g++', [`-print-file-name=${sanitizer.runtime}`], { encoding: 'utf8' }).stdout.trim();
  for (const [name, suiteFiles, estimate] of [
    [`JS suite on PulseAudio under ${sanitizer.name}`, files, 44],
    [`fault suite on PulseAudio under ${sanitizer.name}`, testFiles('test/faults'), 75],
  ]) {
    add(name, node, ['--test', ...suiteFiles], {
      // The harness's X tools come from build/.
      needs: [built, 'build'],
      // Their cases of many first calls at one moment hold the sound server
      // to its answer bound with every instrumented process slowed several
      // times: two of these suites at once took the cores from each other.
      uses: 'the cores, for the sanitized suites',
      estimate,
      bound: 30 * minutes,
      sanitizer,
      env: () => {
        const reports = fs.mkdtempSync(path.join(runTemp, 'reports-'));
        return {
          reports,
          env: {
            VOLKNOB_BACKEND: 'pulse',
            VOLKNOB_MODULE: path.join(root, sanitizer.dir, 'Release', 'volknob.node'),
            LD_PRELOAD: runtime(),
            ...sanitizerOptions(sanitizer, reports),
          },
        };
      },
    });
  }
}
add('CLI', node, ['--test', ...testFiles('test/cli')], { needs: ['build'], estimate: 28, quick: true });
// The declaration tests, and every js and ts example of the README.
add('types', node, ['test/types/check.js'], { estimate: 3, quick: true });
// The quick tier leaves out the Quick start's own run, which runs the CI
// entry as root, and the package managers' installs from a local registry,
// which fetch four package managers and take minutes.
const packageFiles = testFiles('test/package').filter((file) => !quick || !/(quickstart|managers)\.test\.js$/.test(file));
add('packed package', node, ['--test', ...packageFiles], { needs: ['prebuild'], estimate: 30, quick: true });
add('package lint: publint', bin('publint'), ['--strict'], { needs: ['prebuild'], estimate: 1 });
add('package lint: types (attw)', bin('attw'), ['--pack', '.'], { needs: ['prebuild'], estimate: 2 });
add('Windows module under Wine', node, ['test/win/run.js'], {
  needs: ['prebuild'],
  estimate: 232,
  bound: 30 * minutes,
  unavailable: windowsBuild,
});
// node.exe 24 and 26 start only under Wine 10, which a Debian 13 root kept
// outside the clone brings; the step builds it when needed.
const wine10Root = 'Wine 10 root (Debian 13, cached)';
add(wine10Root, node, ['test/win/wine10.js'], { estimate: 40, bound: 30 * minutes, unavailable: wine10Unavailable });
add('Windows module under Wine 10 (node.exe 24)', node, ['test/win/run.js', '--wine10'], {
  needs: ['prebuild', wine10Root],
  estimate: 113,
  bound: 30 * minutes,
  unavailable: wine10Unavailable,
});
const rig = 'build of the Windows test rig';
add(rig, node, ['test/win/rig.js'], { estimate: 5, unavailable: windowsBuild });
add('Wine 8 with its own Core Audio (winepulse)', node, ['--test', 'test/win/wine-audio.test.js'], {
  env: { VOLKNOB_BACKEND: 'pulse' },
  needs: ['prebuild', rig],
  estimate: 8,
  unavailable: windowsBuild,
});
add('Wine 10 with its own Core Audio (winepulse)', node, ['--test', 'test/win/wine-audio.test.js'], {
  env: { VOLKNOB_BACKEND: 'pulse', VOLKNOB_WINE: '10' },
  needs: ['prebuild', rig, wine10Root],
  estimate: 9,
  unavailable: wine10Unavailable,
});
add('hosts: JS suite on linux-arm64 under qemu', node, ['test/hosts/arm64.js'], {
  needs: ['prebuild'],
  estimate: 143,
  bound: 30 * minutes,
  unavailable: arm64,
});
add('hosts: Node.js 18 to 26, Bun and Deno', node, ['test/hosts/linux.js'], { needs: ['prebuild'], estimate: 21 });
// The glibc floor on a real older system: a Debian 11 root kept outside the
// clone, which the step builds when needed.
const debian11Root = 'Debian 11 root (cached)';
add(debian11Root, node, ['test/hosts/debian11.js', '--root'], { estimate: 5, bound: 30 * minutes, unavailable: debian11Unavailable });
add('hosts: Node.js 18 on Debian 11 (glibc 2.31)', node, ['test/hosts/debian11.js'], {
  needs: ['prebuild', debian11Root],
  estimate: 32,
  unavailable: debian11Unavailable,
});
add('hosts: node.exe 18, 20 and 22 under Wine 8', node, ['test/hosts/wine.js'], {
  needs: ['prebuild'],
  estimate: 16,
  bound: 20 * minutes,
  unavailable: windowsBuild,
});
add('hosts: node.exe 24 and 26 under Wine 10', node, ['test/hosts/wine.js', '--wine10'], {
  needs: ['prebuild', wine10Root],
  estimate: 11,
  bound: 20 * minutes,
  unavailable: wine10Unavailable,
});
add('lint', node, ['scripts/lint.js'], { needs: ['build'], estimate: 18 });

const byName = new Map(suites.map((entry) => [entry.name, entry]));

// The suites asked for, and every step they need.
const wanted = (name) =>
  (quick ? byName.get(name).quick : true) && (only.length === 0 || only.some((word) => name.toLowerCase().includes(word.toLowerCase())));
const chosen = new Set();
const choose = (entry) => {
  if (chosen.has(entry)) return;
  chosen.add(entry);
  for (const need of entry.needs) choose(byName.get(need));
};
suites.filter(({ name }) => wanted(name)).forEach(choose);
const plan = suites.filter((entry) => chosen.has(entry));

// How long from a suite's start to the end of everything that waits on it.
const dependents = (entry) => plan.filter((other) => other.needs.includes(entry.name));
const pathCache = new Map();
function longestPath(entry) {
  if (!pathCache.has(entry)) pathCache.set(entry, entry.estimate + Math.max(0, ...dependents(entry).map(longestPath)));
  return pathCache.get(entry);
}

// One suite for every two cores, at least two, and no more than one per GiB
// of memory: each suite runs its own test files side by side already, and
// the longest one sets the run's floor well before the cores run short.
const jobs = jobsArg
  ? Number(jobsArg.slice('--jobs='.length))
  : Math.max(2, Math.min(Math.ceil(cores / 2), Math.floor(os.totalmem() / 2 ** 30)));
if (!(jobs >= 1)) throw new Error(`--jobs: a number of at least 1, not ${jobsArg}`);

const results = new Map(); // name -> { status: 'ok'|'FAIL'|'skip', seconds, why }
const running = new Map(); // name -> child
const seconds = (ms) => (ms / 1000).toFixed(1);

function finish(entry, status, ms, why = '', failures = []) {
  results.set(entry.name, { status, seconds: ms === null ? null : ms / 1000, why, failures });
}

// What a failed suite's output names as failing: node's failed cases (the
// innermost of each failed file), ctest's failed tests and the sanitizers'
// summaries. The run's summary repeats them below the suite's line, so that
// the last lines of a long run's output still tell what failed.
function failuresIn(text) {
  const found = [];
  // node prints a case's own cases before the case's line, one level deeper.
  const results = [];
  // The case whose YAML block may still give its error.
  let awaitingError = -1;
  const lines = text.split('\n');
  for (const [i, line] of lines.entries()) {
    const gtestFailure = /^(\S+\.(?:cc|h):\d+): Failure$/.exec(line);
    if (gtestFailure) found.push(`${path.basename(gtestFailure[1])}: ${(lines[i + 1] ?? '').trim().slice(0, 300)}`);
    const error = /^\s+error: (.*)$/.exec(line);
    if (error && awaitingError >= 0) {
      // A block scalar's text starts on the next line.
      const text = /^[|>]-?$/.test(error[1]) ? (lines[i + 1] ?? '').trim() : error[1];
      found[awaitingError] += `: ${text.slice(0, 300)}`;
      awaitingError = -1;
      continue;
    }
    const result = /^(\s*)(not )?ok (?:\d+ )?- (.*)$/.exec(line);
    if (result) {
      const depth = result[1].length;
      const failed = Boolean(result[2]);
      let failedInside = false;
      for (let i = results.length - 1; i >= 0 && results[i].depth > depth; i--) failedInside ||= results[i].failed;
      awaitingError = failed && !failedInside ? found.push(result[3]) - 1 : -1;
      results.push({ depth, failed });
      continue;
    }
    const failedTest = /^\s*\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\)/.exec(line);
    if (failedTest) found.push(`${failedTest[1]} (${failedTest[2]})`);
    const sanitizer = /^SUMMARY: \w+Sanitizer: .*/.exec(line);
    if (sanitizer) found.push(sanitizer[0]);
  }
  return [...new Set(found)];
}

// `pid` and every process below it, found through /proc while they run: a
// suite may start a group of its own (the arm64 host's emulated processes).
function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The parent's pid is the second field after the command's parentheses.
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // the process has ended
    }
  }
  const tree = [];
  for (let queue = [pid]; queue.length > 0; ) {
    const next = queue.shift();
    tree.push(next);
    queue.push(...(children.get(next) ?? []));
  }
  return tree;
}

// Kills a suite: the processes below it while it runs (once it has ended
// its pid is free again), then its process group.
function killSuite(child, signal) {
  const running = child.exitCode === null && child.signalCode === null;
  for (const pid of running ? processTree(child.pid) : []) {
    try {
      process.kill(pid, signal);
    } catch {
      // the process has ended
    }
  }
  try {
    process.kill(-child.pid, signal);
  } catch {
    // the group has ended
  }
}

// Runs one suite in a process group of its own; resolves with its result
// once it and its output have ended.
function runSuite(entry) {
  const started = Date.now();
  const output = [];
  let extra = {};
  let reports = null;
  if (typeof entry.env === 'function') ({ env: extra, reports } = entry.env());
  else extra = entry.env;
  const child = spawn(entry.command, entry.args, {
    cwd: root,
    env: { ...process.env, ...extra },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  running.set(entry.name, child);
  child.stdout.on('data', (chunk) => output.push(chunk));
  child.stderr.on('data', (chunk) => output.push(chunk));
  const killGroup = (signal) => killSuite(child, signal);
  let timedOut = false;
  let hardKill = null;
  const timer = setTimeout(() => {
    timedOut = true;
    output.push(Buffer.from(`\n${entry.name}: no end after ${seconds(entry.bound)} s; its process group is killed\n`));
    killGroup('SIGTERM');
    hardKill = setTimeout(() => killGroup('SIGKILL'), 10000);
  }, entry.bound);
  return new Promise((resolve) => {
    let exit = null;
    child.once('error', (error) => {
      output.push(Buffer.from(`${entry.command}: ${error.message}\n`));
      exit = { code: 1 };
    });
    child.once('exit', (code, signal) => {
      exit = { code, signal };
      // What the suite left running goes with it; its pipes then close.
      killGroup('SIGKILL');
    });
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      clearTimeout(hardKill);
      running.delete(entry.name);
      exit ??= { code, signal };
      const ms = Date.now() - started;
      let status = exit.code === 0 && !timedOut ? 'ok' : 'FAIL';
      let why = timedOut ? `killed after ${seconds(entry.bound)} s` : exit.signal ? `ended by ${exit.signal}` : '';
      if (reports) {
        const found = fs.readdirSync(reports);
        found.forEach((file) => {
          output.push(Buffer.from(`\n--- ${entry.sanitizer.name} report ${file}\n${fs.readFileSync(path.join(reports, file), 'utf8')}`));
        });
        fs.rmSync(reports, { recursive: true, force: true });
        if (found.length > 0) {
          status = 'FAIL';
          why = `${found.length} sanitizer reports`;
        }
      }
      const text = Buffer.concat(output).toString();
      process.stdout.write(
        `\n=== ${entry.name}\n${text}${text.endsWith('\n') || !text ? '' : '\n'}=== ${entry.name}: ${status}${why ? `, ${why}` : ''} (${seconds(ms)} s)\n`,
      );
      finish(entry, status, ms, why, status === 'FAIL' ? failuresIn(text) : []);
      resolve();
    });
  });
}

async function runAll() {
  const pending = new Set(plan);
  const active = new Set();
  let wake = () => {};
  for (;;) {
    // Suites that cannot run: unavailable here, or a step they need did not
    // pass; and then those that need them.
    for (let skipped = true; skipped; ) {
      skipped = false;
      for (const entry of pending) {
        const failedNeed = entry.needs.find((need) => results.has(need) && results.get(need).status !== 'ok');
        if (entry.unavailable || failedNeed) {
          pending.delete(entry);
          skipped = true;
          const why = entry.unavailable ?? `${failedNeed} did not pass`;
          process.stdout.write(`\n=== ${entry.name}: skipped, ${why}\n`);
          finish(entry, 'skip', null, why);
        }
      }
    }
    const ready = [...pending].filter((entry) => entry.needs.every((need) => results.get(need)?.status === 'ok'));
    ready.sort((a, b) => longestPath(b) - longestPath(a));
    for (const entry of ready) {
      if (active.size >= jobs) break;
      if (entry.uses && [...running.keys()].some((name) => byName.get(name).uses === entry.uses)) continue;
      pending.delete(entry);
      const done = runSuite(entry).then(() => {
        active.delete(done);
        wake();
      });
      active.add(done);
    }
    if (active.size === 0) break;
    await new Promise((resolve) => (wake = resolve));
  }
}

// Ctrl-C or a kill of the run ends every suite's process group too.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    for (const child of running.values()) killSuite(child, 'SIGKILL');
    fs.rmSync(runTemp, { recursive: true, force: true });
    process.exit(1);
  });
}

runAll().then(() => {
  const lines = [];
  for (const entry of plan) {
    const result = results.get(entry.name);
    if (result.status === 'skip') lines.push(`skip ${entry.name}: ${result.why}`);
    else
      lines.push(
        `${result.status === 'ok' ? 'ok  ' : 'FAIL'} ${entry.name}${result.why ? `: ${result.why}` : ''} (${result.seconds.toFixed(1)} s)`,
      );
    for (const failure of result.failures ?? []) lines.push(`       ${failure}`);
  }
  const leftBehind = fs.readdirSync(runTemp).filter((name) => name.startsWith('volknob-'));
  if (leftBehind.length > 0) lines.push(`FAIL temporary folders left behind by the suites: ${leftBehind.join(', ')}`);
  fs.rmSync(runTemp, { recursive: true, force: true });
  const sum = [...results.values()].reduce((total, result) => total + (result.seconds ?? 0), 0);
  lines.push(
    `wall time ${seconds(Date.now() - runStarted)} s; the suites' times add up to ${sum.toFixed(1)} s (${jobs} at a time, ${cores} cores)`,
  );
  console.log(`\n${lines.join('\n')}`);
  process.exit(lines.some((line) => line.startsWith('FAIL')) ? 1 : 0);
});
