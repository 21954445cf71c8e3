'use strict';
// A private Wine prefix in a folder of its own, and Windows programs run in
// it with their output in files: node.exe cannot write to a Unix pipe under
// Wine. Shared by the Windows suite (test/win/run.js), the node.exe hosts
// (test/hosts/wine.js) and the runs against Wine's own Core Audio
// (test/win/wine-audio.test.js). Wine is the host's, or that of a Wine 10
// session (test/win/wine10.js).

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

// Wine's own notice about the missing 32-bit loader is noise here, and so is
// Debian 13's fontconfig, which cannot read its configuration in the root.
const NOISE = /wine32 is missing|multiarch needs|dpkg --add-arch|apt-get install wine32|^Fontconfig error/;

// `session`: a Wine 10 session to run Wine in; `pulseServer`: a PULSE_SERVER
// for Wine's own Core Audio (winepulse), which otherwise is off.
function privateWine(prefix, { session = null, pulseServer = null } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    WINEPREFIX: path.join(work, 'prefix'),
    WINEDEBUG: '-all',
    // Without a sound server Wine's own Core Audio has no device, and its
    // drivers print nothing.
    WINEDLLOVERRIDES: `${pulseServer ? '' : 'winepulse.drv,'}winealsa.drv,wineoss.drv=d;mscoree,mshtml=`,
    DISPLAY: '',
  };
  delete env.PULSE_SERVER;
  // Wine 10's wineboot aborts ("free(): invalid pointer") whenever TMPDIR is
  // set, to any folder; Windows programs take theirs from the prefix.
  if (session) delete env.TMPDIR;
  if (pulseServer) env.PULSE_SERVER = pulseServer;

  // One of Wine's own programs (wine, wineboot, wineserver).
  const spawnTool = (command, args, options) =>
    session ? session.run(command, args, options) : spawnSync(command, args, { cwd: root, ...options });

  let outputs = 0;
  // Output files for one program, and what it wrote to them so far.
  function outputFiles() {
    const base = path.join(work, `out-${++outputs}`);
    const files = { stdout: `${base}.stdout`, stderr: `${base}.stderr` };
    return {
      files,
      open: () => [fs.openSync(files.stdout, 'w'), fs.openSync(files.stderr, 'w')],
      read: () => ({
        stdout: fs.readFileSync(files.stdout, 'utf8'),
        stderr: fs
          .readFileSync(files.stderr, 'utf8')
          .split('\n')
          .filter((line) => !NOISE.test(line))
          .join('\n'),
      }),
    };
  }

  // Runs a Windows program; its output comes back from the files.
  function wine(program, args, extraEnv = {}, { timeout } = {}) {
    const output = outputFiles();
    const [stdout, stderr] = output.open();
    let result;
    try {
      result = spawnTool('wine', [program, ...args], { env: { ...env, ...extraEnv }, stdio: ['ignore', stdout, stderr], timeout });
    } finally {
      fs.closeSync(stdout);
      fs.closeSync(stderr);
    }
    const { stdout: written, stderr: errors } = output.read();
    return {
      status: result.error ? 1 : result.status,
      stdout: written,
      stderr: errors + (result.error ? String(result.error) : ''),
    };
  }

  // Starts a Windows program and goes on; gives { child, exited, read() },
  // where exited resolves with its exit status and read() gives what it
  // wrote so far.
  function start(program, args, extraEnv = {}) {
    const output = outputFiles();
    const [stdout, stderr] = output.open();
    const options = { env: { ...env, ...extraEnv }, stdio: ['ignore', stdout, stderr] };
    let child;
    try {
      child = session ? session.spawn('wine', [program, ...args], options) : spawn('wine', [program, ...args], { cwd: root, ...options });
    } finally {
      fs.closeSync(stdout);
      fs.closeSync(stderr);
    }
    const exited = new Promise((resolve) => {
      child.once('error', () => resolve(null));
      child.once('exit', (code, signal) => resolve(signal ?? code));
    });
    return { child, exited, read: output.read };
  }

  // A new prefix, on the Windows version node.exe asks for. wineboot goes
  // without a timeout: under one its exit status came back null once.
  function boot() {
    for (const [command, args] of [
      ['wineboot', ['-i']],
      ['wine', ['winecfg', '-v', 'win10']],
    ]) {
      const result = spawnTool(command, args, { env, stdio: ['ignore', 'ignore', 'ignore'] });
      if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} exited with ${result.error?.message ?? result.status}`);
    }
  }

  // Ends the prefix's wineserver and what runs in it.
  function end() {
    spawnTool('wineserver', ['-k'], { env, stdio: 'ignore' });
    spawnTool('wineserver', ['-w'], { env, stdio: 'ignore', timeout: 20000 });
  }

  return { work, env, wine, start, boot, end };
}

// Z: maps the Unix root in every Wine prefix.
const winPath = (unixPath) => `Z:${path.resolve(unixPath).replace(/\//g, '\\')}`;

module.exports = { privateWine, winPath };
