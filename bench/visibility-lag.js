'use strict';
// When a write that one connection acknowledged shows on another connection
// of the same process: bench/visibility_lag.c against the backend's server.
// The trials per case come from the first argument (500 unless given).

const { execFile } = require('node:child_process');
const { backend } = require('../test/harness');
const { floorProgram } = require('./stats');

async function main() {
  const program = floorProgram('visibility_lag');
  const trials = process.argv[2] || '500';
  await backend.start();
  try {
    const output = await new Promise((resolve, reject) => {
      // A hang guard only: the program takes about a minute per 500 trials.
      execFile(program, [trials], { env: backend.env, timeout: 600000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`${error.message}\n${stderr}`));
        else resolve(stdout);
      });
    });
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
