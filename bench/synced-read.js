'use strict';
// Whether a request that the server acknowledges only after syncing the
// connection's view makes another connection's acknowledged write show, and
// its cost: bench/synced_read.c against the backend's server. The trials per
// case come from the first argument (500 unless given).

const { backend } = require('../test/harness');
const { runFloor } = require('./stats');

async function main() {
  const trials = process.argv[2] || '500';
  await backend.start();
  try {
    const output = await runFloor('synced_read', [trials], backend.env);
    console.log(`reads after another connection's write against ${backend.name}`);
    process.stdout.write(output);
  } finally {
    await backend.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
