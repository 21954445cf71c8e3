#!/usr/bin/env node
'use strict';
// volknob: the default playback device's volume and mute, and the volume
// keys, from the command line. A thin layer over the module: argument checks,
// output (plain or --json) and exit codes, and the causes behind a failure.

const { parseArgs } = require('node:util');
const probes = require('./probes.js');

const EXIT = { ok: 0, failure: 1, usage: 2, noDevice: 3 };

const HELP = `Usage: volknob <command> [options]

Commands:
  get                     print the volume in percent, and "(muted)" when muted
  set <0-100>             set the volume, in whole percent
  mute [on|off|toggle]    mute, un-mute or toggle; with no argument print on or off
  listen [--step <0-10>]  take over the volume keys until Ctrl+C, showing each level
                          (--step: percent per up/down press, 1 when not given)
  doctor                  check the libraries, the sound server, the default
                          device, the X display and the volume keys, with the
                          fix for each problem

Options:
  --json                  machine-readable output: one JSON object per line
                          ({"volume":40,"muted":false}; listen: {"level":51},
                          where -1 means the mute key just muted the device)
  -h, --help              print this help
  --version               print the version

Exit codes: 0 done, 1 failed (doctor: a problem found), 2 bad usage or volume
keys unavailable, 3 no default audio device.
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
};

function parse(argv) {
  const { tokens } = parseArgs({ args: argv, options: OPTIONS, strict: false, allowPositionals: true, tokens: true });
  const options = { json: false, help: false, version: false, step: null };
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

function isNoDevice(error) {
  return error instanceof Error && error.message === 'No default audio endpoint';
}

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
    printState(volknob, options);
  },

  set(volknob, args, options) {
    noExtraArgs('set', args, 1);
    const percent = wholeNumber(args[0], 100);
    if (percent === null) throw new UsageError('set needs a whole percent from 0 to 100');
    volknob.setVolume(percent);
    printState(volknob, options);
  },

  mute(volknob, args, options) {
    noExtraArgs('mute', args, 1);
    const action = args[0];
    if (action === 'on') volknob.setMute(true);
    else if (action === 'off') volknob.setMute(false);
    else if (action === 'toggle') volknob.setMute(!volknob.getMute());
    else if (action !== undefined) throw new UsageError('mute takes on, off or toggle');
    printState(volknob, options, { plainMute: true });
  },

  listen,
};

const BAR_WIDTH = 20;

function bar(percent) {
  const filled = Math.round((Math.max(0, Math.min(100, percent)) * BAR_WIDTH) / 100);
  return `[${'#'.repeat(filled)}${'-'.repeat(BAR_WIDTH - filled)}]`;
}

// How one level is shown: a bar redrawn in place on a terminal, else a line.
function levelPrinter(volknob, options) {
  const out = process.stdout;
  if (options.json) return { show: (level) => out.write(`${JSON.stringify({ level })}\n`), end() {} };
  if (!out.isTTY) return { show: (level) => out.write(level === -1 ? 'muted\n' : `${level}\n`), end() {} };
  let drawn = false;
  const draw = (text) => {
    out.write(`\r\x1b[K${text}`);
    drawn = true;
  };
  const show = (level) => {
    if (level !== -1) return draw(`${bar(level)} ${String(level).padStart(3)}%`);
    // The mute key gives no level; the bar keeps the device's own.
    let percent = 0;
    try {
      percent = volknob.getVolume();
    } catch {}
    return draw(`${bar(percent)} muted`);
  };
  return {
    show,
    // The state before any press, when a device is there to read.
    start() {
      try {
        show(volknob.getMute() ? -1 : volknob.getVolume());
      } catch {}
    },
    end() {
      if (drawn) out.write('\n');
    },
  };
}

const KEY_WARNING = /^RegisterHotKey VK_VOLUME_(UP|DOWN|MUTE) failed$/;

async function listen(volknob, args, options) {
  noExtraArgs('listen', args, 0);
  if (options.step !== null) volknob.setVolumeStep(options.step);

  // The module reports a key it cannot take, and the loss of the X server, as
  // process warnings; they become this tool's error line instead of Node's.
  const warnings = probes.moduleWarnings();

  const printer = levelPrinter(volknob, options);
  let stopping = false;
  const stop = () => {
    if (stopping) process.exit(130); // a second Ctrl+C: do not wait any longer
    stopping = true;
    volknob.stopVolumeKeyListen();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);

  const ended = volknob.startVolumeKeyListen((level) => printer.show(level));
  if (printer.start) printer.start();
  await ended;
  // A warning is emitted on a later tick than the item that carries it.
  await new Promise((resolve) => setImmediate(resolve));
  printer.end();
  process.off('SIGINT', stop);
  process.off('SIGTERM', stop);

  if (stopping) return;
  const keyWarning = warnings.find((message) => KEY_WARNING.test(message));
  if (keyWarning) {
    fail(`${await probes.keysCause()} (${keyWarning})`, EXIT.usage);
  } else {
    fail(`the volume key listener ended${warnings.length ? `: ${warnings[0]}` : ''}`, EXIT.failure);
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
    return void (process.exitCode = EXIT.usage);
  }
  // doctor loads the module itself: a module that does not load is one of its findings.
  if (command !== 'doctor' && !Object.hasOwn(commands, command)) return fail(`unknown command '${command}' (see volknob --help)`, EXIT.usage);
  if (options.step !== null && command !== 'listen') return fail('--step only goes with listen', EXIT.usage);
  if (command === 'doctor') {
    if (args.length > 0) return fail(`doctor: unexpected argument ${args[0]}`, EXIT.usage);
    const ok = await require('./doctor.js')(options.json);
    return void (process.exitCode = ok ? EXIT.ok : EXIT.failure);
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
    if (isNoDevice(error)) return fail(await probes.noDeviceCause(), EXIT.noDevice);
    return fail(error instanceof Error ? error.message : String(error), EXIT.failure);
  }
}

// A reader that went away (| head) ends the output, not with a stack trace.
process.stdout.on('error', (error) => {
  if (error.code !== 'EPIPE') throw error;
  process.exit(process.exitCode ?? EXIT.ok);
});

main(process.argv.slice(2));
