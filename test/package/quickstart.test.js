'use strict';
// The README's Quick start as a user meets it: in a fresh clone that the user
// owns, the tests run as root (as `sudo bash .ci/run` does; here only the
// prebuild suite, which leaves node_modules/, build/ and prebuilds/ behind
// like the whole run), then the main job runs as that user against the
// user's own sound server.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const user = 'nobody';
const has = (command) => spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
const skip =
  (process.getuid?.() !== 0 && 'needs root, to act as sudo and as another user') ||
  (!['runuser', 'pulseaudio', 'pactl', 'git'].every(has) && 'needs runuser, pulseaudio, pactl and git');

// Polls until `check()` holds; a guard against hangs, not a timing assertion.
async function eventually(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('after the tests ran as root, the main job runs as the user', { skip, timeout: 900000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-quickstart-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  fs.chmodSync(work, 0o755);
  const [uid, gid] = ['-u', '-g'].map((flag) => Number(execFileSync('id', [flag, user], { encoding: 'utf8' })));

  // A fresh clone: the tracked and new files of this tree, owned by the user.
  const clone = path.join(work, 'volknob');
  const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], { cwd: root, encoding: 'utf8' })
    .split('\0')
    .filter((file) => file && fs.existsSync(path.join(root, file)));
  for (const file of files) {
    fs.mkdirSync(path.dirname(path.join(clone, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(clone, file));
  }
  fs.chmodSync(path.join(clone, '.ci', 'run'), 0o755);
  const home = path.join(work, 'home');
  const runtime = path.join(work, 'runtime');
  for (const dir of [home, runtime]) fs.mkdirSync(dir, { mode: 0o700 });
  execFileSync('chown', ['-R', `${uid}:${gid}`, clone, home, runtime]);

  // The tests, as root.
  const tests = spawnSync('bash', ['.ci/run', 'prebuild'], { cwd: clone, encoding: 'utf8', timeout: 600000 });
  assert.equal(tests.status, 0, tests.stdout + tests.stderr);
  for (const left of ['node_modules', 'build', 'prebuilds']) assert.ok(fs.existsSync(path.join(clone, left)), left);
  const rootOwned = execFileSync('find', [clone, '-uid', '0'], { encoding: 'utf8' }).trim();
  assert.equal(rootOwned, '', 'nothing in the clone is left to root');

  // The user's own sound server, as on their desktop.
  const userEnv = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    LANG: 'C',
  };
  // spawn's arguments for `command` run as the user, with only the user's environment.
  const asUser = (command, args, options = {}) => {
    const env = Object.entries(userEnv).map(([name, value]) => `${name}=${value}`);
    return ['runuser', ['-u', user, '--', 'env', '-i', ...env, command, ...args], options];
  };
  const pulseArgs = [
    '-n',
    '--daemonize=no',
    '--exit-idle-time=-1',
    '--use-pid-file=no',
    '--load=module-native-protocol-unix',
    '--load=module-null-sink sink_name=desk',
  ];
  const server = spawn(...asUser('pulseaudio', pulseArgs, { stdio: 'ignore' }));
  const serverEnded = new Promise((resolve) => server.once('close', resolve));
  t.after(async () => {
    server.kill('SIGTERM');
    await serverEnded;
  });
  await eventually('the pulseaudio socket', () => fs.existsSync(path.join(runtime, 'pulse', 'native')));
  for (const args of [
    ['set-default-sink', 'desk'],
    ['set-sink-volume', 'desk', '33%'],
  ]) {
    const result = spawnSync(...asUser('pactl', args, { encoding: 'utf8' }));
    assert.equal(result.status, 0, result.stderr);
  }

  // The main job, as the user. Its npm install changes no tracked file.
  const tracked = ['package.json', 'package-lock.json'];
  const before = tracked.map((file) => fs.readFileSync(path.join(clone, file), 'utf8'));
  const mainJob = 'npm install --no-audit --no-fund && node bin/volknob.js get';
  const job = spawnSync(...asUser('sh', ['-c', mainJob], { cwd: clone, encoding: 'utf8', timeout: 600000 }));
  assert.equal(job.status, 0, job.stdout + job.stderr);
  assert.equal(job.stdout.trim().split('\n').at(-1), '33');
  for (const [i, file] of tracked.entries()) {
    assert.equal(fs.readFileSync(path.join(clone, file), 'utf8'), before[i], `npm install rewrote ${file}`);
  }
});
