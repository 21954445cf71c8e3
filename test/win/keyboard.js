'use strict';
// The volume keys under Windows (or Wine), for the listener suite: the same
// shape as the X11 keyboard of the Linux runs. Keys are pressed through
// SendInput from a long-running inject_keys.exe and held by an
// inject_keys.exe that registers the key as a hot key of its own, as another
// program would. There is no input server to take away or kill.

const { keyTool } = require('../harness/key-tool');

const injectorPath = process.env.VOLKNOB_INJECT_KEYS;
const children = new Set();

process.on('exit', () => {
  for (const child of children) child.kill();
});

function track(child) {
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('exit', () => children.delete(child));
  child.once('error', () => {});
  child.stdin.on('error', () => {});
  return child;
}

function program() {
  if (!injectorPath) throw new Error('keyboard: VOLKNOB_INJECT_KEYS is not set (run through test/win/run.js)');
  return injectorPath;
}

const tool = keyTool('inject_keys', program, track);

module.exports = {
  caps: { display: false, serverDeath: false },
  // Windows stamps a message with the system tick (about 15.6 ms): presses
  // more than two ticks apart have stamps far enough apart to count even
  // when the listener takes them together.
  spacingMs: 40,
  async start() {},
  async stop() {
    await tool.endInjector();
    await Promise.all(
      [...children].map((child) => {
        child.stdin.end();
        return child.exited;
      }),
    );
  },
  press: tool.press,
  hold: tool.hold,
  async kill() {
    throw new Error('keyboard: Windows has no input server to kill');
  },
};
