'use strict';
// The volknob command end to end: child processes against the harness's
// private sound server and X server. The children inherit process.env, where
// the harness has put XDG_RUNTIME_DIR, PULSE_SERVER, DISPLAY and XAUTHORITY.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const fs = require('node:fs');
const os = require('node:os');
const { execFile, spawn, spawnSync } = require('node:child_process');
const { eventually } = require('../harness/processes');
const { presses } = require('../harness/presses');
const { backend, keyboard, root, devicePercent } = require('../harness');

const cliPath = path.join(root, 'bin', 'volknob.js');
const { version } = require(path.join(root, 'package.json'));

const serverMissing = () => `no sound server answers at ${process.env.PULSE_SERVER} (is PulseAudio or PipeWire running?)`;
// A command on the default device names the device and why it is missing;
// one on any other device or the applications names the server.
const noServer = () => `volknob: no default audio device: ${serverMissing()}\n`;
const noServerOnly = () => `volknob: ${serverMissing()}\n`;
const WAITING = 'volknob: waiting for the sound server to come\n';
const BAD_SET = 'volknob: set needs a whole percent from 0 to 100\n';
const BAD_STEP = 'volknob: --step needs a whole percent from 0 to 10\n';

function run(command, args, env) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env, timeout: 20000 }, (error, stdout, stderr) => {
      if (error && typeof error.code !== 'number') reject(error);
      else resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

function cli(args, env = process.env) {
  return run(process.execPath, [cliPath, ...args], env);
}

// Bind-mounting /dev/null over a library in a private mount namespace hides
// it from the dynamic loader, as on a machine without it.
const canHide = process.getuid?.() === 0 && spawnSync('unshare', ['--mount', 'true']).status === 0;
const hideSkip = !canHide && 'needs root and unshare';
const multiarch = `/usr/lib/${os.arch() === 'x64' ? 'x86_64' : 'aarch64'}-linux-gnu`;

function cliWithout(libraries, args, env = process.env) {
  const mounts = libraries.map((name) => `mount --bind /dev/null ${fs.realpathSync(path.join(multiarch, name))}`);
  const script = `${mounts.join(' && ')} && exec "$0" "$@"`;
  return run('unshare', ['--mount', 'sh', '-c', script, process.execPath, cliPath, ...args], env);
}

// volknob doctor --json: its checks by part, and its exit code.
async function doctor(env = process.env, runner = cli) {
  const { code, stdout, stderr } = await runner(['doctor', '--json'], env);
  assert.equal(stderr, '');
  const checks = stdout
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line));
  return { code, checks: Object.fromEntries(checks.map(({ part, ...rest }) => [part, rest])), parts: checks.map(({ part }) => part) };
}

const PARTS = ['module', 'libpulse', 'sound server', 'default sink', 'libxcb', 'DISPLAY', 'volume keys', 'session', 'key source'];

// The device's volume as the sound server's own tools show it.
const percentOf = () => devicePercent();

async function deviceIs(volume, muted) {
  assert.equal(await percentOf(), volume, 'device volume');
  assert.equal(await backend.muted(), muted, 'device mute');
}

test.before(async () => {
  await backend.start();
  if (keyboard) await keyboard.start();
});
test.after(async () => {
  if (cookieDir) fs.rmSync(cookieDir, { recursive: true, force: true });
  if (keyboard) await keyboard.stop();
  await backend.stop();
});
test.beforeEach(async () => {
  await backend.setLevel(0.5);
  await backend.setMute(false);
});

test('get prints the volume and the mute state', { timeout: 30000 }, async () => {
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

test('set changes the device and prints the new state', { timeout: 30000 }, async () => {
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

test('mute sets, toggles or prints the mute state', { timeout: 30000 }, async () => {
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

test('bad usage gives one error line, exit 2, and leaves the device alone', { timeout: 30000 }, async () => {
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
    [['set', '-12'], BAD_SET],
    [['--', 'set', '-5'], BAD_SET],
    [['get', '-x'], 'volknob: unknown option -x (see volknob --help)\n'],
    [['get', '--json=yes'], 'volknob: --json takes no value\n'],
    [['doctor', 'now'], 'volknob: doctor: unexpected argument now\n'],
    [['build', 'now'], 'volknob: build: unexpected argument now\n'],
  ];
  await backend.setMute(true);
  for (const [args, stderr] of cases) {
    assert.deepEqual(await cli(args), { code: 2, stdout: '', stderr }, args.join(' '));
  }
  await deviceIs(50, true);
});

test('no command prints the help on stderr with exit 2', { timeout: 30000 }, async () => {
  const { code, stdout, stderr } = await cli([]);
  assert.equal(code, 2);
  assert.equal(stdout, '');
  assert.match(stderr, /^Usage: volknob <command>/);
});

test('--help, -h and --version', { timeout: 30000 }, async () => {
  for (const args of [['--help'], ['-h'], ['get', '--help'], ['-h', 'frobnicate']]) {
    const { code, stdout, stderr } = await cli(args);
    assert.equal(code, 0, args.join(' '));
    assert.equal(stderr, '');
    assert.match(stdout, /^Usage: volknob <command>/);
    for (const command of ['get', 'set', 'mute', 'default', 'listen', 'doctor', '--json', '--step'])
      assert.ok(stdout.includes(command), command);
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

// A running command (listen, watch): its output lines as they arrive.
function startCommand(command, args, env = process.env) {
  const child = track(spawn(process.execPath, [cliPath, command, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  const lines = [];
  let stderr = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  return { child, lines, exited, stderr: () => stderr };
}
const startListen = (args, env) => startCommand('listen', args, env);

// Presses spaced for the debounce (test/harness/presses.js).
const keys = keyboard && presses(null, keyboard);

// The volume a line of listen shows, plain or JSON.
const volumeOf = (line) => (line.startsWith('{') ? JSON.parse(line).volume : Number(line));

// The CLI prints nothing before the first press it handles: pressing volume
// up until a line arrives tells that the keys are registered. A press of
// volume down then goes behind those still on their way: its line is the
// first that shows less than the line before. Needs a step above 0.
// Resolves with the lines of the volume-up presses; the lines are emptied.
async function keysTaken(listen) {
  await keys.delivered('the keys to be registered', async () => {
    if (listen.child.exitCode !== null) throw new Error(`volknob listen ended: ${listen.stderr()}`);
    await keys.press('up');
    return listen.lines.length > 0;
  });
  await keys.press('down');
  const down = () => listen.lines.findIndex((line, i) => i > 0 && volumeOf(line) < volumeOf(listen.lines[i - 1]));
  await keys.delivered(
    () => `the line of the down press after ${JSON.stringify(listen.lines)}`,
    () => down() > 0,
  );
  const registering = listen.lines.slice(0, down());
  assert.equal(listen.lines.length, registering.length + 1, `one line per press: ${listen.lines}`);
  listen.lines.length = 0;
  return registering;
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
    // The device's state, as every JSON line gives a level.
    line: (level, volume) => JSON.stringify({ volume: level === -1 ? volume : level, muted: level === -1 }),
  },
  {
    name: 'listen (plain lines off a TTY, step 1), ended with SIGTERM',
    args: [],
    step: 1,
    signal: 'SIGTERM',
    line: (level) => (level === -1 ? 'muted' : String(level)),
  },
  {
    name: 'listen --json, each press arriving after the watcher reported its change',
    args: ['--json'],
    step: 1,
    signal: 'SIGINT',
    env: { NODE_OPTIONS: `--require ${path.join(__dirname, 'fixtures', 'late-press.js')}` },
    line: (level, volume) => JSON.stringify({ volume: level === -1 ? volume : level, muted: level === -1 }),
  },
];

for (const { name, args, step, signal, env, line } of listenCases) {
  test(name, { skip: keysSkip, timeout: 30000 }, async () => {
    await backend.setLevel(0.3);
    const listen = startListen(args, { ...process.env, ...env });
    // Each press while registering went up by one step from 30, and the
    // press of down that marked their end took one back.
    const registering = await keysTaken(listen);
    assert.deepEqual(
      registering,
      registering.map((_, i) => line(30 + step * (i + 1))),
    );
    const volume = 30 + step * (registering.length - 1);
    await deviceIs(volume, false);

    const steps = [
      ['up', volume + step, false],
      ['down', volume, false],
      ['down', volume - step, false],
      ['mute', -1, true],
      ['mute', volume - step, false],
    ];
    for (const [key, level, muted] of steps) {
      await keys.press(key);
      await keys.delivered(`${line(level, volume - step)} after ${key}`, () => listen.lines.length > 0);
      assert.equal(listen.lines.shift(), line(level, volume - step), key);
      await deviceIs(level === -1 ? volume - step : level, muted);
      assert.equal(listen.lines.length, 0, `one line per press: ${listen.lines}`);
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
      assert.equal(
        listen.stderr(),
        `volknob: the volume keys are held by another program (RegisterHotKey ${name} failed, VOLKNOB_KEY_HELD)\n`,
      );
      assert.deepEqual(listen.lines, []);
    } finally {
      await held.release();
    }
  }
  await keysFree();
});

// A Wayland session whose session bus is not there: the portal's source
// names the bus, with no word of an X display.
function busMissing() {
  const { VOLKNOB_KEY_SOURCE, ...env } = process.env;
  const socket = path.join(os.tmpdir(), 'volknob-no-bus');
  return { env: { ...env, XDG_SESSION_TYPE: 'wayland', DBUS_SESSION_BUS_ADDRESS: `unix:path=${socket}` }, address: `unix:path=${socket}` };
}

test('listen in a Wayland session without its session bus: the bus, exit 2', { timeout: 30000 }, async () => {
  const { env, address } = busMissing();
  const listen = startListen([], env);
  assert.deepEqual(await listen.exited, { code: 2, signal: null });
  assert.match(
    listen.stderr(),
    new RegExp(
      `^volknob: cannot connect to the session bus at ${address}: .+ \\(RegisterHotKey VK_VOLUME_UP failed, VOLKNOB_NO_DISPLAY\\)\n$`,
    ),
  );
});

test('listen without an X display: one error line, exit 2', { timeout: 30000 }, async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  const listen = startListen([], env);
  assert.deepEqual(await listen.exited, { code: 2, signal: null });
  assert.equal(listen.stderr(), 'volknob: DISPLAY is not set (RegisterHotKey VK_VOLUME_UP failed, VOLKNOB_NO_DISPLAY)\n');
});

test('listen tells why the keys cannot be taken: no X server', { timeout: 30000 }, async () => {
  const unreachable = await cli(['listen'], { ...process.env, DISPLAY: ':4242' });
  assert.deepEqual(unreachable, {
    code: 2,
    stdout: '',
    stderr: 'volknob: no X server answers at :4242 (RegisterHotKey VK_VOLUME_UP failed, VOLKNOB_NO_DISPLAY)\n',
  });
});

// The harness's X server checks cookies; these clients bring none, or the wrong one.
const NO_COOKIE = 'Authorization required, but no authorization protocol specified';
const WRONG_COOKIE = 'Invalid MIT-MAGIC-COOKIE-1 key';
let cookieDir = null;
function wrongCookieFile() {
  cookieDir ??= fs.mkdtempSync(path.join(os.tmpdir(), 'volknob-cookie-'));
  const file = path.join(cookieDir, 'Xauthority');
  const field = (bytes) => Buffer.concat([Buffer.from([bytes.length >> 8, bytes.length & 0xff]), bytes]);
  fs.writeFileSync(
    file,
    Buffer.concat([
      Buffer.from([0xff, 0xff]),
      field(Buffer.alloc(0)),
      field(Buffer.alloc(0)),
      field(Buffer.from('MIT-MAGIC-COOKIE-1')),
      field(Buffer.alloc(16, 7)),
    ]),
  );
  return file;
}
const refusingCases = () => [
  ['no cookie', '/dev/null', NO_COOKIE],
  ['a wrong cookie', wrongCookieFile(), WRONG_COOKIE],
];

test('listen on an X server that refuses the client: its reason, exit 2', { skip: keysSkip, timeout: 30000 }, async () => {
  for (const [what, authority, reason] of refusingCases()) {
    const listen = startListen([], { ...process.env, XAUTHORITY: authority });
    assert.deepEqual(await listen.exited, { code: 2, signal: null }, what);
    assert.equal(
      listen.stderr(),
      `volknob: the X server at ${process.env.DISPLAY} refused the connection: ${reason} (RegisterHotKey VK_VOLUME_UP failed, VOLKNOB_DISPLAY_REFUSED)\n`,
      what,
    );
  }
});

test('listen without libxcb names the library and its package', { skip: hideSkip, timeout: 30000 }, async () => {
  const { code, stdout, stderr } = await cliWithout(['libxcb.so.1'], ['listen']);
  assert.deepEqual({ code, stdout }, { code: 2, stdout: '' });
  assert.match(
    stderr,
    /^volknob: libxcb\.so\.1 cannot be loaded \(.*libxcb\.so\.1.*\); install it \(Debian\/Ubuntu: sudo apt-get install libxcb1\) \(RegisterHotKey VK_VOLUME_UP failed, VOLKNOB_NO_DISPLAY\)\n$/,
  );
});

test('doctor on a working machine: every part in order, exit 0', { skip: keysSkip, timeout: 30000 }, async () => {
  await backend.setLevel(0.4);
  await backend.setMute(true);
  const { code, checks, parts } = await doctor();
  assert.deepEqual(parts, PARTS);
  assert.equal(code, 0, JSON.stringify(checks));
  assert.match(checks.module.detail, /^(build\/Release\/volknob\.node|prebuilds\/linux-x64\/volknob\.napi\.glibc\.node)$/);
  assert.equal(checks['sound server'].status, 'ok');
  // pactl's account of the server: its name and version, then where it is.
  assert.match(checks['sound server'].detail, new RegExp(`^\\S.* \\d+\\.\\d+\\S* at ${process.env.PULSE_SERVER}$`));
  assert.deepEqual(checks['default sink'], { status: 'ok', detail: 'sinkA, volume 40, muted', fix: null });
  assert.deepEqual(checks.DISPLAY, { status: 'ok', detail: process.env.DISPLAY, fix: null });
  assert.deepEqual(checks['volume keys'], { status: 'ok', detail: 'all three can be taken', fix: null });
  for (const part of PARTS.filter((part) => part !== 'session' && part !== 'key source')) assert.equal(checks[part].fix, null, part);
  // The keys were given back.
  await keysFree();

  // The session type as the session tells it, and the key source that follows.
  for (const [env, detail, source] of [
    [{ XDG_SESSION_TYPE: 'x11' }, /^x11$/, /^X11 grabs: not a Wayland session; VOLKNOB_KEY_SOURCE=portal chooses the desktop portal$/],
    [
      { XDG_SESSION_TYPE: 'wayland' },
      /^Wayland$/,
      /^the desktop portal's global shortcuts: a Wayland session \(XDG_SESSION_TYPE=wayland\); VOLKNOB_KEY_SOURCE=x11 chooses X11 grabs, which see the keys there only while an X window has focus$/,
    ],
    [
      { XDG_SESSION_TYPE: 'wayland', VOLKNOB_KEY_SOURCE: 'x11' },
      /^Wayland$/,
      /^X11 grabs: VOLKNOB_KEY_SOURCE=x11; in this Wayland session \(XDG_SESSION_TYPE=wayland\) they see the keys only while an X window has focus$/,
    ],
    [
      { XDG_SESSION_TYPE: 'x11', VOLKNOB_KEY_SOURCE: 'portal' },
      /^x11$/,
      /^the desktop portal's global shortcuts: VOLKNOB_KEY_SOURCE=portal$/,
    ],
  ]) {
    // Without the harness's own choice of the X11 grabs.
    const { VOLKNOB_KEY_SOURCE, ...session } = process.env;
    const report = await doctor({ ...session, ...env });
    assert.deepEqual(report.checks.session.status, 'info');
    assert.match(report.checks.session.detail, detail);
    assert.deepEqual(report.checks['key source'].status, 'info');
    assert.match(report.checks['key source'].detail, source);
  }

  // The plain form: a line per part, no fix lines.
  const plain = await cli(['doctor']);
  assert.equal(plain.code, 0);
  assert.deepEqual(
    plain.stdout
      .trim()
      .split('\n')
      .map((line) => line.split(/\s{2,}/)[0]),
    PARTS,
  );
});

test('doctor names each problem and its fix, exit 1', { skip: keysSkip, timeout: 60000 }, async () => {
  const noDisplay = { ...process.env };
  delete noDisplay.DISPLAY;
  const cases = [
    // what is wrong, env, part, status and detail of that part, the fix, a later part now skipped
    ['no DISPLAY', noDisplay, 'DISPLAY', 'problem', /^DISPLAY is not set$/, /set DISPLAY/, 'volume keys'],
    [
      'no X server',
      { ...process.env, DISPLAY: ':4242' },
      'DISPLAY',
      'problem',
      /^no X server answers at :4242$/,
      /start the X server/,
      'volume keys',
    ],
    [
      'no sound server there',
      { ...process.env, PULSE_SERVER: `unix:${path.join(os.tmpdir(), 'volknob-no-server')}` },
      'sound server',
      'problem',
      /^nothing answers at unix:.*volknob-no-server$/,
      /start PulseAudio or PipeWire/,
      'default sink',
    ],
  ];
  for (const [what, authority, reason] of refusingCases()) {
    cases.push([
      `an X server that refuses ${what}`,
      { ...process.env, XAUTHORITY: authority },
      'DISPLAY',
      'problem',
      new RegExp(`^the X server at ${process.env.DISPLAY} refused the connection: ${reason}$`),
      /XAUTHORITY/,
      'volume keys',
    ]);
  }
  const bus = busMissing();
  cases.push([
    'a Wayland session without its session bus',
    bus.env,
    'session bus',
    'problem',
    new RegExp(`^cannot connect to the session bus at ${bus.address}: `),
    /^start the session's bus .*DBUS_SESSION_BUS_ADDRESS/,
    'desktop portal',
  ]);
  for (const [what, env, part, status, detail, fix, skipped] of cases) {
    const { code, checks } = await doctor(env);
    assert.equal(code, 1, what);
    assert.equal(checks[part].status, status, what);
    assert.match(checks[part].detail, detail, what);
    assert.match(checks[part].fix, fix, what);
    assert.equal(checks[skipped].status, 'skipped', what);
  }

  const held = await keyboard.hold('down');
  try {
    const { code, checks } = await doctor();
    assert.equal(code, 1);
    assert.deepEqual(checks['volume keys'].detail, 'another program holds one (RegisterHotKey VK_VOLUME_DOWN failed)');
    assert.match(checks['volume keys'].fix, /close the program that holds the key/);
  } finally {
    await held.release();
  }
  await keysFree();
});

test('without libpulse: get, listen, watch and apps name the library, doctor gives its fix', {
  skip: hideSkip,
  timeout: 30000,
}, async () => {
  const noLibrary = /libpulse cannot be loaded \(.*libpulse\.so\.0.*\); install it \(Debian\/Ubuntu: sudo apt-get install libpulse0\)\n$/
    .source;
  const cases = [
    // The commands on the default device name it first.
    [['get'], `^volknob: no default audio device: ${noLibrary}`],
    ...(keyboard ? [[['listen'], `^volknob: no default audio device: ${noLibrary}`]] : []),
    [['watch'], `^volknob: ${noLibrary}`],
    [['apps'], `^volknob: ${noLibrary}`],
  ];
  for (const [args, stderr] of cases) {
    const { code, stdout, stderr: said } = await cliWithout(['libpulse.so.0'], args);
    assert.deepEqual({ code, stdout }, { code: 3, stdout: '' }, args.join(' '));
    assert.match(said, new RegExp(stderr), args.join(' '));
  }
  const env = { ...process.env };
  delete env.DISPLAY;
  const report = await doctor(env, (args, runEnv) => cliWithout(['libpulse.so.0', 'libxcb.so.1'], args, runEnv));
  assert.equal(report.code, 1);
  for (const [part, soname, fix] of [
    ['libpulse', 'libpulse.so.0', 'libpulse0'],
    ['libxcb', 'libxcb.so.1', 'libxcb1'],
  ]) {
    assert.equal(report.checks[part].status, 'problem', part);
    assert.match(report.checks[part].detail, new RegExp(`^${soname.replace(/\./g, '\\.')} cannot be loaded: `), part);
    assert.equal(report.checks[part].fix, `install it (Debian/Ubuntu: sudo apt-get install ${fix})`, part);
  }
  assert.equal(report.checks['default sink'].status, 'skipped');
});

test('doctor and listen on an X server that resets as its last client leaves: the keys are taken each time', {
  skip: keysSkip,
  timeout: 120000,
}, async () => {
  await keyboard.stop();
  await keyboard.start({ resetting: true });
  try {
    // doctor takes the keys as the server's only client, right after the
    // last one left.
    for (let round = 0; round < 10; round++) {
      await keyboard.endInjector();
      const { code, checks } = await doctor();
      assert.deepEqual(
        { code, display: checks.DISPLAY, keys: checks['volume keys'] },
        {
          code: 0,
          display: { status: 'ok', detail: process.env.DISPLAY, fix: null },
          keys: { status: 'ok', detail: 'all three can be taken', fix: null },
        },
        `round ${round}`,
      );
    }
    for (let round = 0; round < 10; round++) {
      await keyboard.endInjector();
      const listen = startListen(['--json']);
      await keysTaken(listen);
      listen.child.kill('SIGINT');
      assert.deepEqual(await listen.exited, { code: 0, signal: null }, `round ${round}`);
      assert.equal(listen.stderr(), '', `round ${round}`);
    }
  } finally {
    await keyboard.stop();
    await keyboard.start();
  }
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
  await keys.delivered('the keys to be registered', async () => {
    await keys.press('up');
    return bars().length > 1;
  });
  // Presses of the loop still on their way draw the same bar, and come
  // before the mute.
  assert.equal(bars().at(-1), '[#####---------------]  25%');
  await keys.press('mute');
  const seen = (what) => () => `${what}; the bars: ${JSON.stringify(bars())}`;
  await keys.delivered(seen('the muted bar'), () => bars().at(-1).endsWith('muted'));
  assert.equal(bars().at(-1), '[#####---------------] muted');
  await keys.press('mute');
  await keys.delivered(seen('the bar again'), () => bars().at(-1).endsWith('%'));
  assert.equal(bars().at(-1), '[#####---------------]  25%');
  child.stdin.write('\x03'); // Ctrl+C on the terminal
  assert.equal(await exited, 0, JSON.stringify(output));
  assert.ok(output.endsWith('\n'), 'the bar line is ended');
  await keysFree();
});

test('devices lists every output and input, plain and --json', { timeout: 30000 }, async () => {
  await backend.pactl('set-sink-volume', 'sinkB', '37%');
  const plain = await cli(['devices']);
  assert.equal(plain.code, 0, plain.stderr);
  const lines = plain.stdout.trim().split('\n');
  assert.equal(lines.length, 3);
  assert.match(lines[0], /^\* output +\d+% +sinkA {2}/);
  assert.match(lines[1], /^ {2}output 37% +sinkB {2}/);
  assert.match(lines[2], /^\* input +\d+% +micA {2}Mikrofon-\u00dc$/);
  const json = await cli(['devices', '--json']);
  const devices = json.stdout
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line));
  assert.deepEqual(Object.keys(devices[1]), ['id', 'name', 'kind', 'isDefault', 'volume', 'muted']);
  assert.deepEqual(
    devices.map(({ id, kind, isDefault }) => [id, kind, isDefault]),
    [
      ['sinkA', 'output', true],
      ['sinkB', 'output', false],
      ['micA', 'input', true],
    ],
  );
});

test('devices and apps on a server with no device: a sentence each, nothing with --json', { timeout: 30000 }, async () => {
  try {
    for (const module of ['module-null-sink', 'module-null-source']) await backend.pactl('unload-module', module).catch(() => {});
    await eventually(
      'no device left',
      async () =>
        (await backend.pactl('list', 'short', 'sinks')).stdout.trim() === '' &&
        (await backend.pactl('list', 'short', 'sources')).stdout.trim() === '',
    );
    const cases = [
      [['devices'], 'no output or input device\n'],
      [['devices', '--json'], ''],
      [['apps'], 'no application has sound on an output\n'],
      [['apps', '--json'], ''],
    ];
    for (const [args, stdout] of cases) assert.deepEqual(await cli(args), { code: 0, stdout, stderr: '' }, args.join(' '));
  } finally {
    // A new server, with its devices as the harness makes them.
    await backend.deviceGone();
    await backend.deviceBack();
  }
});

test('--device and --input: get, set and mute of another device', { timeout: 30000 }, async () => {
  const cases = [
    [['--device', 'sinkB'], 'sink', 'sinkB'],
    [['--input'], 'source', 'micA'],
    [['--device', 'micA'], 'source', 'micA'],
  ];
  for (const [which, kind, name] of cases) {
    assert.deepEqual(await cli(['set', '42', ...which, '--json']), { code: 0, stdout: '{"volume":42,"muted":false}\n', stderr: '' });
    assert.match((await backend.pactl(`get-${kind}-volume`, name)).stdout, / 42% /);
    assert.deepEqual(await cli(['mute', 'on', ...which]), { code: 0, stdout: 'on\n', stderr: '' });
    assert.deepEqual(await cli(['get', ...which]), { code: 0, stdout: '42 (muted)\n', stderr: '' });
    assert.deepEqual(await cli(['mute', 'off', ...which]), { code: 0, stdout: 'off\n', stderr: '' });
  }
  await deviceIs(await percentOf(), false);
  const errors = [
    [['get', '--device', 'nosuch'], 3, 'volknob: no audio device with id "nosuch"\n'],
    [['get', '--device'], 2, 'volknob: --device needs a device id (see volknob devices)\n'],
    [['get', '--device', 'sinkB', '--input'], 2, 'volknob: --device and --input name two devices: give one\n'],
    [['listen', '--input'], 2, 'volknob: --input only goes with get, set and mute\n'],
    [['devices', 'extra'], 2, 'volknob: devices: unexpected argument extra\n'],
  ];
  for (const [args, code, stderr] of errors) assert.deepEqual(await cli(args), { code, stdout: '', stderr }, args.join(' '));
});

// A machine without a microphone: the default source is a sink's monitor.
test('--input with a monitor as the default source says there is none and changes nothing', { timeout: 30000 }, async () => {
  const monitorVolume = async () => (await backend.pactl('get-source-volume', 'sinkA.monitor')).stdout;
  await backend.pactl('set-default-source', 'sinkA.monitor');
  try {
    const before = await monitorVolume();
    for (const args of [
      ['get', '--input'],
      ['set', '20', '--input'],
      ['mute', 'on', '--input'],
    ]) {
      assert.deepEqual(await cli(args), { code: 3, stdout: '', stderr: 'volknob: no default audio input\n' }, args.join(' '));
    }
    assert.equal(await monitorVolume(), before, 'the monitor as it was');
    assert.match((await backend.pactl('get-source-mute', 'sinkA.monitor')).stdout, /no/);
  } finally {
    await backend.pactl('set-default-source', 'micA');
  }
});

test('default makes an output or an input the default and prints it, plain and --json', { timeout: 30000 }, async () => {
  await backend.pactl('set-sink-volume', 'sinkB', '37%');
  const input = await backend.addDevice('input');
  try {
    const cases = [
      // args, the device's kind on the server, the one line printed: a
      // pattern, or for --json its fields but the volume
      [['default', 'sinkB'], 'sink', 'sinkB', /^\* output 37% +sinkB {2}\S/],
      [['default', input, '--json'], 'source', input, { id: input, kind: 'input', isDefault: true, muted: false }],
      [
        ['--json', 'default', 'micA'],
        'source',
        'micA',
        { id: 'micA', name: 'Mikrofon-\u00dc', kind: 'input', isDefault: true, muted: false },
      ],
      [['default', 'sinkA'], 'sink', 'sinkA', /^\* output +\d+% +sinkA {2}\S/],
    ];
    for (const [args, kind, id, printed] of cases) {
      const { code, stdout, stderr } = await cli(args);
      assert.deepEqual({ code, stderr, lines: stdout.split('\n').length }, { code: 0, stderr: '', lines: 2 }, args.join(' '));
      if (printed instanceof RegExp) {
        assert.match(stdout, printed, args.join(' '));
      } else {
        const { volume, name, ...fields } = JSON.parse(stdout);
        assert.deepEqual({ ...fields, ...(printed.name ? { name } : {}) }, printed, args.join(' '));
        assert.equal(typeof volume, 'number');
      }
      assert.equal((await backend.pactl(`get-default-${kind}`)).stdout.trim(), id, args.join(' '));
    }
    // get follows the default output.
    await cli(['default', 'sinkB']);
    assert.deepEqual(await cli(['get']), { code: 0, stdout: '37\n', stderr: '' });
    await cli(['default', 'sinkA']);
  } finally {
    await backend.removeDevice(input);
  }
  const errors = [
    [['default'], 2, 'volknob: default needs a device id (see volknob devices)\n'],
    [['default', 'sinkB', 'sinkA'], 2, 'volknob: default: unexpected argument sinkA\n'],
    [['default', 'sinkB', '--input'], 2, 'volknob: --input only goes with get, set and mute\n'],
    [['default', 'nosuch'], 3, 'volknob: no audio device with id "nosuch"\n'],
    [['default', input], 3, `volknob: no audio device with id "${input}"\n`],
  ];
  for (const [args, code, stderr] of errors) assert.deepEqual(await cli(args), { code, stdout: '', stderr }, args.join(' '));
  assert.equal((await backend.pactl('get-default-sink')).stdout.trim(), 'sinkA');
});

test('watch prints each outside change until Ctrl+C', { timeout: 30000 }, async () => {
  for (const json of [false, true]) {
    const child = track(spawn(process.execPath, [cliPath, 'watch', ...(json ? ['--json'] : [])], { stdio: ['ignore', 'pipe', 'pipe'] }));
    const lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
    const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
    const expected = json ? { type: 'changed', id: 'sinkB', kind: 'output', volume: 0, muted: false } : null;
    // The watcher is up once a change made now arrives. The lines of the
    // changes before the mute come before its line, and show it unmuted.
    let percent = 10;
    await eventually('the first line', async () => {
      await backend.pactl('set-sink-volume', 'sinkB', `${++percent}%`);
      return lines.length > 0;
    });
    await backend.pactl('set-sink-mute', 'sinkB', '1');
    const muted = (line) => (json ? JSON.parse(line).muted : line.endsWith('(muted)'));
    await eventually('the mute line', () => lines.some(muted));
    const line = lines.find(muted);
    assert.equal(lines.at(-1), line, 'the mute line is the last');
    if (json) {
      const change = JSON.parse(line);
      assert.deepEqual({ ...change, name: undefined }, { ...expected, name: undefined, isDefault: false, volume: percent, muted: true });
    } else {
      assert.equal(line, `changed output sinkB ${percent}% (muted)`);
    }
    await backend.pactl('set-sink-mute', 'sinkB', '0');
    child.kill('SIGINT');
    assert.deepEqual(await exited, { code: 0, signal: null });
  }
});

test('listen also shows the changes other programs make', { skip: keysSkip, timeout: 30000 }, async () => {
  await backend.setLevel(0.3);
  const listen = startListen(['--json']);
  await keysTaken(listen);
  await backend.pactl('set-sink-volume', '@DEFAULT_SINK@', '44%');
  await eventually('the outside level', () => listen.lines.includes('{"volume":44,"muted":false}'));
  await backend.setMute(true);
  await eventually('the outside mute', () => listen.lines.includes('{"volume":44,"muted":true}'));
  // A press while muted shows the device muted.
  await keys.press('up');
  await keys.delivered('the press', () => listen.lines.length === 3);
  assert.equal(listen.lines[2], '{"volume":45,"muted":true}');
  await backend.setMute(false);
  listen.child.kill('SIGINT');
  assert.deepEqual(await listen.exited, { code: 0, signal: null });
  await keysFree();
});

// The applications' commands need streams the backend can start.
const appsSkip = !backend.caps.apps && 'no applications on this backend';
const player = 'Volknob Player';
const radio = 'Volknob Radio';
const loudest = async (handle) => Math.max(...(await handle.volumes()));

// Two streams of the player on sinkA, one on sinkB, and the radio on sinkB,
// each at a volume of its own; resolves once volknob apps lists them all.
async function startPlayers() {
  const onA = [await backend.startApp({ name: player, sink: 'sinkA' }), await backend.startApp({ name: player, sink: 'sinkA' })];
  const onB = await backend.startApp({ name: player, sink: 'sinkB' });
  const radioOnB = await backend.startApp({ name: radio, sink: 'sinkB' });
  await onA[0].setVolume(30);
  await onA[1].setVolume(20);
  await onB.setVolume(60);
  await radioOnB.setVolume(70);
  await radioOnB.setMute(true);
  await eventually('the three entries', async () => {
    const { stdout } = await cli(['apps', '--json']);
    return (
      stdout
        .trim()
        .split('\n')
        .filter((line) => line.includes('Volknob')).length === 3
    );
  });
  return { onA, onB, radioOnB };
}

test('apps lists every application as a table, and --json', { skip: appsSkip, timeout: 30000 }, async () => {
  const { onA, onB } = await startPlayers();
  try {
    const plain = await cli(['apps']);
    assert.equal(plain.code, 0, plain.stderr);
    assert.equal(plain.stderr, '');
    const [header, ...rows] = plain.stdout.trimEnd().split('\n');
    assert.match(header, /^NAME +VOLUME +MUTED +ACTIVE +DEVICE +ID$/);
    // Each column starts where its heading does.
    const columns = ['VOLUME', 'MUTED', 'ACTIVE', 'DEVICE', 'ID'].map((heading) => header.indexOf(heading));
    const cells = (row) => columns.map((at, i) => row.slice(at, columns[i + 1]).trim());
    const mine = rows.filter((row) => row.startsWith('Volknob')).map((row) => [row.slice(0, columns[0]).trim(), ...cells(row)]);
    assert.deepEqual(mine.map(([name, volume, muted, active, device]) => [name, volume, muted, active, device]).sort(), [
      [player, '30%', 'no', 'yes', 'sinkA'],
      [player, '60%', 'no', 'yes', 'sinkB'],
      [radio, '70%', 'yes', 'yes', 'sinkB'],
    ]);
    const json = (await cli(['apps', '--json'])).stdout
      .trim()
      .split('\n')
      .map((line) => JSON.parse(line));
    const onSinkA = json.find((app) => app.name === player && app.device === 'sinkA');
    assert.deepEqual(Object.keys(onSinkA), ['id', 'name', 'pids', 'executable', 'icon', 'device', 'volume', 'muted', 'active']);
    assert.deepEqual(
      onSinkA.pids,
      [onA[0].pid, onA[1].pid].sort((a, b) => a - b),
    );
    assert.ok(onSinkA.executable.includes(onA[0].executable), onSinkA.executable);
    assert.deepEqual(json.find((app) => app.name === player && app.device === 'sinkB').pids, [onB.pid]);
    // The plain id is the one that --json gives.
    assert.equal(mine.find(([name, , , , device]) => name === player && device === 'sinkA')[5], onSinkA.id);
  } finally {
    await backend.stopApps();
  }
  assert.deepEqual(await cli(['apps', '--json']), { code: 0, stdout: '', stderr: '' });
  assert.deepEqual(await cli(['apps']), { code: 0, stdout: 'no application has sound on an output\n', stderr: '' });
});

test('apps pads its columns by the width a terminal gives each name', { skip: appsSkip, timeout: 30000 }, async () => {
  // name, its width in columns: wide CJK characters take two, an emoji with
  // its skin tone two, a combining accent none.
  const names = [
    ['\u97f3\u697d Player', 11],
    ['\u{1f44d}\u{1f3fd} Radio', 8],
    ['Cafe\u0301 Radio', 10],
  ];
  const handles = [];
  try {
    for (const [name] of names) handles.push(await backend.startApp({ name, sink: 'sinkA' }));
    await eventually('the three names', async () => {
      const { stdout } = await cli(['apps']);
      return names.every(([name]) => stdout.includes(name));
    });
    const { code, stdout, stderr } = await cli(['apps']);
    assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
    const [header, ...rows] = stdout.trimEnd().split('\n');
    // The name column is as wide as the widest name; each name is padded to it.
    assert.match(header, /^NAME {9}VOLUME {2}/);
    for (const [name, width] of names) {
      const row = rows.find((line) => line.startsWith(name));
      assert.ok(row, `${name} in ${stdout}`);
      assert.match(row.slice(name.length), new RegExp(`^ {${11 - width}}  \\d+% `), name);
    }
  } finally {
    await backend.stopApps();
  }
});

test('apps set and apps mute act on an id, or on every device of a name in any case', { skip: appsSkip, timeout: 30000 }, async () => {
  const { onA, onB, radioOnB } = await startPlayers();
  try {
    const idOf = async (name, device) =>
      JSON.parse(
        (await cli(['apps', '--json'])).stdout
          .trim()
          .split('\n')
          .find((line) => line.includes(`"device":"${device}"`) && line.includes(`"name":"${name}"`)),
      ).id;
    const idA = await idOf(player, 'sinkA');
    const idB = await idOf(player, 'sinkB');
    const state = async () => ({
      a: [await loudest(onA[0]), await loudest(onA[1]), await onA[0].muted(), await onA[1].muted()],
      b: [await loudest(onB), await onB.muted()],
      radio: [await loudest(radioOnB), await radioOnB.muted()],
    });
    const cases = [
      // args, the entries printed (device, volume, muted), the streams after
      [['apps', 'set', idA, '40'], [['sinkA', 40, false]], { a: [40, 40, false, false], b: [60, false] }],
      [
        ['apps', 'set', 'volknob PLAYER', '25'],
        [
          ['sinkA', 25, false],
          ['sinkB', 25, false],
        ],
        { a: [25, 25, false, false], b: [25, false] },
      ],
      [['apps', 'mute', idB, 'toggle'], [['sinkB', 25, true]], { a: [25, 25, false, false], b: [25, true] }],
      // No value prints the state, as mute does, and changes nothing.
      [['apps', 'mute', idB], [['sinkB', 25, true]], { a: [25, 25, false, false], b: [25, true] }],
      [
        ['apps', 'mute', player],
        [
          ['sinkA', 25, false],
          ['sinkB', 25, true],
        ],
        { a: [25, 25, false, false], b: [25, true] },
      ],
      // A name's entries toggle each on its own.
      [
        ['apps', 'mute', player, 'toggle'],
        [
          ['sinkA', 25, true],
          ['sinkB', 25, false],
        ],
        { a: [25, 25, true, true], b: [25, false] },
      ],
      [
        ['apps', 'mute', 'Volknob Player', 'toggle'],
        [
          ['sinkA', 25, false],
          ['sinkB', 25, true],
        ],
        { a: [25, 25, false, false], b: [25, true] },
      ],
      [['apps', 'mute', idA, 'on'], [['sinkA', 25, true]], { a: [25, 25, true, true], b: [25, true] }],
      [
        ['apps', 'mute', 'VOLKNOB player', 'off'],
        [
          ['sinkA', 25, false],
          ['sinkB', 25, false],
        ],
        { a: [25, 25, false, false], b: [25, false] },
      ],
    ];
    for (const [args, printed, after] of cases) {
      const { code, stdout, stderr } = await cli([...args, '--json']);
      assert.deepEqual({ code, stderr }, { code: 0, stderr: '' }, args.join(' '));
      const lines = stdout
        .trim()
        .split('\n')
        .map((line) => JSON.parse(line));
      assert.deepEqual(lines.map((app) => [app.device, app.volume, app.muted]).sort(), printed, args.join(' '));
      assert.ok(
        lines.every((app) => app.name === player),
        args.join(' '),
      );
      assert.deepEqual(await state(), { ...after, radio: [70, true] }, args.join(' '));
    }
    // Plain, it prints the table of what it changed.
    const plain = await cli(['apps', 'set', radio, '55']);
    assert.equal(plain.code, 0, plain.stderr);
    assert.match(plain.stdout, /^NAME +VOLUME +MUTED +ACTIVE +DEVICE +ID\nVolknob Radio +55% +yes +yes +sinkB +\S.*\n$/);
    assert.equal(await loudest(radioOnB), 55);
  } finally {
    await backend.stopApps();
  }
});

test('apps: bad usage exits 2, an application that is not there exits 3 naming it, and nothing changes', {
  skip: appsSkip,
  timeout: 30000,
}, async () => {
  const handle = await backend.startApp({ name: player, sink: 'sinkA' });
  try {
    await handle.setVolume(35);
    await eventually('the player listed', async () => (await cli(['apps'])).stdout.includes(player));
    const cases = [
      [['apps', 'frob'], 2, 'volknob: apps takes set or mute (see volknob --help)\n'],
      [['apps', 'set'], 2, 'volknob: apps set needs an application: an id or a name from volknob apps\n'],
      [['apps', 'mute'], 2, 'volknob: apps mute needs an application: an id or a name from volknob apps\n'],
      [['apps', 'set', player], 2, 'volknob: apps set needs a whole percent from 0 to 100\n'],
      [['apps', 'set', player, '101'], 2, 'volknob: apps set needs a whole percent from 0 to 100\n'],
      [['apps', 'set', player, '4.5'], 2, 'volknob: apps set needs a whole percent from 0 to 100\n'],
      [['apps', 'set', player, '5', '6'], 2, 'volknob: apps set: unexpected argument 6\n'],
      [['apps', 'mute', player, 'maybe'], 2, 'volknob: apps mute takes on, off or toggle\n'],
      [['apps', 'mute', player, 'on', 'off'], 2, 'volknob: apps mute: unexpected argument off\n'],
      [['apps', '--device', 'sinkA'], 2, 'volknob: --device only goes with get, set and mute\n'],
      [['apps', 'set', 'Volknob Playe', '5'], 3, 'volknob: no application with id or name "Volknob Playe" (see volknob apps)\n'],
      [['apps', 'mute', `${player}@sinkB`, 'on'], 3, `volknob: no application with id or name "${player}@sinkB" (see volknob apps)\n`],
      // A name that starts with "-" goes after "--".
      [['apps', 'mute', '-x', 'on'], 2, 'volknob: unknown option -x (see volknob --help)\n'],
      [['apps', 'mute', '--', '-x', 'on'], 3, 'volknob: no application with id or name "-x" (see volknob apps)\n'],
    ];
    for (const [args, code, stderr] of cases) assert.deepEqual(await cli(args), { code, stdout: '', stderr }, args.join(' '));
    assert.equal(await loudest(handle), 35);
    assert.equal(await handle.muted(), false);
  } finally {
    await backend.stopApps();
  }
});

// PulseAudio refuses a volume write to a filter's stream (module-virtual-sink's).
test('apps set on an application that refuses the change says so, exit 1', {
  skip: appsSkip || (backend.name !== 'pulse' && 'no stream that refuses a write on this backend'),
  timeout: 30000,
}, async () => {
  const module = (await backend.pactl('load-module', 'module-virtual-sink', 'master=sinkA', 'sink_name=volknobFilter')).stdout.trim();
  try {
    const entries = async () =>
      (await cli(['apps', '--json'])).stdout
        .trim()
        .split('\n')
        .filter(Boolean)
        .map((line) => JSON.parse(line));
    await eventually("the filter's stream", async () => (await entries()).some((app) => app.device === 'sinkA'));
    const { id } = (await entries()).find((app) => app.device === 'sinkA');
    assert.deepEqual(await cli(['apps', 'set', id, '30']), {
      code: 1,
      stdout: '',
      stderr: `volknob: the application "${id}" refused the change\n`,
    });
  } finally {
    await backend.pactl('unload-module', module);
  }
});

test("watch prints the applications' changes too", { skip: appsSkip, timeout: 30000 }, async () => {
  for (const json of [false, true]) {
    const watch = startCommand('watch', json ? ['--json'] : []);
    // Both watchers are up once a device change made now arrives.
    let percent = 10;
    await eventually('the first line', async () => {
      await backend.pactl('set-sink-volume', 'sinkB', `${++percent}%`);
      return watch.lines.length > 0;
    });
    const handle = await backend.startApp({ name: radio, sink: 'sinkB' });
    const appLines = () => watch.lines.filter((line) => line.includes(radio)).map((line) => (json ? JSON.parse(line) : line));
    await eventually('the added line', () => appLines().length > 0);
    await handle.setVolume(45);
    await handle.setMute(true);
    await eventually('the mute line', () => appLines().some((line) => (json ? line.muted : line.endsWith('(muted)'))));
    await handle.stop();
    await eventually('the removed line', () => appLines().some((line) => (json ? line.type : line.split(' ')[0]) === 'removed'));
    const lines = appLines();
    if (json) {
      const muted = lines.find((line) => line.muted);
      assert.deepEqual(Object.keys(muted), [
        'type',
        'kind',
        'id',
        'name',
        'pids',
        'executable',
        'icon',
        'device',
        'volume',
        'muted',
        'active',
      ]);
      assert.deepEqual(
        [lines[0].type, muted.type, muted.kind, muted.device, muted.volume, muted.pids],
        ['added', 'changed', 'app', 'sinkB', 45, [handle.pid]],
      );
      assert.equal(lines.at(-1).type, 'removed');
    } else {
      const id = lines[0].split(' ').slice(2, -1).join(' ');
      assert.match(lines[0], new RegExp(`^added app ${id} \\d+%$`));
      assert.ok(lines.includes(`changed app ${id} 45% (muted)`), lines.join('\n'));
      assert.equal(lines.at(-1), `removed app ${id}`);
    }
    watch.child.kill('SIGINT');
    assert.deepEqual(await watch.exited, { code: 0, signal: null });
    assert.equal(watch.stderr(), '');
  }
});

// Last: the server goes away, and comes back for the harness to stop it.
test('without a sound server every device command exits 3', { timeout: 30000 }, async () => {
  await backend.deviceGone();
  try {
    const commands = [['get'], ['get', '--json'], ['set', '40'], ['mute'], ['mute', 'on'], ['mute', 'toggle']];
    // The default input too: the missing server is the cause, not the input.
    for (const args of [...commands, ['get', '--input'], ['set', '40', '--input'], ['mute', 'on', '--input']]) {
      assert.deepEqual(await cli(args), { code: 3, stdout: '', stderr: noServer() }, args.join(' '));
    }
    // The rest name the server alone: no default device is asked for.
    const others = [
      ['devices'],
      ['default', 'sinkB'],
      ['get', '--device', 'sinkB'],
      ['apps'],
      ['apps', '--json'],
      ['apps', 'mute', player, 'on'],
    ];
    for (const args of others) {
      assert.deepEqual(await cli(args), { code: 3, stdout: '', stderr: noServerOnly() }, args.join(' '));
    }
    const { code, checks } = await doctor();
    assert.equal(code, 1);
    assert.equal(checks['sound server'].detail, `nothing answers at ${process.env.PULSE_SERVER}`);
    // Usage errors still come first.
    assert.deepEqual(await cli(['set', '101']), { code: 2, stdout: '', stderr: BAD_SET });
  } finally {
    await backend.deviceBack();
  }
});

test('a stopped sound server is told as one that does not answer, exit 1', {
  skip: !backend.caps.serverHang && 'no sound server to stop',
  timeout: 30000,
}, async () => {
  backend.hang();
  try {
    for (const args of [['get'], ['mute'], ['devices'], ['apps']]) {
      assert.deepEqual(
        await cli(args),
        { code: 1, stdout: '', stderr: 'volknob: the sound server did not answer in time (is it stopped or overloaded?)\n' },
        args.join(' '),
      );
    }
  } finally {
    backend.resume();
  }
});

test('watch without a sound server says why, waits for one, and goes on when it comes', { timeout: 30000 }, async () => {
  await backend.deviceGone();
  let watch;
  try {
    watch = startCommand('watch', []);
    const waiting = `${noServerOnly()}${WAITING}`;
    await eventually('the cause', () => watch.stderr() === waiting || watch.child.exitCode !== null);
    assert.equal(watch.stderr(), waiting);
    assert.deepEqual(watch.lines, ['disconnected']);
  } finally {
    await backend.deviceBack();
  }
  // The input is the last device the watcher learns of again.
  await eventually(
    'the devices again',
    () => watch.lines.some((line) => line.startsWith('added input micA')) || watch.child.exitCode !== null,
  );
  await backend.pactl('set-sink-mute', 'sinkB', '1');
  await eventually('the mute line', () => watch.lines.some((line) => /^changed output sinkB \d+% \(muted\)$/.test(line)));
  await backend.pactl('set-sink-mute', 'sinkB', '0');
  watch.child.kill('SIGINT');
  assert.deepEqual(await watch.exited, { code: 0, signal: null });
  assert.equal(watch.lines[1], 'reconnected');
  assert.equal(watch.stderr(), `${noServerOnly()}${WAITING}`);
});

test('listen without a sound server says why, waits for one, and goes on when it comes', { skip: keysSkip, timeout: 30000 }, async () => {
  await backend.deviceGone();
  let listen;
  try {
    listen = startListen(['--json']);
    const waiting = `${noServer()}${WAITING}`;
    await eventually('the cause', () => listen.stderr() === waiting || listen.child.exitCode !== null);
    assert.equal(listen.stderr(), waiting);
    assert.deepEqual(listen.lines, []);
  } finally {
    await backend.deviceBack();
  }
  // The default output's state once the server is back, then a change made elsewhere.
  await backend.pactl('set-sink-volume', '@DEFAULT_SINK@', '44%');
  await eventually('the outside level', () => listen.lines.includes('{"volume":44,"muted":false}') || listen.child.exitCode !== null);
  listen.child.kill('SIGINT');
  assert.deepEqual(await listen.exited, { code: 0, signal: null });
  assert.equal(listen.stderr(), `${noServer()}${WAITING}`);
  await keysFree();
});
