'use strict';
// `volknob doctor`: checks each part the module needs, in the order one
// depends on the other, and prints one line per part with the fix for each
// problem. Resolves to whether every part is in order.

const path = require('node:path');
const probes = require('./probes.js');
const platform = require('../scripts/platform.js');

// How long the key check holds the keys. A grab (X11, Windows) is refused
// well within 1.5 s. The portal's source says nothing once it has bound the
// keys, so its check waits as long as the module may wait for the bus and
// the portal (5 s) and then for kglobalaccel to name the keys' holders (5 s).
const KEY_CHECK_MS = { grab: 1500, portal: 10500 };

function check(part, status, detail, fix = null) {
  return { part, status, detail, fix };
}

function loadModule() {
  try {
    const volknob = require('..');
    const file = Object.values(require.cache).find((cached) => cached.filename.endsWith('.node') && cached.exports === volknob)?.filename;
    return { volknob, detail: file ? path.relative(platform.root, file) : 'loads' };
  } catch (error) {
    return { volknob: null, detail: error.message.replace(/^volknob: /, '').replace(/ To fix it, .*$/s, '') };
  }
}

function readDevice(volknob) {
  try {
    return { volume: volknob.getVolume(), muted: volknob.getMute() };
  } catch {
    return null;
  }
}

// Takes the three keys and gives them back: null when all three could be
// taken, else the module's warning ({ code, message }).
async function keysTaken(volknob, checkMs) {
  const warnings = probes.moduleWarnings();
  const ended = volknob.startVolumeKeyListen(() => {});
  let timer;
  const endedEarly = await Promise.race([ended.then(() => true), new Promise((resolve) => (timer = setTimeout(resolve, checkMs, false)))]);
  clearTimeout(timer);
  volknob.stopVolumeKeyListen();
  await ended;
  // A warning is emitted on a later tick than the end it comes with.
  await new Promise((resolve) => setImmediate(resolve));
  return endedEarly ? (warnings[0] ?? { code: null, message: 'the listener ended' }) : null;
}

function moduleCheck(loaded) {
  return loaded.volknob ? check('module', 'ok', loaded.detail) : check('module', 'problem', loaded.detail, platform.fix());
}

function libraryCheck(part, soname) {
  const library = probes.libraryLoads(soname);
  return library.ok
    ? check(part, 'ok', `${soname} loads`)
    : check(part, 'problem', `${soname} cannot be loaded: ${library.why}`, probes.INSTALL[soname]);
}

async function soundChecks(volknob, pulseLoads) {
  const device = volknob && pulseLoads ? readDevice(volknob) : null;
  const address = probes.soundServerAddress();
  const info = probes.pactlInfo();
  const reachable = Boolean(device || info || (address && (await probes.answers(address.target))));
  const where = address ? ` at ${address.text}` : '';
  let server;
  if (!reachable) {
    server = check(
      'sound server',
      'problem',
      address ? `nothing answers${where}` : 'no address: neither PULSE_SERVER nor XDG_RUNTIME_DIR is set',
      "start PulseAudio or PipeWire in the user's session (systemctl --user start pipewire-pulse, or pulseaudio --start); from sudo or a service, set XDG_RUNTIME_DIR or PULSE_SERVER to that session's",
    );
  } else if (info) {
    server = check('sound server', 'ok', `${info.name} ${info.version}${where}`);
  } else {
    server = check('sound server', 'ok', `answers${where} (pactl, from pulseaudio-utils, would tell its name and version)`);
  }

  let sink;
  if (!volknob || !pulseLoads) sink = check('default sink', 'skipped', 'needs the module and libpulse');
  else if (!reachable) sink = check('default sink', 'skipped', 'needs the sound server');
  else if (device) {
    const name = info?.defaultSink ? `${info.defaultSink}, ` : '';
    sink = check('default sink', 'ok', `${name}volume ${device.volume}${device.muted ? ', muted' : ''}`);
  } else {
    sink = check(
      'default sink',
      'problem',
      'the server offers no default playback device',
      'choose one: pactl set-default-sink NAME (pactl list short sinks lists them)',
    );
  }
  return [server, sink];
}

const REFUSED_FIX =
  "point XAUTHORITY at the X session's cookie file (xauth list shows what a file holds), or let this user in from the session (xhost +SI:localuser:$USER)";

// The display and the keys, both as the module finds them when it takes
// the keys: it tells what kept it from the X server, and which key another
// program holds.
async function x11Checks(volknob, xcbLoads) {
  const display = process.env.DISPLAY;
  const noDisplayFix = 'run it in an X11 session (or XWayland), or set DISPLAY, e.g. DISPLAY=:0';
  if (!volknob || !xcbLoads) {
    return [
      display
        ? check('DISPLAY', 'skipped', 'needs the module and libxcb')
        : check('DISPLAY', 'problem', 'DISPLAY is not set', noDisplayFix),
      check('volume keys', 'skipped', 'needs the module, libxcb and an X display'),
    ];
  }
  const warning = await keysTaken(volknob, KEY_CHECK_MS.grab);
  const cause = warning && probes.keyCause(warning);
  if (warning?.code === 'VOLKNOB_NO_DISPLAY' || warning?.code === 'VOLKNOB_DISPLAY_REFUSED') {
    let fix = 'start the X server, or point DISPLAY at a running one';
    if (!display) fix = noDisplayFix;
    else if (warning.code === 'VOLKNOB_DISPLAY_REFUSED') fix = REFUSED_FIX;
    return [check('DISPLAY', 'problem', cause, fix), check('volume keys', 'skipped', 'needs an X display')];
  }
  const displayCheck = check('DISPLAY', 'ok', display);
  if (!warning) return [displayCheck, check('volume keys', 'ok', 'all three can be taken')];
  if (warning.code !== 'VOLKNOB_KEY_HELD') return [displayCheck, check('volume keys', 'problem', warning.message)];
  return [
    displayCheck,
    check(
      'volume keys',
      'problem',
      `another program holds one (${warning.message})`,
      "close the program that holds the key; a desktop's own volume-key handling (GNOME, KDE, Xfce) keeps them",
    ),
  ];
}

// A session whose portal cannot give global shortcuts: a desktop that can,
// or the X11 grabs as a choice that knows their limit.
const PORTAL_FIX =
  'use a desktop whose portal offers global shortcuts, KDE Plasma 5.27 and later or GNOME 48 and later, with its portal backend installed (xdg-desktop-portal-kde, xdg-desktop-portal-gnome); or, where XWayland runs, choose X11 grabs with VOLKNOB_KEY_SOURCE=x11, which see the keys only while an X window has focus';

// The portal's refusals (VOLKNOB_NO_DISPLAY) by the module's reason: the part
// that failed, and its fix. Any other reason is the keys' own problem.
const PORTAL_REFUSALS = [
  [
    /^no session bus/,
    'session bus',
    "run it in the user's desktop session; from sudo or a service, set DBUS_SESSION_BUS_ADDRESS (or XDG_RUNTIME_DIR) to that session's",
  ],
  [
    /^(cannot connect to the session bus|the session bus at )/,
    'session bus',
    "start the session's bus (systemctl --user start dbus), or point DBUS_SESSION_BUS_ADDRESS at a running one",
  ],
  [
    /^the desktop portal did not answer in time/,
    'desktop portal',
    'restart the portal, which stopped answering (systemctl --user restart xdg-desktop-portal)',
  ],
  [/with code 1 \(the user cancelled it\)/, 'desktop portal', 'run it again and allow the shortcuts when the desktop asks'],
  [/^(no desktop portal|the session's desktop portal|the desktop portal )/, 'desktop portal', PORTAL_FIX],
];

// The session bus, the desktop portal's global shortcuts and the keys, as
// the module finds them when it binds the keys: its reason tells which part
// stood in the way, and which key another program holds.
async function portalChecks(volknob, dbusLoads) {
  const address = probes.sessionBusAddress();
  if (!volknob || !dbusLoads) {
    return [
      check('session bus', 'skipped', 'needs the module and libdbus'),
      check('desktop portal', 'skipped', 'needs the module, libdbus and the session bus'),
      check('volume keys', 'skipped', "needs the desktop portal's global shortcuts"),
    ];
  }
  const warning = await keysTaken(volknob, KEY_CHECK_MS.portal);
  const busCheck = check('session bus', 'ok', address);
  const portalCheck = check('desktop portal', 'ok', 'offers global shortcuts (org.freedesktop.portal.GlobalShortcuts)');
  if (!warning) return [busCheck, portalCheck, check('volume keys', 'ok', 'all three can be taken')];
  if (warning.code === 'VOLKNOB_KEY_HELD') {
    return [
      busCheck,
      portalCheck,
      check(
        'volume keys',
        'problem',
        `another program holds one (${warning.message})`,
        "free the key in the desktop's shortcut settings (KDE: System Settings, Shortcuts), or close the program that holds it",
      ),
    ];
  }
  const cause = probes.keyCause(warning);
  const refusal = warning.code === 'VOLKNOB_NO_DISPLAY' && PORTAL_REFUSALS.find(([reason]) => reason.test(cause));
  if (!refusal) return [busCheck, portalCheck, check('volume keys', 'problem', warning.message)];
  const [, part, fix] = refusal;
  if (part === 'session bus') {
    return [
      check('session bus', 'problem', cause, fix),
      check('desktop portal', 'skipped', 'needs the session bus'),
      check('volume keys', 'skipped', "needs the desktop portal's global shortcuts"),
    ];
  }
  return [
    busCheck,
    check('desktop portal', 'problem', cause, fix),
    check('volume keys', 'skipped', "needs the desktop portal's global shortcuts"),
  ];
}

function sessionCheck() {
  const type = probes.sessionType();
  if (type === 'wayland') {
    return check('session', 'info', 'Wayland');
  }
  return check('session', 'info', type ?? 'unknown (neither XDG_SESSION_TYPE, WAYLAND_DISPLAY nor DISPLAY is set)');
}

// Which key source a listener would use, as the module picks it.
function keySourceCheck() {
  const chosen = process.env.VOLKNOB_KEY_SOURCE;
  const why = process.env.WAYLAND_DISPLAY
    ? 'WAYLAND_DISPLAY is set'
    : process.env.XDG_SESSION_TYPE === 'wayland'
      ? 'XDG_SESSION_TYPE=wayland'
      : null;
  if (chosen === 'portal') return check('key source', 'info', "the desktop portal's global shortcuts: VOLKNOB_KEY_SOURCE=portal");
  if (chosen === 'x11') {
    const limit = why ? `; in this Wayland session (${why}) they see the keys only while an X window has focus` : '';
    return check('key source', 'info', `X11 grabs: VOLKNOB_KEY_SOURCE=x11${limit}`);
  }
  if (why)
    return check(
      'key source',
      'info',
      `the desktop portal's global shortcuts: a Wayland session (${why}); VOLKNOB_KEY_SOURCE=x11 chooses X11 grabs, which see the keys there only while an X window has focus`,
    );
  return check('key source', 'info', 'X11 grabs: not a Wayland session; VOLKNOB_KEY_SOURCE=portal chooses the desktop portal');
}

async function linuxChecks(loaded) {
  const pulse = libraryCheck('libpulse', 'libpulse.so.0');
  const portal = probes.keySource() === 'portal';
  const keyLibrary = portal ? libraryCheck('libdbus', 'libdbus-1.so.3') : libraryCheck('libxcb', 'libxcb.so.1');
  const keyChecks = portal ? portalChecks : x11Checks;
  return [
    moduleCheck(loaded),
    pulse,
    ...(await soundChecks(loaded.volknob, pulse.status === 'ok')),
    keyLibrary,
    ...(await keyChecks(loaded.volknob, keyLibrary.status === 'ok')),
    sessionCheck(),
    keySourceCheck(),
  ];
}

async function windowsChecks(loaded) {
  const { volknob } = loaded;
  const checks = [moduleCheck(loaded)];
  if (!volknob) return checks;
  const device = readDevice(volknob);
  checks.push(
    device
      ? check('audio device', 'ok', `volume ${device.volume}${device.muted ? ', muted' : ''}`)
      : check('audio device', 'problem', 'no default playback device', 'connect or enable a playback device in the Sound settings'),
  );
  const warning = await keysTaken(volknob, KEY_CHECK_MS.grab);
  checks.push(
    warning
      ? check('volume keys', 'problem', `another program holds one (${warning.message})`, 'close the program that registered the key')
      : check('volume keys', 'ok', 'all three can be taken'),
  );
  return checks;
}

module.exports = async function doctor(json) {
  const loaded = loadModule();
  const checks = process.platform === 'win32' ? await windowsChecks(loaded) : await linuxChecks(loaded);
  const width = Math.max(13, ...checks.map(({ part }) => part.length));
  for (const { part, status, detail, fix } of checks) {
    if (json) {
      console.log(JSON.stringify({ part, status, detail, fix }));
      continue;
    }
    console.log(`${part.padEnd(width)} ${status.padEnd(8)} ${detail}`);
    if (fix) console.log(`${' '.repeat(width + 9)}fix: ${fix}`);
  }
  return checks.every(({ status }) => status !== 'problem');
};
