#!/usr/bin/env node
'use strict';
// npm's install step. Keeps the module that the package entry would load when
// it loads here (a shipped prebuild, or an earlier local build); otherwise, or
// with --build-from-source, builds it from source. It never fails the user's
// install: where nothing can be built it says why, and require('volknob')
// throws the same advice.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const platform = require('./platform.js');

// npm sets npm_config_build_from_source for `npm install --build-from-source`.
const fromSource =
  process.argv.includes('--build-from-source') || ['true', 'volknob'].includes(process.env.npm_config_build_from_source);

function say(message) {
  console.error(`volknob: ${message}`);
}

// Loads the package entry in a child process: the exact path a user's
// require() takes, and a crash there cannot take this step with it.
function entryLoads() {
  const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(platform.root)})`], { encoding: 'utf8' });
  return { ok: probe.status === 0, why: (probe.stderr.match(/^Error: volknob: .*$/m) ?? [probe.stderr.trim()])[0] };
}

function main() {
  const notSupported = platform.unsupported();
  if (notSupported) return say(`${notSupported}; require('volknob') will throw`);
  if (!fromSource) {
    if (entryLoads().ok) return;
    const prebuild = platform.prebuildPath();
    const shipped = fs.existsSync(path.join(platform.root, prebuild));
    say(`${shipped ? 'the prebuilt module does not load here' : `there is no prebuilt module for ${platform.target()}`} (${prebuild}); building from source`);
  }
  const build = spawnSync(process.execPath, [require.resolve('./build.js')], { cwd: platform.root, stdio: 'inherit' });
  if (build.status === 0 && entryLoads().ok) return;
  say(`no module could be built. To fix it, ${platform.fix()}.`);
}

main();
