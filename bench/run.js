'use strict';
// Runs every benchmark in its own process, one after another.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

let failed = false;
for (const file of fs.readdirSync(__dirname).filter((f) => f !== 'run.js' && f !== 'stats.js' && f.endsWith('.js'))) {
  const result = spawnSync(process.execPath, [path.join(__dirname, file)], { stdio: 'inherit' });
  failed ||= result.status !== 0;
}
process.exit(failed ? 1 : 0);
