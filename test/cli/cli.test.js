'use strict';
// The volknob command end to end: child processes against the harness's
// private sound server and X server. The children inherit process.env, where
// the harness has put XDG_RUNTIME_DIR, PULSE_SERVER, DISPLAY and XAUTHORITY.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { execFile, spawn } = require('node:child_process');
const { backend, keyboard, root, truncatedPercent } = require('../harness');

const cliPath = path.join(root, 'bin', 'volknob.js');
const { version } = require(path.join(root, 'package.json'));

const NO_DEVICE = 'volknob: no default audio device (is PulseAudio or PipeWire running?)\n';
const BAD_SET = 'volknob: set needs a whole percent from 0 to 100\n';
const BAD_STEP = 'volknob: --step needs a whole percent from 0 to 10\n';

function cli(args, env = process.env) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [cliPath, ...args], { env, timeout: 10000 }, (error, stdout, stderr) => {
      if (error && typeof error.code !== 'number') reject(error);
      else resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

// Polls until `check()` holds; a guard against hangs, not a timing assertion.
async function eventually(what, check, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const percentOf = async () => truncatedPercent(await backend.level());

async function deviceIs(volume, muted) {
  assert.equal(await percentOf(), volume, 'device volume');
  assert.equal(await backend.muted(), muted, 'device mute');
}

test.before(async () => {
  await backend.start();
  if (keyboard) await keyboard.start();
});
test.after(async () => {
  if (keyboard) await keyboard.stop();
  await backend.stop();
});
test.beforeEach(async () => {
  await backend.setLevel(0.5);
  await backend.setMute(false);
});

test('get prints the volume and the mute state', async () => {
  const cases = [
    // level, muted, args, stdout (the levels are exact in PulseAudio's units)
    [0.25, false, ['get'], '25\n'],
    [0.25, true, ['get'], '25 (muted)\n'],
    [0.75, false, ['get', '--json'], '{"volume":75,"muted":false}\n'],
    [0.75, true, ['--json', 'get'], '{"volume":75,"muted":true}\n'],
    [0, false, ['get'], '0\n'],
    [1, false, ['get'], '100\n'],
    // Truncated, not rounded.
    [0.259, false, ['get'], '25\n'],
  ];
  for (const [level, muted, args, stdout] of cases) {
    await backend.setLevel(level);
    await backend.setMute(muted);
    assert.deepEqual(await cli(args), { code: 0, stdout, stderr: '' }, args.join(' '));
  }
});

test('set changes the device and prints the new state', async () => {
  const cases = [
    // muted before, args, device volume after, stdout
    [false, ['set', '40'], 40, '40\n'],
    [false, ['set', '0'], 0, '0\n'],
    [false, ['set', '100'], 100, '100\n'],
    [false, ['set', '007'], 7, '7\n'],
    [true, ['set', '63'], 63, '63 (muted)\n'],
    [false, ['set', '--json', '12'], 12, '{"volume":12,"muted":false}\n'],
    [true, ['set', '12', '--json'], 12, '{"volume":12,"muted":true}\n'],
  ];
  for (const [muted, args, volume, stdout] of cases) {
    await backend.setLevel(0.5);
    await backend.setMute(muted);
    assert.deepEqual(await cli(args), { code: 0, stdout, stderr: '' }, args.join(' '));
    await deviceIs(volume, muted);
  }
});

test('mute sets, toggles or prints the mute state', async () => {
  const cases = [
    // muted before, args, muted after, stdout
    [false, ['mute', 'on'], true, 'on\n'],
    [true, ['mute', 'on'], true, 'on\n'],
    [true, ['mute', 'off'], false, 'off\n'],
    [false, ['mute', 'off'], false, 'off\n'],
    [false, ['mute', 'toggle'], true, 'on\n'],
    [true, ['mute', 'toggle'], false, 'off\n'],
    [false, ['mute'], false, 'off\n'],
    [true, ['mute'], true, 'on\n'],
    [false, ['mute', 'on', '--json'], true, '{"volume":50,"muted":true}\n'],
    [true, ['--json', 'mute', 'toggle'], false, '{"volume":50,"muted":false}\n'],
    [true, ['mute', '--json'], true, '{"volume":50,"muted":true}\n'],
  ];
  for (const [before, args, after, stdout] of cases) {
    await backend.setMute(before);
    assert.deepEqual(await cli(args), { code: 0, stdout, stderr: '' }, args.join(' '));
    await deviceIs(50, after);
  }
});

test('bad usage gives one error line, exit 2, and leaves the device alone', async () => {
  const cases = [
    [['set'], BAD_SET],
    [['set', '101'], BAD_SET],
    [['set', '-1'], BAD_SET],
    [['set', '4.5'], BAD_SET],
    [['set', '1e2'], BAD_SET],
    [['set', '0x10'], BAD_SET],
    [['set', 'abc'], BAD_SET],
    [['set', ''], BAD_SET],
    [['set', '40', '60'], 'volknob: set: unexpected argument 60\n'],
    [['get', 'now'], 'volknob: get: unexpected argument now\n'],
    [['mute', 'maybe'], 'volknob: mute takes on, off or toggle\n'],
    [['mute', 'on', 'off'], 'volknob: mute: unexpected argument off\n'],
    [['frobnicate'], "volknob: unknown command 'frobnicate' (see volknob --help)\n"],
    [['get', '--loud'], 'volknob: unknown option --loud (see volknob --help)\n'],
    [['get', '--step', '5'], 'volknob: --step only goes with listen\n'],
    [['listen', '--step', '11'], BAD_STEP],
    [['listen', '--step=-1'], BAD_STEP],
    [['listen', '--step', 'x'], BAD_STEP],
    [['listen', '--step'], BAD_STEP],
    [['listen', 'now'], 'volknob: listen: unexpected argument now\n'],
  ];
  await backend.setMute(true);
  for (const [args, stderr] of cases) {
    assert.deepEqual(await cli(args), { code: 2, stdout: '', stderr }, args.join(' '));
  }
  await deviceIs(50, true);
});

test('no command prints the help on stderr with exit 2', async () => {
  const { code, stdout, stderr } = await cli([]);
  assert.equal(code, 2);
  assert.equal(stdout, '');
  assert.match(stderr, /^Usage: volknob <command>/);
});

test('--help, -h and --version', async () => {
  for (const args of [['--help'], ['-h'], ['get', '--help'], ['-h', 'frobnicate']]) {
    const { code, stdout, stderr } = await cli(args);
    assert.equal(code, 0, args.join(' '));
    assert.equal(stderr, '');
    assert.match(stdout, /^Usage: volknob <command>/);
    for (const command of ['get', 'set', 'mute', 'listen', '--json', '--step']) assert.ok(stdout.includes(command), command);
  }
  assert.deepEqual(await cli(['--version']), { code: 0, stdout: `${version}\n`, stderr: '' });
  assert.deepEqual(await cli(['--version', '--json']), { code: 0, stdout: `${JSON.stringify({ version })}\n`, stderr: '' });
});

// The listen cases need the private X server of the harness.
const keysSkip = keyboard ? false : 'no keyboard harness for this backend';

// A running `volknob listen`: its output lines, parsed, as they arrive.
// Every listening child, so that a failed test leaves none behind.
const children = new Set();
function track(child) {
  children.add(child);
  child.once('close', () => children.delete(child));
  return child;
}
test.afterEach(async () => {
  for (const child of children) {
    child.kill('SIGKILL');
    await new Promise((resolve) => child.once('close', resolve));
  }
});

function startListen(args, env = process.env) {
  const child = track(spawn(process.execPath, [cliPath, 'listen', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  const lines = [];
  let stderr = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited, stderr: () => stderr };
}

// The CLI prints nothing before the first press it handles: pressing until a
// line arrives tells that the keys are registered.
async function keysTaken(listen) {
  await eventually('the keys to be registered', async () => {
    if (listen.child.exitCode !== null) throw new Error(`volknob listen ended: ${listen.stderr()}`);
    await keyboard.press('up');
    const deadline = Date.now() + 200;
    while (listen.lines.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10));
    return listen.lines.length > 0;
  });
  // A press still in flight shows up here too.
  await new Promise((resolve) => setTimeout(resolve, 300));
}

async function keysFree() {
  for (const key of ['up', 'down', 'mute']) {
    const held = await keyboard.hold(key);
    await held.release();
  }
}

const listenCases = [
  {
    name: 'listen --json --step 5, ended with SIGINT',
    args: ['--json', '--step', '5'],
    step: 5,
    signal: 'SIGINT',
    line: (level) => JSON.stringify({ level }),
  },
  {
    name: 'listen (plain lines off a TTY, step 1), ended with SIGTERM',
    args: [],
    step: 1,
    signal: 'SIGTERM',
    line: (level) => (level === -1 ? 'muted' : String(level)),
  },
];

for (const { name, args, step, signal, line } of listenCases) {
  test(name, { skip: keysSkip, timeout: 30000 }, async () => {
    await backend.setLevel(0.3);
    const listen = startListen(args);
    await keysTaken(listen);
    // Each press while registering went up by one step from 30.
    const registering = listen.lines.splice(0);
    assert.deepEqual(registering, registering.map((_, i) => line(30 + step * (i + 1))));
    let volume = 30 + step * registering.length;
    await deviceIs(volume, false);

    const presses = [
      ['up', volume + step, false],
      ['down', volume, false],
      ['down', volume - step, false],
      ['mute', -1, true],
      ['mute', volume - step, false],
    ];
    for (const [key, level, muted] of presses) {
      await keyboard.press(key);
      await eventually(`${line(level)} after ${key}`, () => listen.lines.length > 0);
      assert.equal(listen.lines.shift(), line(level), key);
      await deviceIs(level === -1 ? volume - step : level, muted);
      assert.equal(listen.lines.length, 0, 'one line per press');
    }

    listen.child.kill(signal);
    assert.deepEqual(await listen.exited, { code: 0, signal: null });
    assert.equal(listen.stderr(), '');
    await keysFree();
  });
}

test('listen while another program holds a key: one error line, exit 2', { skip: keysSkip, timeout: 30000 }, async () => {
  const cases = [
    ['up', 'VK_VOLUME_UP'],
    ['down', 'VK_VOLUME_DOWN'],
    ['mute', 'VK_VOLUME_MUTE'],
  ];
  for (const [key, name] of cases) {
    const held = await keyboard.hold(key);
    try {
      const listen = startListen(['--json']);
      assert.deepEqual(await listen.exited, { code: 2, signal: null }, key);
      assert.equal(listen.stderr(), `volknob: the volume keys are held by another program (RegisterHotKey ${name} failed)\n`);
      assert.deepEqual(listen.lines, []);
    } finally {
      await held.release();
    }
  }
  await keysFree();
});

test('listen without an X display: one error line, exit 2', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  const listen = startListen([], env);
  assert.deepEqual(await listen.exited, { code: 2, signal: null });
  assert.equal(
    listen.stderr(),
    'volknob: there is no X display to take the volume keys from (DISPLAY is not set) (RegisterHotKey VK_VOLUME_UP failed)\n',
  );
});

test('listen when the X server dies: one error line, exit 1', { skip: keysSkip, timeout: 30000 }, async () => {
  const listen = startListen([]);
  await keysTaken(listen);
  await keyboard.kill();
  try {
    assert.deepEqual(await listen.exited, { code: 1, signal: null });
    assert.equal(listen.stderr(), 'volknob: the volume key listener ended: X server connection lost\n');
  } finally {
    await keyboard.start();
  }
});

test('listen on a terminal draws a bar in place', { skip: keysSkip, timeout: 30000 }, async () => {
  await backend.setLevel(0.25);
  // script(1) gives the CLI a pseudo-terminal as stdout. With step 0 the up
  // key redraws the same level, so presses while registering change nothing.
  // The shell script(1) starts must exec the CLI: a shell left waiting (dash
  // when SHELL is unset) is in the terminal's process group and dies of the
  // Ctrl+C itself.
  const words = [process.execPath, cliPath, 'listen', '--step', '0'].map((word) => `'${word}'`);
  const command = `exec ${words.join(' ')}`;
  const env = { ...process.env, SHELL: '/bin/sh' };
  const child = track(spawn('script', ['-qfec', command, '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'], env }));
  const exited = new Promise((resolve) => child.once('close', (code) => resolve(code)));
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  const bars = () => output.split('\r\x1b[K').slice(1);
  // Before any press: the device's own state.
  await eventually('the first bar', () => bars().length > 0);
  assert.equal(bars()[0], '[#####---------------]  25%');
  await eventually('the keys to be registered', async () => {
    await keyboard.press('up');
    await new Promise((resolve) => setTimeout(resolve, 100));
    return bars().length > 1;
  });
  await new Promise((resolve) => setTimeout(resolve, 300)); // a press still in flight
  assert.equal(bars().at(-1), '[#####---------------]  25%');
  await keyboard.press('mute');
  const seen = (what) => () => `${what}; the bars: ${JSON.stringify(bars())}`;
  await eventually(seen('the muted bar'), () => bars().at(-1).endsWith('muted'));
  assert.equal(bars().at(-1), '[#####---------------] muted');
  await keyboard.press('mute');
  await eventually(seen('the bar again'), () => bars().at(-1).endsWith('%'));
  assert.equal(bars().at(-1), '[#####---------------]  25%');
  child.stdin.write('\x03'); // Ctrl+C on the terminal
  assert.equal(await exited, 0, JSON.stringify(output));
  assert.ok(output.endsWith('\n'), 'the bar line is ended');
  await keysFree();
});

// Last: the server goes away, and comes back for the harness to stop it.
test('without a sound server every device command exits 3', async () => {
  await backend.deviceGone();
  try {
    for (const args of [['get'], ['get', '--json'], ['set', '40'], ['mute'], ['mute', 'on'], ['mute', 'toggle']]) {
      assert.deepEqual(await cli(args), { code: 3, stdout: '', stderr: NO_DEVICE }, args.join(' '));
    }
    // Usage errors still come first.
    assert.deepEqual(await cli(['set', '101']), { code: 2, stdout: '', stderr: BAD_SET });
  } finally {
    await backend.deviceBack();
  }
});
