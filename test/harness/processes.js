'use strict';
// Small helpers for the private servers that the tests start and stop.
//
// Every server is tied to the test process that starts it: it gets a
// parent-death signal (setpriv --pdeathsig KILL), so it goes even when that
// process dies by an abort. Servers and tools also start without the
// sanitizer runtime that a sanitizer run preloads into node (LD_PRELOAD):
// they are not built for it, and some will not start with it.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A private runtime folder, as XDG_RUNTIME_DIR wants it: owned and mode 0700.
// It goes with this process, also where a test file never stops its server.
const runtimeDirs = new Set();
process.on('exit', () => {
  for (const dir of runtimeDirs) removeRuntimeDir(dir);
});

function makeRuntimeDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `volknob-${prefix}-`));
  fs.chmodSync(dir, 0o700);
  runtimeDirs.add(dir);
  return dir;
}

// The runtime folders that this process made and has not removed yet.
const runtimeDirsMade = () => [...runtimeDirs];

// A server still ending may write one more file as the folder goes.
function removeRuntimeDir(dir) {
  runtimeDirs.delete(dir);
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
}

function hasCommand(command) {
  return (process.env.PATH || '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, command), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// The environment for a program that is not node: the same, less LD_PRELOAD.
function withoutPreload(env = process.env) {
  const { LD_PRELOAD, ...rest } = env;
  return rest;
}

// The command and arguments that start `command` with a parent-death signal,
// where setpriv (util-linux) is there.
const setprivPresent = hasCommand('setpriv');
function tiedToThisProcess(command, args) {
  return setprivPresent ? ['setpriv', ['--pdeathsig', 'KILL', '--', command, ...args]] : [command, args];
}

function run(command, args, env, { allowFailure = false, timeout = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: withoutPreload(env), timeout }, (error, stdout, stderr) => {
      if (error && !allowFailure) {
        reject(new Error(`${command} ${args.join(' ')} failed: ${stderr || error.message}`));
      } else {
        resolve({ ok: !error, stdout, stderr });
      }
    });
  });
}

// Starts a long-running child whose output goes to a log file in `dir`. It
// dies with this process. setpriv execs the server, so the child's pid is
// the server's.
function startDaemon(command, args, env, dir) {
  const log = fs.openSync(path.join(dir, `${path.basename(command)}.log`), 'a');
  const [program, programArgs] = tiedToThisProcess(command, args);
  const child = spawn(program, programArgs, { env: withoutPreload(env), stdio: ['ignore', log, log] });
  fs.closeSync(log);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

async function stopDaemon(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGCONT');
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
  await child.exited;
  clearTimeout(timer);
}

function socketAccepts(socketPath) {
  return new Promise((resolve) => {
    const socket = net.connect(socketPath);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

async function waitFor(what, probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await probe()) return;
    await delay(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Polls every `everyMs` until `check()` holds: a guard against hangs, not a
// timing assertion. `what` names the wait in the error (a function: worked
// out then).
async function eventually(what, check, timeoutMs = 10000, everyMs = 10) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await delay(everyMs);
  }
}

module.exports = {
  delay,
  eventually,
  makeRuntimeDir,
  removeRuntimeDir,
  runtimeDirsMade,
  run,
  startDaemon,
  stopDaemon,
  socketAccepts,
  waitFor,
  hasCommand,
  withoutPreload,
  tiedToThisProcess,
};
