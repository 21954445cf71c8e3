'use strict';
// The client side of a key tool (build/xkeys on X11, inject_keys.exe on
// Windows): one long-running `serve` process presses each key named on a
// line of its stdin and answers with the press's time, and each `hold`
// process takes a key as another program would until its stdin closes.

const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { withoutPreload } = require('./processes');

// `program()` names the tool; `track(child)` registers a child with the
// keyboard that owns it, which ends it at the latest with the process;
// `env()` is the tools' environment, this process's by default.
function keyTool(name, program, track, env = () => withoutPreload()) {
  let injector = null;

  // A child that outlives its two seconds of grace is killed.
  async function end(child) {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
    await child.exited;
    clearTimeout(timer);
  }

  function startInjector() {
    const child = track(spawn(program(), ['serve'], { env: env(), stdio: ['pipe', 'pipe', 'inherit'] }));
    const waiting = [];
    child.stdin.on('error', () => {}); // a dead injector rejects through its exit
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const next = waiting.shift();
      if (!next) return;
      if (/^\d+$/.test(line)) next.resolve(BigInt(line));
      else next.reject(new Error(`${name} serve: ${line}`));
    });
    child.once('exit', (code, signal) => {
      if (injector === child) injector = null;
      for (const next of waiting.splice(0)) next.reject(new Error(`${name} serve ended (${signal || code})`));
    });
    child.waiting = waiting;
    injector = child;
    return child;
  }

  return {
    // Presses and releases each key ('up', 'down', 'mute') and resolves with
    // the time, in nanoseconds, at which the tool sent each.
    press(...keys) {
      const child = injector || startInjector();
      const stamps = keys.map((key) => new Promise((resolve, reject) => child.waiting.push({ key, resolve, reject })));
      child.stdin.write(keys.map((key) => `${key}\n`).join(''));
      return Promise.all(stamps);
    },

    // Takes the key as another program would; resolves with { release } once
    // it holds it, and rejects when someone else holds the key already.
    hold(key) {
      const child = track(spawn(program(), ['hold', key], { env: env(), stdio: ['pipe', 'pipe', 'inherit'] }));
      child.stdin.on('error', () => {});
      const release = () => end(child);
      return new Promise((resolve, reject) => {
        readline.createInterface({ input: child.stdout }).once('line', (line) => {
          if (line === 'ready') resolve({ release });
          else release().then(() => reject(new Error(`${name} hold ${key}: ${line}`)));
        });
        child.once('exit', (code, signal) => {
          const why = code === 2 ? 'the key is held by another program' : `ended (${signal || code})`;
          reject(new Error(`${name} hold ${key}: ${why}`));
        });
      });
    },

    // Ends the injector, if one runs.
    async endInjector() {
      const child = injector;
      injector = null;
      if (child) await end(child);
    },
  };
}

module.exports = { keyTool };
