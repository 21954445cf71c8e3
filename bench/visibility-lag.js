'use strict';
// When a write that one connection acknowledged shows on another connection
// of the same process (bench/visibility_lag.c), and whether a request that
// the server acknowledges only after syncing the reader's view makes it show
// at once, at what cost (bench/synced_read.c), against the backend's server.
// Usage: visibility-lag.js [trials per case, 500] [visibility_lag|synced_read, both].

const { backend } = require('../test/harness');
const { runFloor } = require('./stats');

const titles = {
  visibility_lag: 'visibility of an acknowledged write',
  synced_read: "reads after another connection's acknowledged write",
};

async function main() {
  const trials = process.argv[2] || '500';
  const programs = process.argv[3] ? [process.argv[3]] : Object.keys(titles);
  for (const program of programs) if (!titles[program]) throw new Error(`no such measurement: ${program}`);
  await backend.start();
  try {
    for (const program of programs) {
      const output = await runFloor(program, [trials], backend.env);
      console.log(`${titles[program]} against ${backend.name}`);
      process.stdout.write(output);
    }
  } finally {
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
