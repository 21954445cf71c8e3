#!/usr/bin/env node
'use strict';
// volknob: the volume and mute of the default playback device, of any device
// or of the default input, of each application, the choice of the default
// devices, the volume keys, and device and application changes, from the
// command line. A thin layer over the
// modules: argument checks, output (plain or --json) and exit codes, and the
// causes behind a failure.

const { parseArgs } = require('node:util');
const probes = require('./probes.js');

const EXIT = { ok: 0, failure: 1, usage: 2, noDevice: 3 };

const HELP = `Usage: volknob <command> [options]

Commands:
  get                     print the volume in percent, and "(muted)" when muted
  set <0-100>             set the volume, in whole percent
  mute [on|off|toggle]    mute, un-mute or toggle; with no argument print on or off
  listen [--step <0-10>]  take over the volume keys until Ctrl+C, showing each level
                          and every change made elsewhere
                          (--step: percent per up/down press, 1 when not given)
  devices                 list every output and input device: * marks a default
  default <id>            make that device the default output or input, and print it
  apps                    list every application that has sound on an output:
                          name, volume, muted, active (playing), device and id
  apps set <app> <0-100>  set an application's volume; <app> is an id from
                          volknob apps, or a name (any case), which means every
                          device that application plays on
  apps mute <app> [on|off|toggle]
                          mute, un-mute or toggle an application (toggle flips
                          each entry of a name on its own); with no argument
                          print its state. An <app> that starts with "-" goes
                          after "--": volknob apps mute -- -x on
  watch                   print each change of any device or application until Ctrl+C
  doctor                  check the libraries, the sound server, the default
                          device, the X display (under Wayland the session bus
                          and the desktop portal) and the volume keys, with
                          the fix for each problem
  build                   build the native module from the installed package's
                          sources, for a platform where no prebuild loads (needs
                          CMake, a C++17 compiler and the libpulse and libxcb headers)

Options:
  --device <id>           get, set or mute that device (an id from volknob devices)
  --input                 get, set or mute the default input
  --json                  machine-readable output: one JSON object per line, a
                          level always as {"volume":40,"muted":false}; devices
                          and watch add "id", "name", "kind", "isDefault" (and
                          watch the change's "type"); apps, and watch for an
                          application ("kind":"app"), add "id", "name", "pids",
                          "executable", "icon", "device" and "active"
  -h, --help              print this help
  --version               print the version

Exit codes: 0 done, 1 failed (doctor: a problem found), 2 bad usage or volume
keys unavailable, 3 no sound server or no default audio device (or no such
device or application).
`;

class UsageError extends Error {}

function fail(message, code) {
  process.stderr.write(`volknob: ${message}\n`);
  process.exitCode = code;
}

// Whole decimal numbers only: "50" and "050" pass; "5.5", "1e2", "" and "-0" do not.
function wholeNumber(text, max) {
  if (typeof text !== 'string' || !/^\d{1,3}$/.test(text)) return null;
  const value = Number(text);
  return value <= max ? value : null;
}

const OPTIONS = {
  json: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
  step: { type: 'string' },
  device: { type: 'string' },
  input: { type: 'boolean' },
};

function parse(argv) {
  const { tokens } = parseArgs({ args: argv, options: OPTIONS, strict: false, allowPositionals: true, tokens: true });
  const options = { json: false, help: false, version: false, step: null, device: null, input: false };
  const positional = [];
  const seen = new Set();
  for (const token of tokens) {
    if (token.kind === 'positional') positional.push(token.value);
    else if (token.kind !== 'option') continue;
    else if (/^-\d/.test(argv[token.index])) {
      // "-5" is a (bad) value, not an option; parseArgs reads "-12" as -1 and -2.
      if (!seen.has(token.index)) positional.push(argv[token.index]);
    } else if (!Object.hasOwn(OPTIONS, token.name)) {
      throw new UsageError(`unknown option ${token.rawName} (see volknob --help)`);
    } else if (token.name === 'device') {
      if (!token.value) throw new UsageError('--device needs a device id (see volknob devices)');
      options.device = token.value;
    } else if (token.name === 'step') {
      options.step = wholeNumber(token.value, 10);
      if (options.step === null) throw new UsageError('--step needs a whole percent from 0 to 10');
    } else if (token.value !== undefined) {
      throw new UsageError(`${token.rawName} takes no value`);
    } else {
      options[token.name] = true;
    }
    seen.add(token.index);
  }
  const [command = null, ...args] = positional;
  return { command, args, options };
}

function loadModule() {
  return require('..');
}

// Builds build/Release/volknob.node in this package's own folder, wherever
// the package is installed, and checks that the package entry then loads.
function build() {
  const { spawnSync } = require('node:child_process');
  const path = require('node:path');
  const platform = require('../scripts/platform.js');
  const notSupported = platform.unsupported();
  if (notSupported) {
    fail(notSupported, EXIT.failure);
    return EXIT.failure;
  }
  const built = spawnSync(process.execPath, [path.join(platform.root, 'scripts', 'build.js')], { cwd: platform.root, stdio: 'inherit' });
  if (built.status !== 0) return EXIT.failure;
  // A child process loads it, as the user's require() will: nothing of this one is cached.
  const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(platform.root)})`], { encoding: 'utf8' });
  if (probe.status !== 0) {
    fail(
      `the build finished, but the package entry still does not load: ${(probe.stderr.match(/^Error: volknob: .*$/m) ?? [probe.stderr.trim()])[0]}`,
      EXIT.failure,
    );
    return EXIT.failure;
  }
  console.log(`volknob: built ${path.join(platform.root, platform.localBuild)}; require('volknob') loads it`);
  return EXIT.ok;
}

function loadDevices() {
  return require('../devices');
}

function loadApps() {
  return require('../apps');
}

// What get, set and mute act on: the default output, or with --device or
// --input a device of volknob/devices, through the same four calls.
function targetOf(volknob, options) {
  if (options.device === null && !options.input) return volknob;
  const devices = loadDevices();
  if (options.input) {
    return {
      getVolume: devices.getInputVolume,
      setVolume: devices.setInputVolume,
      getMute: devices.getInputMute,
      setMute: devices.setInputMute,
    };
  }
  const id = options.device;
  return {
    getVolume: () => devices.getVolume(id),
    setVolume: (percent) => devices.setVolume(id, percent),
    getMute: () => devices.getMute(id),
    setMute: (muted) => devices.setMute(id, muted),
  };
}

// One device as a JSON line's fields, the level ones as every level shows them.
function deviceFields(device) {
  return { id: device.id, name: device.name, kind: device.kind, isDefault: device.isDefault, volume: device.volume, muted: device.muted };
}

// The columns a terminal gives a text, for the table's padding: a character
// of the East Asian wide scripts or an emoji takes two, a combining or
// zero-width one none, and a grapheme (a letter with its marks, an emoji
// sequence) counts once.
const WIDE =
  /[\u1100-\u115f\u231a\u231b\u2329\u232a\u2e80-\u303e\u3041-\u33ff\u3400-\u4dbf\u4e00-\u9fff\ua000-\ua4cf\ua960-\ua97f\uac00-\ud7a3\uf900-\ufaff\ufe10-\ufe19\ufe30-\ufe6f\uff00-\uff60\uffe0-\uffe6\u{1b000}-\u{1b2ff}\u{1f200}-\u{1f2ff}\u{20000}-\u{2fffd}\u{30000}-\u{3fffd}]|\p{Emoji_Presentation}|\p{Emoji}\ufe0f/u;
const ZERO_WIDTH = /^[\p{Mn}\p{Me}\p{Cf}\p{Cc}]+$/u;
const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

function displayWidth(text) {
  let width = 0;
  for (const { segment } of graphemes.segment(text)) {
    if (WIDE.test(segment)) width += 2;
    else if (!ZERO_WIDTH.test(segment)) width += 1;
  }
  return width;
}

const padToWidth = (text, width) => text + ' '.repeat(Math.max(0, width - displayWidth(text)));

function deviceLine(device) {
  const mark = device.isDefault ? '*' : ' ';
  const state = device.muted ? `${device.volume}% (muted)` : `${device.volume}%`;
  return `${mark} ${device.kind.padEnd(6)} ${state.padEnd(12)} ${device.id}  ${device.name}`;
}

// One application on one device as a JSON line's fields.
function appFields(app) {
  return {
    id: app.id,
    name: app.name,
    pids: app.pids,
    executable: app.executable,
    icon: app.icon,
    device: app.device,
    volume: app.volume,
    muted: app.muted,
    active: app.active,
  };
}

// The applications as a table with a header, each column as wide as its
// longest cell; or one JSON line each.
function printApps(list, options) {
  if (options.json) {
    for (const app of list) console.log(JSON.stringify(appFields(app)));
    return;
  }
  if (list.length === 0) return void console.log('no application has sound on an output');
  const yesNo = (flag) => (flag ? 'yes' : 'no');
  const rows = [
    ['NAME', 'VOLUME', 'MUTED', 'ACTIVE', 'DEVICE', 'ID'],
    ...list.map((app) => [app.name, `${app.volume}%`, yesNo(app.muted), yesNo(app.active), app.device, app.id]),
  ];
  const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => displayWidth(row[column]))));
  for (const row of rows)
    console.log(row.map((cell, column) => (column === row.length - 1 ? cell : padToWidth(cell, widths[column]))).join('  '));
}

// The entries that `wanted` names: the one with that id, else every entry
// of the application with that name, in any case.
function appsNamed(apps, wanted) {
  const list = apps.list();
  const byId = list.filter((app) => app.id === wanted);
  if (byId.length > 0) return byId;
  const name = wanted.toLowerCase();
  const byName = list.filter((app) => app.name.toLowerCase() === name);
  if (byName.length === 0) throw new NoApp(`no application with id or name "${wanted}" (see volknob apps)`);
  return byName;
}

// An application asked for that has no sound on any output.
class NoApp extends Error {}

// Why the sound server cannot be reached, for a command that does not act on
// a default device: the server is what is missing, not a device.
async function serverCause() {
  return (await probes.soundServerCause()) ?? 'the audio system cannot be reached';
}

// Whether the command acts on the default output or input, whose absence
// the error line names with what stands in the way.
const actsOnDefault = (command, options) => ['get', 'set', 'mute', 'listen'].includes(command) && options.device === null;

function printState(volknob, options, { plainMute = false } = {}) {
  const state = { volume: volknob.getVolume(), muted: volknob.getMute() };
  if (options.json) console.log(JSON.stringify(state));
  else if (plainMute) console.log(state.muted ? 'on' : 'off');
  else console.log(state.muted ? `${state.volume} (muted)` : String(state.volume));
}

function noExtraArgs(command, args, max) {
  if (args.length > max) throw new UsageError(`${command}: unexpected argument ${args[max]}`);
}

const commands = {
  get(volknob, args, options) {
    noExtraArgs('get', args, 0);
    printState(targetOf(volknob, options), options);
  },

  set(volknob, args, options) {
    noExtraArgs('set', args, 1);
    const percent = wholeNumber(args[0], 100);
    if (percent === null) throw new UsageError('set needs a whole percent from 0 to 100');
    const target = targetOf(volknob, options);
    target.setVolume(percent);
    printState(target, options);
  },

  mute(volknob, args, options) {
    noExtraArgs('mute', args, 1);
    const action = args[0];
    const target = targetOf(volknob, options);
    if (action === 'on') target.setMute(true);
    else if (action === 'off') target.setMute(false);
    else if (action === 'toggle') target.setMute(!target.getMute());
    else if (action !== undefined) throw new UsageError('mute takes on, off or toggle');
    printState(target, options, { plainMute: true });
  },

  devices(_volknob, args, options) {
    noExtraArgs('devices', args, 0);
    const list = loadDevices().list();
    // As apps: a sentence for none, and no line with --json.
    if (list.length === 0 && !options.json) return void console.log('no output or input device');
    for (const device of list) {
      console.log(options.json ? JSON.stringify(deviceFields(device)) : deviceLine(device));
    }
  },

  default(_volknob, args, options) {
    noExtraArgs('default', args, 1);
    if (!args[0]) throw new UsageError('default needs a device id (see volknob devices)');
    const devices = loadDevices();
    const id = devices.setDefault(args[0]);
    const device = devices.list().find((each) => each.id === id);
    // A device that went right after the change is no longer listed.
    if (!device) throw new TypeError(`No audio device with id "${id}"`);
    console.log(options.json ? JSON.stringify(deviceFields(device)) : deviceLine(device));
  },

  apps(_volknob, args, options) {
    const [action, wanted, value] = args;
    if (action === undefined) {
      printApps(loadApps().list(), options);
      return;
    }
    if (action !== 'set' && action !== 'mute') throw new UsageError('apps takes set or mute (see volknob --help)');
    noExtraArgs(`apps ${action}`, args.slice(1), 2);
    if (!wanted) throw new UsageError(`apps ${action} needs an application: an id or a name from volknob apps`);
    let change;
    if (action === 'set') {
      const percent = wholeNumber(value, 100);
      if (percent === null) throw new UsageError('apps set needs a whole percent from 0 to 100');
      change = (apps, targets) => {
        for (const app of targets) apps.setVolume(app.id, percent);
      };
    } else {
      if (value !== undefined && !['on', 'off', 'toggle'].includes(value)) throw new UsageError('apps mute takes on, off or toggle');
      // As mute: no value prints the state; toggle flips each entry on its own.
      change = (apps, targets) => {
        if (value === undefined) return;
        for (const app of targets) apps.setMute(app.id, value === 'toggle' ? !app.muted : value === 'on');
      };
    }
    const apps = loadApps();
    const targets = appsNamed(apps, wanted);
    change(apps, targets);
    const ids = new Set(targets.map((app) => app.id));
    printApps(
      apps.list().filter((app) => ids.has(app.id)),
      options,
    );
  },

  watch,
  listen,
};

// Ends on Ctrl+C or SIGTERM; a second one does not wait any longer.
function untilSignal(onStop) {
  let stopping = false;
  const stop = () => {
    if (stopping) process.exit(130);
    stopping = true;
    onStop();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  return {
    get stopping() {
      return stopping;
    },
    off() {
      process.off('SIGINT', stop);
      process.off('SIGTERM', stop);
    },
  };
}

// An application's change as watch prints it.
function appChangeLine(type, app, options) {
  if (options.json) return JSON.stringify({ type, kind: 'app', ...appFields(app) });
  const state = type === 'removed' ? '' : ` ${app.volume}%${app.muted ? ' (muted)' : ''}${app.active ? '' : ' (paused)'}`;
  return `${type} app ${app.id}${state}`;
}

// Where the sound server is missing, the watcher reports 'disconnected' and
// then 'reconnected' once one comes: watch says why once, and waits. Without
// libpulse nothing can come, so it ends as get does. The applications'
// watcher tells of the same server; only the devices' says so.
async function watch(_volknob, args, options) {
  noExtraArgs('watch', args, 0);
  const devices = loadDevices();
  let watcher;
  let appWatcher;
  let failed = null;
  const close = () => {
    appWatcher?.close();
    watcher.close();
  };
  const closed = new Promise((resolve) => {
    watcher = devices.watch((change) => {
      if (change.type === 'disconnected' && process.platform === 'linux' && !probes.libraryLoads('libpulse.so.0').ok) {
        close();
        failed = serverCause().then((cause) => fail(cause, EXIT.noDevice));
        return;
      }
      if (options.json) {
        console.log(JSON.stringify(change.device ? { type: change.type, ...deviceFields(change.device) } : { type: change.type }));
      } else if (!change.device) {
        console.log(change.type);
      } else {
        const { device } = change;
        const state = change.type === 'removed' ? '' : ` ${device.volume}%${device.muted ? ' (muted)' : ''}`;
        console.log(`${change.type} ${device.kind} ${device.id}${state}`);
      }
      if (change.type === 'disconnected') {
        serverCause().then((cause) => process.stderr.write(`volknob: ${cause}\nvolknob: waiting for the sound server to come\n`));
      }
    });
    watcher.on('close', resolve);
  });
  appWatcher = loadApps().watch((change) => {
    if (change.app) console.log(appChangeLine(change.type, change.app, options));
  });
  const signals = untilSignal(close);
  await closed;
  await failed;
  signals.off();
}

const BAR_WIDTH = 20;

function bar(percent) {
  const filled = Math.round((Math.max(0, Math.min(100, percent)) * BAR_WIDTH) / 100);
  return `[${'#'.repeat(filled)}${'-'.repeat(BAR_WIDTH - filled)}]`;
}

// The device's state after a key press: the level the press delivered (-1:
// the mute key just muted it) with the device's mute state, which a press of
// up or down leaves as it was.
function stateAfterPress(volknob, level) {
  const read = (fn, fallback) => {
    try {
      return fn();
    } catch {
      return fallback;
    }
  };
  if (level === -1) return { volume: read(volknob.getVolume, 0), muted: true };
  return { volume: level, muted: read(volknob.getMute, false) };
}

// How the device's state is shown: a bar redrawn in place on a terminal,
// else a line. Every key press shows. A press's own change also comes back
// as a change from elsewhere, sometimes before the press itself: so a change
// from elsewhere waits a moment, a press in that moment takes its place, and
// it shows only if it differs from what is shown.
const CHANGE_WAIT_MS = 100; // a press and its echo arrive milliseconds apart

function statePrinter(options) {
  const out = process.stdout;
  let drawn = false;
  let last = null;
  let waitingChange = null;
  const write = (state) => {
    if (options.json) return out.write(`${JSON.stringify(state)}\n`);
    if (!out.isTTY) return out.write(state.muted ? 'muted\n' : `${state.volume}\n`);
    const text = state.muted ? `${bar(state.volume)} muted` : `${bar(state.volume)} ${String(state.volume).padStart(3)}%`;
    out.write(`\r\x1b[K${text}`);
    drawn = true;
  };
  const show = (state) => {
    clearTimeout(waitingChange);
    last = state;
    write(state);
  };
  return {
    // A state read now, after a press or at the start: newer than a change
    // still waiting.
    show,
    showChange(state) {
      clearTimeout(waitingChange);
      waitingChange = setTimeout(() => {
        if (!last || last.volume !== state.volume || last.muted !== state.muted) show(state);
      }, CHANGE_WAIT_MS);
    },
    // A line for stderr: after the bar's line, which is then drawn anew below it.
    note(text) {
      if (drawn) out.write('\n');
      drawn = false;
      process.stderr.write(`volknob: ${text}\n`);
    },
    end() {
      clearTimeout(waitingChange);
      if (drawn) out.write('\n');
    },
  };
}

// Follows changes that other programs make to the default output, where
// volknob/devices runs, and tells of a sound server that is missing or went
// away (`disconnected()`); its state shows again once it is back. Null
// where volknob/devices does not run.
function followDefaultOutput(show, disconnected) {
  try {
    const watcher = loadDevices().watch((change) => {
      if (change.type === 'disconnected') return disconnected();
      const { device } = change;
      if (['changed', 'default', 'added'].includes(change.type) && device.kind === 'output' && device.isDefault) {
        show({ volume: device.volume, muted: device.muted });
      }
    });
    return watcher;
  } catch {
    return null;
  }
}

async function listen(volknob, args, options) {
  noExtraArgs('listen', args, 0);
  if (options.step !== null) volknob.setVolumeStep(options.step);

  // The module reports a key it cannot take, and the loss of the X server or
  // the session bus, as process warnings; they become this tool's error line
  // instead of Node's.
  const warnings = probes.moduleWarnings();

  const printer = statePrinter(options);
  const signals = untilSignal(() => volknob.stopVolumeKeyListen());

  const ended = volknob.startVolumeKeyListen((level) => printer.show(stateAfterPress(volknob, level)));
  // The state before any press, on a terminal, when a device is there to read.
  if (process.stdout.isTTY && !options.json) {
    try {
      printer.show({ volume: volknob.getVolume(), muted: volknob.getMute() });
    } catch {}
  }
  // Without a sound server the presses change nothing: listen says why, as
  // get does, and waits for one as watch does; without libpulse none can
  // come, so it ends.
  let noLibrary = null;
  const follower = followDefaultOutput(
    (state) => printer.showChange(state),
    () => {
      if (process.platform === 'linux' && !probes.libraryLoads('libpulse.so.0').ok) {
        noLibrary = probes.noDeviceCause();
        volknob.stopVolumeKeyListen();
        return;
      }
      probes.noDeviceCause().then((cause) => printer.note(`${cause}\nvolknob: waiting for the sound server to come`));
    },
  );
  await ended;
  follower?.close();
  // A warning is emitted on a later tick than the item that carries it.
  await new Promise((resolve) => setImmediate(resolve));
  printer.end();
  signals.off();

  if (signals.stopping) return;
  // A key that could not be taken; any other warning ends a listener that ran.
  const keyWarning = warnings.find((warning) => probes.KEY_WARNINGS.has(warning.code));
  if (keyWarning) {
    fail(probes.keyFailure(keyWarning), EXIT.usage);
  } else if (noLibrary) {
    fail(await noLibrary, EXIT.noDevice);
  } else {
    fail(`the volume key listener ended${warnings.length ? `: ${warnings[0].message}` : ''}`, EXIT.failure);
  }
}

async function main(argv) {
  let parsed;
  try {
    parsed = parse(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    return fail(error.message, EXIT.usage);
  }
  const { command, args, options } = parsed;
  if (options.help) return void process.stdout.write(HELP);
  if (options.version) {
    const version = require('../package.json').version;
    return void console.log(options.json ? JSON.stringify({ version }) : version);
  }
  if (command === null) {
    process.stderr.write(HELP);
    process.exitCode = EXIT.usage;
    return;
  }
  // doctor loads the module itself: a module that does not load is one of its
  // findings; build makes the module that does not load.
  if (command !== 'doctor' && command !== 'build' && !Object.hasOwn(commands, command))
    return fail(`unknown command '${command}' (see volknob --help)`, EXIT.usage);
  if (options.step !== null && command !== 'listen') return fail('--step only goes with listen', EXIT.usage);
  if ((options.device !== null || options.input) && !['get', 'set', 'mute'].includes(command)) {
    return fail(`--${options.input ? 'input' : 'device'} only goes with get, set and mute`, EXIT.usage);
  }
  if (options.device !== null && options.input) return fail('--device and --input name two devices: give one', EXIT.usage);
  if (command === 'doctor') {
    if (args.length > 0) return fail(`doctor: unexpected argument ${args[0]}`, EXIT.usage);
    const ok = await require('./doctor.js')(options.json);
    process.exitCode = ok ? EXIT.ok : EXIT.failure;
    return;
  }
  if (command === 'build') {
    if (args.length > 0) return fail(`build: unexpected argument ${args[0]}`, EXIT.usage);
    process.exitCode = build();
    return;
  }

  let volknob;
  try {
    volknob = loadModule();
  } catch (error) {
    return fail(error.message.replace(/^volknob: /, ''), EXIT.failure);
  }
  try {
    await commands[command](volknob, args, options);
  } catch (error) {
    if (error instanceof UsageError) return fail(error.message, EXIT.usage);
    if (error instanceof NoApp) return fail(error.message, EXIT.noDevice);
    // The modules' errors name their cause by code: the device or the
    // server missing is told with what stands in the way.
    switch (error?.code) {
      case 'VOLKNOB_NO_SERVER':
        return fail(actsOnDefault(command, options) ? await probes.noDeviceCause() : await serverCause(), EXIT.noDevice);
      case 'VOLKNOB_SERVER_TIMEOUT':
        return fail('the sound server did not answer in time (is it stopped or overloaded?)', EXIT.failure);
      case 'VOLKNOB_NO_DEVICE':
        return fail(options.input ? 'no default audio input' : await probes.noDeviceCause(), EXIT.noDevice);
      case 'VOLKNOB_UNKNOWN_DEVICE':
      case 'VOLKNOB_UNKNOWN_APP':
        return fail(error.message.replace(/^No/, 'no'), EXIT.noDevice);
      // The core functions keep their text for it, which names no refusal.
      case 'VOLKNOB_WRITE_REFUSED':
        return fail(
          error.message === 'No default audio endpoint'
            ? 'the default audio device refused the change'
            : error.message.replace(/^The/, 'the'),
          EXIT.failure,
        );
    }
    return fail(error instanceof Error ? error.message : String(error), EXIT.failure);
  }
}

// A reader that went away (| head) ends the output, not with a stack trace.
process.stdout.on('error', (error) => {
  if (error.code !== 'EPIPE') throw error;
  process.exit(process.exitCode ?? EXIT.ok);
});

main(process.argv.slice(2));
