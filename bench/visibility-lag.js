'use strict';
// When a write that one connection acknowledged shows on another connection
// of the same process: bench/visibility_lag.c against the backend's server.
// The trials per case come from the first argument (500 unless given).

const { backend } = require('../test/harness');
const { runFloor } = require('./stats');

async function main() {
  const trials = process.argv[2] || '500';
  await backend.start();
  try {
    const output = await runFloor('visibility_lag', [trials], backend.env);
    console.log(`visibility of an acknowledged write against ${backend.name}`);
    process.stdout.write(output);
  } finally {
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
