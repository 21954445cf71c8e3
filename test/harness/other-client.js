'use strict';
// Another program on the same sound server and X server: `xkeys
// change-then-press`, which makes a change, waits for the server's
// acknowledgement and presses a volume key microseconds later. `observed`:
// the change counts as made once a second connection reads it instead. One
// process serves every line; it dies with this process.

const { spawn } = require('node:child_process');
const readline = require('node:readline');
const p = require('./processes');

function otherClient(xkeysPath, { observed = false } = {}) {
  const [command, args] = p.tiedToThisProcess(xkeysPath, ['change-then-press', ...(observed ? ['--observed'] : [])]);
  const child = spawn(command, args, { env: p.withoutPreload(), stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const waiting = [];
  let ended = null;
  child.stdin.on('error', () => {}); // a dead tool rejects through its exit
  child.once('error', () => {}); // a failed spawn ends as an exit too
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const next = waiting.shift();
    if (!next) return;
    if (line.startsWith('ok')) next.resolve(line.split(' ').slice(1));
    else next.reject(new Error(`xkeys change-then-press: ${next.steps}: ${line}`));
  });
  child.once('exit', (code, signal) => {
    ended = `xkeys change-then-press ended (${signal || code})`;
    for (const next of waiting.splice(0)) next.reject(new Error(ended));
  });

  return {
    // Runs the steps of one line in order; resolves with one word per step.
    // A tool that does not answer in 15 s is killed, failing what waits.
    run(...steps) {
      if (ended) return Promise.reject(new Error(ended));
      const line = steps.join('; ');
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
        const settle = (done) => (value) => {
          clearTimeout(timer);
          done(value);
        };
        waiting.push({ steps: line, resolve: settle(resolve), reject: settle(reject) });
        child.stdin.write(`${line}\n`);
      });
    },
    // A sink's state as the server holds it: { name, volume, muted }, the
    // volume in pactl's percent.
    async read(sink) {
      const [word] = await this.run(`read ${sink}`);
      const [name, raw, muted] = word.split(':');
      return { name, volume: Math.round((Number(raw) * 100) / 0x10000), muted: muted === '1' };
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
      await exited;
      clearTimeout(timer);
    },
  };
}

module.exports = { otherClient };
