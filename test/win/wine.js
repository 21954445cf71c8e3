'use strict';
// A private Wine prefix in a folder of its own, and Windows programs run in
// it with their output in files: node.exe cannot write to a Unix pipe under
// Wine. Shared by the Windows suite (test/win/run.js) and the node.exe hosts
// (test/hosts/wine.js).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

// Wine's own notice about the missing 32-bit loader is noise here.
const NOISE = /wine32 is missing|multiarch needs|dpkg --add-arch|apt-get install wine32/;

function privateWine(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    WINEPREFIX: path.join(work, 'prefix'),
    WINEDEBUG: '-all',
    // No sound server: Wine's own Core Audio then has no device, and its
    // drivers print nothing.
    WINEDLLOVERRIDES: 'winealsa.drv,winepulse.drv,wineoss.drv=d;mscoree,mshtml=',
    DISPLAY: '',
  };
  delete env.PULSE_SERVER;

  let outputs = 0;
  // Runs a Windows program; its output comes back from the files.
  function wine(program, args, extraEnv = {}, { timeout } = {}) {
    const base = path.join(work, `out-${++outputs}`);
    const stdout = fs.openSync(`${base}.stdout`, 'w');
    const stderr = fs.openSync(`${base}.stderr`, 'w');
    let result;
    try {
      result = spawnSync('wine', [program, ...args], {
        cwd: root, env: { ...env, ...extraEnv }, stdio: ['ignore', stdout, stderr], timeout,
      });
    } finally {
      fs.closeSync(stdout);
      fs.closeSync(stderr);
    }
    const errors = fs.readFileSync(`${base}.stderr`, 'utf8').split('\n').filter((line) => !NOISE.test(line)).join('\n');
    return {
      status: result.error ? 1 : result.status,
      stdout: fs.readFileSync(`${base}.stdout`, 'utf8'),
      stderr: errors + (result.error ? String(result.error) : ''),
    };
  }

  return { work, env, wine };
}

module.exports = { privateWine };
