'use strict';
// The harness's servers live no longer than the test process that started
// them, even when it dies by an abort.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

const installed = (command) => (process.env.PATH || '').split(':').some((dir) => fs.existsSync(path.join(dir, command)));

// Gone, or a zombie that nobody reaps (PID 1 of a container may not).
function gone(pid) {
  try {
    return /^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

const cases = [
  ['PulseAudio and Xvfb', ['pulse', 'x11'], ['pulseaudio', 'Xvfb']],
  ['PipeWire, its session bus, WirePlumber and pipewire-pulse', ['pipewire'], ['pipewire', 'wireplumber', 'pipewire-pulse', 'dbus-daemon']],
];

for (const [what, servers, commands] of cases) {
  const missing = commands.filter((command) => !installed(command));
  test(`${what} die with a test process that aborts`, { skip: missing.length > 0 && `${missing.join(', ')} not installed` }, async (t) => {
    const result = await s.runFixture('start-servers-then-abort.js', { args: servers, timeoutMs: 30000 });
    assert.equal(result.signal, 'SIGABRT', result.stderr);
    const { pids, runtimeDirs } = JSON.parse(result.stdout);
    t.after(() => {
      for (const dir of runtimeDirs) fs.rmSync(dir, { recursive: true, force: true });
    });
    assert.ok(pids.length >= commands.length, `started ${result.stdout}`);
    await s
      .eventually('every server to die', () => pids.every(gone), 10000)
      .catch((error) => {
        const left = pids.filter((pid) => !gone(pid));
        const names = left.map((pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]);
        for (const pid of left) process.kill(pid, 'SIGKILL');
        throw new Error(`${error.message}: still running ${names.join(', ')}`);
      });
  });
}
