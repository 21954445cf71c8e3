'use strict';
// The desktop portal's global shortcuts on a real Wayland compositor: in the
// Debian 13 root (test/harness/kwin-root.js), a private session bus,
// kwin_wayland --virtual (headless, no GPU), kglobalacceld and
// xdg-desktop-portal with its KDE 6 backend; presses go in through KWin's
// fake-input protocol (test/wayland/fake_keys.c, built in the root). The
// module stays on the host and talks to the root's bus socket, which lies
// in a folder mounted at the same path on both sides.

const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { keyTool } = require('./key-tool');
const p = require('./processes');
const kwinRoot = require('./kwin-root');
const { holdIn } = require('./portal');

const repo = path.resolve(__dirname, '..', '..');
const savedNames = ['DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_SESSION_TYPE', 'WAYLAND_DISPLAY', 'VOLKNOB_KEY_SOURCE'];
const saved = {};
const socketName = 'wl-volknob';

let session = null;
let dir = null;
let chainEnv = null;
let daemons = [];
let address = null;

// Runs `command` in the root, to its end; throws with its output when it fails.
function runInRoot(command, args, env = chainEnv) {
  const result = session.run(command, args, { env, encoding: 'utf8', timeout: 60000 });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${result.stderr || result.error?.message || result.status}`);
  return result.stdout;
}

// A daemon of the root, logged to the chain's folder.
function startInRoot(command, args) {
  const log = fs.openSync(path.join(dir, `${path.basename(command)}.log`), 'a');
  const child = session.spawn(command, args, { env: chainEnv, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('error', () => {});
  return child;
}

function nameOwned(name) {
  const result = session.run(
    'dbus-send',
    [
      '--session',
      '--print-reply',
      '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner',
      `string:${name}`,
    ],
    { env: chainEnv, encoding: 'utf8', timeout: 5000 },
  );
  return /boolean true/.test(result.stdout || '');
}

// Builds the fake-input client in the root, from the protocol it ships.
function buildFakeKeys() {
  const out = path.join(dir, 'fake-keys');
  fs.mkdirSync(out, { recursive: true });
  const xml = '/usr/share/plasma-wayland-protocols/fake-input.xml';
  runInRoot('wayland-scanner', ['client-header', xml, path.join(out, 'fake-input-client-protocol.h')]);
  runInRoot('wayland-scanner', ['private-code', xml, path.join(out, 'fake-input-protocol.c')]);
  runInRoot('gcc', [
    '-O2',
    '-I',
    out,
    '-o',
    path.join(out, 'fake_keys'),
    path.join(repo, 'test', 'wayland', 'fake_keys.c'),
    path.join(out, 'fake-input-protocol.c'),
    '-lwayland-client',
  ]);
  // The host runs it through a script that enters the root's namespaces.
  const wrapper = path.join(out, 'fake_keys.sh');
  fs.writeFileSync(
    wrapper,
    `#!/bin/sh\nexec nsenter -t ${session.pid} -m -r -w env --chdir=${repo} ${path.join(out, 'fake_keys')} "$@"\n`,
    { mode: 0o755 },
  );
  return wrapper;
}

let fakeKeys = null;
const tool = keyTool(
  'fake_keys',
  () => fakeKeys,
  (child) => {
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    child.once('error', () => {});
    return child;
  },
  () => chainEnv,
);

async function start() {
  if (daemons.length > 0) return;
  for (const name of savedNames) if (!(name in saved)) saved[name] = process.env[name];
  if (!session) {
    dir = p.makeRuntimeDir('kwin');
    // The portal looks its clients up by pid: the host's module among them.
    session = await kwinRoot.openSession([dir], { hostPids: true });
  }
  // Once in a full run the chain came up with a portal that gave the host no
  // global shortcuts; the chain then starts again, and says why.
  for (let attempt = 1; ; attempt++) {
    await startChain();
    const lack = shortcutsLacking();
    if (!lack) break;
    const logs = ['dbus-daemon', 'xdg-desktop-portal']
      .map((name) => `${name}: ${fs.readFileSync(path.join(dir, `${name}.log`), 'utf8').slice(-2000)}`)
      .join('\n');
    await stopChain();
    if (attempt === 3) throw new Error(`kwin: the portal came up without global shortcuts three times: ${lack}\n${logs}`);
    console.log(`kwin: the portal came up without global shortcuts (${lack}); the chain starts again\n${logs}`);
  }
  fakeKeys = fakeKeys || buildFakeKeys();
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  process.env.XDG_SESSION_TYPE = 'wayland';
  delete process.env.VOLKNOB_KEY_SOURCE;
  delete process.env.WAYLAND_DISPLAY;
  delete process.env.DISPLAY;
  delete process.env.XAUTHORITY;
}

async function startChain() {
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  // What a chain stopped before may have left.
  for (const name of ['bus', socketName, `${socketName}.lock`]) fs.rmSync(path.join(runtime, name), { force: true });
  chainEnv = {
    PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CURRENT_DESKTOP: 'KDE',
    XDG_SESSION_TYPE: 'wayland',
    WAYLAND_DISPLAY: socketName,
    QT_QPA_PLATFORM: 'wayland',
    KWIN_WAYLAND_NO_PERMISSION_CHECKS: '1',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${runtime}/bus`,
  };
  address = chainEnv.DBUS_SESSION_BUS_ADDRESS;
  const bus = startInRoot('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${address}`]);
  daemons = [bus];
  await p.waitFor("the root's dbus-daemon", () => fs.existsSync(path.join(runtime, 'bus')));
  daemons.push(startInRoot('kwin_wayland', ['--virtual', '--socket', socketName, '--no-lockscreen', '--width', '640', '--height', '480']));
  await p.waitFor('kwin_wayland', () => fs.existsSync(path.join(runtime, socketName)), 20000);
  if (!nameOwned('org.kde.kglobalaccel')) daemons.push(startInRoot('/usr/lib/x86_64-linux-gnu/libexec/kglobalacceld', []));
  await p.waitFor('kglobalacceld', () => nameOwned('org.kde.kglobalaccel'), 20000);
  daemons.push(startInRoot('/usr/libexec/xdg-desktop-portal', []));
  await p.waitFor('xdg-desktop-portal', () => nameOwned('org.freedesktop.portal.Desktop'), 20000);
}

// Null when the portal gives a client on the host, as the module is, the
// version of its global shortcuts; else its answer.
function shortcutsLacking() {
  const result = spawnSync(
    'dbus-send',
    [
      '--session',
      '--print-reply',
      '--dest=org.freedesktop.portal.Desktop',
      '/org/freedesktop/portal/desktop',
      'org.freedesktop.DBus.Properties.Get',
      'string:org.freedesktop.portal.GlobalShortcuts',
      'string:version',
    ],
    { env: { ...p.withoutPreload(), DBUS_SESSION_BUS_ADDRESS: address }, encoding: 'utf8', timeout: 10000 },
  );
  return /uint32 \d+/.test(result.stdout || '') ? null : (result.stderr || result.error?.message || `exit ${result.status}`).trim();
}

// The bus may have started the portal on the compositor's request before
// this harness did: the signal goes to whichever process owns its name.
// The session keeps the host's process ids.
function signalPortal(signal) {
  const result = session.run(
    'dbus-send',
    [
      '--session',
      '--print-reply',
      '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus',
      'org.freedesktop.DBus.GetConnectionUnixProcessID',
      'string:org.freedesktop.portal.Desktop',
    ],
    { env: chainEnv, encoding: 'utf8', timeout: 5000 },
  );
  const pid = /uint32 (\d+)/.exec(result.stdout || '')?.[1];
  if (!pid) throw new Error(`kwin: no portal to ${signal}: ${result.stderr}`);
  process.kill(Number(pid), signal);
}

async function stopChain(signal = 'SIGTERM') {
  await tool.endInjector();
  for (const daemon of daemons.reverse()) await p.stopDaemon(daemon, signal);
  daemons = [];
}

async function stop() {
  await stopChain();
  session?.close();
  session = null;
  fakeKeys = null;
  for (const [name, value] of Object.entries(saved)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
    delete saved[name];
  }
  if (dir) p.removeRuntimeDir(dir);
  dir = null;
}

module.exports = {
  caps: { display: false, serverDeath: true },
  // kwin_wayland stamps no press (0): the listener times them as it takes them.
  spacingMs: 15,
  start,
  stop,
  press: (...keys) => tool.press(...keys),
  // The host's dbus-send reaches the root's bus by its socket.
  hold: holdIn(() => ({ ...p.withoutPreload(), DBUS_SESSION_BUS_ADDRESS: address })),
  // The session bus dies at once, taking the compositor's chain with it.
  kill: () => stopChain('SIGKILL'),
  // The portal stops answering, as a hung one would, and goes on again.
  pause: () => signalPortal('SIGSTOP'),
  resume: () => signalPortal('SIGCONT'),
  get address() {
    return address;
  },
};
