'use strict';
// A private PulseAudio server with two null sinks, in its own runtime folder.

const path = require('node:path');
const p = require('../processes');
const { controls, micDescription } = require('./pactl');

const runtimeDir = p.makeRuntimeDir('pulse');
const socketPath = path.join(runtimeDir, 'pulse', 'native');
// The module and pactl find the server through these; HOME keeps the cookie private.
const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir, HOME: runtimeDir, PULSE_SERVER: `unix:${socketPath}` };
Object.assign(process.env, { XDG_RUNTIME_DIR: runtimeDir, HOME: runtimeDir, PULSE_SERVER: env.PULSE_SERVER });

let server = null;
const device = controls(env, (name) => ['module-null-source', `source_name=${name}`]);

async function startServer() {
  server = p.startDaemon(
    'pulseaudio',
    [
      '-n',
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--use-pid-file=no',
      '--load=module-native-protocol-unix',
      '--load=module-null-sink sink_name=sinkA',
      '--load=module-null-sink sink_name=sinkB',
      `--load=module-null-source source_name=micA description=${micDescription}`,
    ],
    env,
    runtimeDir,
  );
  await p.waitFor('pulseaudio', () => p.socketAccepts(socketPath));
  await device.setDefault('sinkA');
  await device.pactl('set-default-source', 'micA');
}

async function stopServer(signal = 'SIGTERM') {
  await p.stopDaemon(server, signal);
  server = null;
}

module.exports = {
  name: 'pulse',
  caps: {
    exactFloat: false,
    boost: true,
    defaultSwitch: true,
    multiChannel: true,
    serverRestart: true,
    serverHang: true,
    elfSymbols: true,
    keys: 'x11',
    devices: true,
    apps: true,
    appChannels: true,
    appCork: true,
    appClients: true,
    appMove: true,
    deviceNames: true,
  },
  env,
  sinks: ['sinkA', 'sinkB'],
  sources: ['micA'],
  ...device,
  async start() {
    await startServer();
    await device.setLevel(0.5);
    await device.setMute(false);
  },
  async stop() {
    await stopServer();
    p.removeRuntimeDir(runtimeDir);
  },
  deviceGone: () => stopServer(),
  deviceBack: startServer,
  // The server dies at once, as a crashed one would; deviceBack starts it again.
  kill: () => stopServer('SIGKILL'),
  hang: () => server.kill('SIGSTOP'),
  resume: () => server.kill('SIGCONT'),
};
