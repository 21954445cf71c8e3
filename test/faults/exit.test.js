'use strict';
// A process that exits while its listener is busy with presses ends
// cleanly: no abort, no crash, and nothing for a sanitizer to report.

const test = require('node:test');
const s = require('./support');

const { backend, keyboard, random } = s;

test.before(async () => {
  await backend.start();
  await keyboard.start();
});
test.after(async () => {
  await keyboard.stop();
  await backend.stop();
});

test('process exit while presses are being handled', { timeout: 120000 }, async () => {
  const delays = Array.from({ length: 8 }, () => random.int(30));
  console.log(`exits ${delays.join(', ')} ms after the first level`);
  for (const exitAfterMs of delays) {
    const result = await s.runFixture('exit-while-pressing.js', {
      env: { EXIT_AFTER_MS: String(exitAfterMs) },
      pressEvery: 5,
      timeoutMs: 30000,
    });
    s.assertCleanExit(result, `exit ${exitAfterMs} ms after the first level`);
  }
});
