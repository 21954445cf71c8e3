'use strict';
// Wine 10, from a Debian 13 root kept in /var/cache/volknob: node.exe 24 and
// 26 need VirtualAlloc2 placeholders, which the host's Wine 8 refuses. A
// session is one mount and PID namespace, chrooted into that root, with the
// clone and the temporary folder mounted at their own paths; Wine's programs enter it with
// nsenter, so one wineserver serves them all. The namespace's first process
// dies with the process that opened the session (and with close()), and the
// kernel then ends every process in it and drops its mounts: a killed test
// leaves neither a mount nor a wineserver behind.
//   node test/win/wine10.js   builds the root when it is missing or broken

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const repo = path.resolve(__dirname, '..', '..');
const rootDir = '/var/cache/volknob/wine10-trixie';
const commands = ['debootstrap', 'unshare', 'nsenter', 'setpriv', 'flock'];

const hasCommand = (command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;

// Why the root cannot be had here, or null.
function unavailable() {
  if (process.getuid() !== 0) return 'the Debian 13 root for Wine 10 needs root (debootstrap, chroot, mounts)';
  const missing = commands.filter((command) => !hasCommand(command));
  return missing.length ? `${missing.join(', ')} not installed` : null;
}

// Builds the root when it is missing or broken; throws with the reason when it cannot.
function ensureRoot() {
  const why = unavailable();
  if (why) throw new Error(why);
  fs.mkdirSync(path.dirname(rootDir), { recursive: true });
  const result = spawnSync('flock', [`${rootDir}.lock`, 'sh', path.join(__dirname, 'wine10-root.sh'), rootDir], {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, LD_PRELOAD: '' },
  });
  if (result.status !== 0) throw new Error(`test/win/wine10-root.sh exited with ${result.error?.message ?? result.status}`);
}

// Opens a session; resolves with { run, spawn, close() }, where run and
// spawn are spawnSync and spawn for a program of the root.
async function openSession() {
  ensureRoot();
  // The clone, and the temporary folder where the prefixes, their output
  // files and the sound server's socket are; one inside the other is mounted
  // with it.
  const within = (dir, outer) => dir === outer || dir.startsWith(`${outer}/`);
  const binds = [];
  for (const dir of [repo, fs.realpathSync(os.tmpdir())].sort((a, b) => a.length - b.length)) {
    if (!binds.some((outer) => within(dir, outer))) binds.push(dir);
  }
  const mounts = [
    'mount -t proc proc "$0/proc"',
    'mount --rbind /dev "$0/dev"',
    'mount --rbind /sys "$0/sys"',
    // What Wine keeps in /tmp (its server's sockets) goes with the session.
    'mount -t tmpfs -o mode=1777 tmpfs "$0/tmp"',
    ...binds.map((dir) => `mkdir -p "$0${dir}" && mount --rbind "${dir}" "$0${dir}"`),
  ].join(' && ');
  const child = spawn('setpriv', [
    '--pdeathsig', 'KILL', '--',
    'unshare', '--mount', '--pid', '--fork', '--kill-child', '--propagation', 'private',
    'sh', '-c', `${mounts} && echo ready && exec chroot "$0" sleep infinity`, rootDir,
  ], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
  let timer;
  const ready = await Promise.race([
    new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(line === 'ready'))),
    exited.then(() => false),
    new Promise((resolve) => (timer = setTimeout(resolve, 20000, false))),
  ]);
  clearTimeout(timer);
  child.stdout.destroy();
  // The namespace's first process is unshare's one child.
  const first = ready ? fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim() : '';
  if (!/^\d+$/.test(first)) {
    child.kill('SIGKILL');
    throw new Error(`the Wine 10 session did not start (${await exited})`);
  }
  const enter = ['-t', first, '-m', '-p', '-r', `--wd=${repo}`];
  return {
    run(command, args, options = {}) {
      return spawnSync('nsenter', [...enter, command, ...args], { cwd: repo, ...options });
    },
    spawn(command, args, options = {}) {
      return spawn('nsenter', [...enter, command, ...args], { cwd: repo, ...options });
    },
    close() {
      child.kill('SIGKILL');
    },
  };
}

module.exports = { unavailable, openSession };

if (require.main === module) {
  try {
    const started = Date.now();
    ensureRoot();
    console.log(`Wine 10 root: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } catch (error) {
    console.error(`test/win/wine10.js: ${error.message}`);
    process.exit(1);
  }
}
