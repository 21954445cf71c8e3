'use strict';
// getVolume and setVolume per call against a private PulseAudio server, side
// by side with the pactl process a script would spawn for the same answer.

const { execFileSync } = require('node:child_process');
const { backend, loadModule } = require('../test/harness');
const { summarize, timeEach, format } = require('./stats');

async function main() {
  await backend.start();
  try {
    const volknob = loadModule();
    volknob.getVolume(); // the first call opens this thread's connection
    const get = timeEach(5000, () => volknob.getVolume());
    const set = timeEach(5000, (i) => volknob.setVolume(i % 101));
    // Calls spaced out, as an application makes them: the sound server and
    // this thread wake from idle for each one.
    const spaced = [];
    for (let i = 0; i < 200; i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      spaced.push(timeEach(1, () => volknob.getVolume()).medianMs * 1e6);
    }
    const pactl = timeEach(200, () =>
      execFileSync('pactl', ['get-sink-volume', '@DEFAULT_SINK@'], { env: backend.env, stdio: ['ignore', 'pipe', 'ignore'] }));
    console.log(`volume against ${backend.name}`);
    console.log(format('getVolume()', get));
    console.log(format('setVolume(n)', set));
    console.log(format('getVolume(), 20 ms apart', summarize(spaced)));
    console.log(format('pactl get-sink-volume @DEFAULT_SINK@ (process)', pactl));
    console.log(`getVolume is ${(pactl.medianMs / get.medianMs).toFixed(1)}x faster than the pactl process (median)`);
  } finally {
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
