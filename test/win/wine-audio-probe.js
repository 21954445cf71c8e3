'use strict';
// Runs in node.exe for test/win/wine-audio.test.js, against Wine's own Core
// Audio: does the steps named on its command line in turn and prints one
// JSON line for each result. The Linux side reads the lines from the output
// file while the probe runs, and answers a `wait-NAME` step by creating the
// file NAME in VOLKNOB_PROBE_DIR once it has made its change.

const fs = require('node:fs');
const path = require('node:path');

const volknob = require(process.env.VOLKNOB_MODULE);
const { createDevices, loadNative } = require('../../lib/devices');
const devices = createDevices(loadNative(process.env.VOLKNOB_MODULE));
const keyboard = require('./keyboard');

const print = (result) => console.log(JSON.stringify(result));
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const outcome = (call) => {
  try {
    return { value: call() };
  } catch (error) {
    return { error: `${error.name}: ${error.message}` };
  }
};

// Polls until `check()` holds; a guard against hangs, not a timing assertion.
async function eventually(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(20);
  }
}

const events = [];
let watcher = null;

const steps = {
  list: () => print({ list: devices.list() }),
  master: () => print({ getVolume: outcome(volknob.getVolume), getMute: outcome(volknob.getMute) }),
  setMute: () => print({ setMute: outcome(() => volknob.setMute(true)), getMute: outcome(volknob.getMute) }),
  setVolume: () => print({ setVolume: outcome(() => volknob.setVolume(40)), getVolume: outcome(volknob.getVolume) }),
  watch: () => {
    watcher = devices.watch((event) => {
      events.push(event);
      print({ event });
    });
  },
  // Waits for the first `count` events since the watcher started.
  events: async (count) => {
    await eventually(`${count} device events`, () => events.length >= Number(count));
    print({ events: events.slice(0, Number(count)) });
  },
  wait: async (name) => {
    print({ waiting: name });
    await eventually(`the file ${name}`, () => fs.existsSync(path.join(process.env.VOLKNOB_PROBE_DIR, name)));
  },
  // The mute key through a running listener, pressed until a level shows
  // that the keys are held, then twice more: the levels it hands on. Wine's
  // SetMute succeeds, so these hold whatever its writes of levels do.
  keys: async () => {
    const levels = [];
    const ended = volknob.startVolumeKeyListen((level) => levels.push(level));
    try {
      for (let deadline = Date.now() + 30000; levels.length === 0; ) {
        if (Date.now() > deadline) throw new Error('timed out waiting for the keys to be registered');
        await keyboard.press('mute');
        await delay(50);
      }
      // Presses still on their way land before the count starts.
      for (let seen = -1; seen !== levels.length; await delay(100)) seen = levels.length;
      const before = levels.length;
      await keyboard.press('mute');
      await eventually('the first mute press', () => levels.length >= before + 1);
      await delay(15);
      await keyboard.press('mute');
      await eventually('the second mute press', () => levels.length >= before + 2);
      print({ registration: levels.slice(0, before), presses: levels.slice(before) });
    } finally {
      volknob.stopVolumeKeyListen();
      await keyboard.stop();
    }
    print({ ended: await ended });
  },
};

async function main() {
  for (const step of process.argv.slice(2)) {
    const [name, argument] = step.split('-');
    if (!steps[name]) throw new Error(`no step ${name}`);
    await steps[name](argument);
  }
  watcher?.close();
}

main().then(
  () => process.exit(0),
  (error) => {
    print({ failed: String(error?.stack ?? error) });
    process.exit(1);
  },
);
