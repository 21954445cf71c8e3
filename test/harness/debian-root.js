'use strict';
// Debian roots kept in /var/cache/volknob, built by debian-root.sh, and
// sessions in them. A session is one mount and PID namespace, chrooted into
// the root, with the clone, the temporary folder and any other folder asked
// for mounted at their own paths; programs enter it with nsenter. The
// namespace's first process dies with the process that opened the session
// (and with close()), and the kernel then ends every process in it and
// drops its mounts: a killed test leaves neither a mount nor a process.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const repo = path.resolve(__dirname, '..', '..');
const cacheDir = '/var/cache/volknob';
const commands = ['debootstrap', 'unshare', 'nsenter', 'setpriv', 'flock'];

const hasCommand = (command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;

// `name` is the root's folder in the cache, `label` what the messages call
// it; `check` is a shell command that works inside a sound root.
function debianRoot({ name, label, suite, packages, check }) {
  const rootDir = path.join(cacheDir, name);

  // Why the root cannot be had here, or null.
  function unavailable() {
    if (process.getuid() !== 0) return `the ${label} needs root (debootstrap, chroot, mounts)`;
    const missing = commands.filter((command) => !hasCommand(command));
    return missing.length ? `${missing.join(', ')} not installed` : null;
  }

  // Builds the root when it is missing or broken; throws with the reason when it cannot.
  function ensureRoot() {
    const why = unavailable();
    if (why) throw new Error(why);
    fs.mkdirSync(cacheDir, { recursive: true });
    const script = path.join(__dirname, 'debian-root.sh');
    const result = spawnSync('flock', [`${rootDir}.lock`, 'sh', script, rootDir, suite, packages, check], {
      stdio: ['ignore', 'inherit', 'inherit'],
      env: { ...process.env, LD_PRELOAD: '' },
    });
    if (result.status !== 0) throw new Error(`test/harness/debian-root.sh exited with ${result.error?.message ?? result.status}`);
  }

  // Opens a session; resolves with { run, spawn, close() }, where run and
  // spawn are spawnSync and spawn for a program of the root. `dirs` are
  // host folders to mount besides the clone and the temporary folder. With
  // `hostPids` the session keeps the host's process ids (no PID namespace),
  // for servers that look up their host clients by pid; its programs then
  // end with their own parents, not with the session.
  async function openSession(dirs = [], { hostPids = false } = {}) {
    ensureRoot();
    // A folder inside another one is mounted with it.
    const within = (dir, outer) => dir === outer || dir.startsWith(`${outer}/`);
    const binds = [];
    for (const dir of [repo, fs.realpathSync(os.tmpdir()), ...dirs].sort((a, b) => a.length - b.length)) {
      if (!binds.some((outer) => within(dir, outer))) binds.push(dir);
    }
    const mounts = [
      hostPids ? 'mount --rbind /proc "$0/proc"' : 'mount -t proc proc "$0/proc"',
      'mount --rbind /dev "$0/dev"',
      'mount --rbind /sys "$0/sys"',
      // What programs keep in /tmp (Wine's server sockets) goes with the session.
      'mount -t tmpfs -o mode=1777 tmpfs "$0/tmp"',
      ...binds.map((dir) => `mkdir -p "$0${dir}" && mount --rbind "${dir}" "$0${dir}"`),
    ].join(' && ');
    const child = spawn(
      'setpriv',
      [
        '--pdeathsig',
        'KILL',
        '--',
        'unshare',
        '--mount',
        ...(hostPids ? [] : ['--pid', '--fork', '--kill-child']),
        '--propagation',
        'private',
        'sh',
        '-c',
        `${mounts} && echo ready && exec chroot "$0" sleep infinity`,
        rootDir,
      ],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    let timer;
    const ready = await Promise.race([
      new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(line === 'ready'))),
      exited.then(() => false),
      new Promise((resolve) => (timer = setTimeout(resolve, 20000, false))),
    ]);
    clearTimeout(timer);
    child.stdout.destroy();
    // The namespace's first process is unshare's one child, or unshare itself.
    const first = !ready
      ? ''
      : hostPids
        ? String(child.pid)
        : fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim();
    if (!/^\d+$/.test(first)) {
      child.kill('SIGKILL');
      throw new Error(`the ${label} session did not start (${await exited})`);
    }
    // nsenter's --wd=DIR would open DIR in this namespace, outside the
    // root, where getcwd() cannot name it: env changes into it inside.
    const enter = ['-t', first, '-m', ...(hostPids ? [] : ['-p']), '-r', '-w', 'env', `--chdir=${repo}`];
    return {
      // The namespace's first process, which `nsenter -t` enters by.
      pid: Number(first),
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

  // Builds the root when needed, as a program: prints how long it took.
  function main() {
    try {
      const started = Date.now();
      ensureRoot();
      console.log(`${label}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    } catch (error) {
      console.error(`${label}: ${error.message}`);
      process.exit(1);
    }
  }

  return { rootDir, unavailable, ensureRoot, openSession, main };
}

module.exports = { debianRoot };
