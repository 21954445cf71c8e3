'use strict';
// A private PipeWire with WirePlumber and its pulse server, and two null sinks.
// PipeWire needs a session bus, so a private one runs beside it.

const fs = require('node:fs');
const path = require('node:path');
const p = require('../processes');
const { controls, micDescription } = require('./pactl');

const runtimeDir = p.makeRuntimeDir('pipewire');
const busPath = path.join(runtimeDir, 'bus');
const socketPath = path.join(runtimeDir, 'pulse', 'native');
// HOME is private too, so WirePlumber restores no volume saved by an earlier run.
const env = {
  ...process.env,
  XDG_RUNTIME_DIR: runtimeDir,
  HOME: runtimeDir,
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${busPath}`,
  PULSE_SERVER: `unix:${socketPath}`,
};
Object.assign(process.env, { XDG_RUNTIME_DIR: runtimeDir, HOME: runtimeDir, PULSE_SERVER: env.PULSE_SERVER });

// PipeWire's pulse server has no null source; a virtual source node stands in.
const virtualSource = (name) => ['module-null-sink', 'media.class=Audio/Source/Virtual', `sink_name=${name}`];
const device = controls(env, virtualSource);
const daemons = {};

// The changes a PipeWire user makes from outside go through WirePlumber's own
// tool, wpctl, which names a device by its node id.
const wpctl = (...args) => p.run('wpctl', args, env);
async function nodeIdOf(name) {
  for (const [list, heading] of [
    ['sinks', 'Sink'],
    ['sources', 'Source'],
  ]) {
    const { stdout } = await device.pactl('list', list);
    const block = stdout.split(new RegExp(`\\n(?=${heading} #)`)).find((text) => text.includes(`Name: ${name}\n`));
    const id = block && /object\.id = "(\d+)"/.exec(block);
    if (id) return id[1];
  }
  throw new Error(`no PipeWire node named ${name}`);
}
const wireplumber = {
  async setDeviceVolume(name, percent) {
    await wpctl('set-volume', await nodeIdOf(name), `${percent}%`);
    await p.waitFor(`${name} at ${percent} %`, async () => (await device.devicePercent(name)) === percent);
  },
  async setDeviceMute(name, muted) {
    await wpctl('set-mute', await nodeIdOf(name), muted ? '1' : '0');
    await p.waitFor(`${name} ${muted ? 'muted' : 'unmuted'}`, async () => (await device.deviceMuted(name)) === muted);
  },
  async setDefault(sink) {
    await wpctl('set-default', await nodeIdOf(sink));
    await p.waitFor(`default sink ${sink}`, async () => (await device.pactl('get-default-sink')).stdout.trim() === sink);
  },
};

// What PipeWire itself knows of its objects, to compare with.
async function pwDump() {
  return JSON.parse((await p.run('pw-dump', [], env)).stdout);
}

// pw-loopback from micA to `sink`: a native client whose stream the pulse
// server reports with no client. Its nodes are named after its pid, as
// pw-loopback names them by default.
const loopbacks = new Set();
async function startLoopback(sink) {
  const child = p.startDaemon('pw-loopback', ['--capture', 'micA', '--playback', sink], env, runtimeDir);
  loopbacks.add(child);
  const group = `pw-loopback-${child.pid}`;
  const streamOf = async () => {
    const inputs = JSON.parse((await device.pactl('-f', 'json', 'list', 'sink-inputs')).stdout);
    return inputs.find((input) => input.properties['node.group'] === group);
  };
  const sinks = JSON.parse((await device.pactl('-f', 'json', 'list', 'sinks')).stdout);
  const sinkIndex = sinks.find((each) => each.name === sink)?.index;
  await p.waitFor(`pw-loopback's stream on ${sink}`, async () => (await streamOf())?.sink === sinkIndex);
  return {
    pid: child.pid,
    group,
    input: streamOf,
    async stop() {
      loopbacks.delete(child);
      await p.stopDaemon(child);
      await p.waitFor(`pw-loopback's stream on ${sink} gone`, async () => !(await streamOf()));
    },
  };
}

async function startPulseServer() {
  daemons.pulse = p.startDaemon('pipewire-pulse', [], env, runtimeDir);
  await p.waitFor('pipewire-pulse', () => p.socketAccepts(socketPath));
  for (const sink of ['sinkA', 'sinkB']) {
    await device.pactl('load-module', 'module-null-sink', `sink_name=${sink}`);
  }
  await device.pactl('load-module', ...virtualSource('micA'), `sink_properties=device.description=${micDescription}`);
  await p.waitFor('the null sinks and source', async () => {
    const sinks = (await device.pactl('list', 'short', 'sinks')).stdout;
    const sources = (await device.pactl('list', 'short', 'sources')).stdout;
    return /sinkA/.test(sinks) && /sinkB/.test(sinks) && /micA/.test(sources);
  });
  await device.setDefault('sinkA');
  await device.pactl('set-default-source', 'micA');
}

async function stopPulseServer(signal = 'SIGTERM') {
  await p.stopDaemon(daemons.pulse, signal);
  daemons.pulse = null;
}

module.exports = {
  name: 'pipewire',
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
  ...wireplumber,
  pwDump,
  startLoopback,
  async stopApps() {
    await device.stopApps();
    for (const child of [...loopbacks]) {
      loopbacks.delete(child);
      await p.stopDaemon(child);
    }
  },
  async start() {
    daemons.bus = p.startDaemon('dbus-daemon', ['--session', '--nofork', `--address=unix:path=${busPath}`], env, runtimeDir);
    await p.waitFor('the session bus', () => p.socketAccepts(busPath));
    daemons.pipewire = p.startDaemon('pipewire', [], env, runtimeDir);
    await p.waitFor('pipewire', () => p.socketAccepts(path.join(runtimeDir, 'pipewire-0')));
    // WirePlumber gives a new stream the volume and mute of the application's
    // last one; off, so each test's streams start as it asks.
    const config = path.join(runtimeDir, '.config', 'wireplumber', 'main.lua.d');
    fs.mkdirSync(config, { recursive: true });
    fs.writeFileSync(path.join(config, '41-volknob-tests.lua'), 'stream_defaults.properties["restore-props"] = false\n');
    daemons.wireplumber = p.startDaemon('wireplumber', [], env, runtimeDir);
    await startPulseServer();
    await device.setLevel(0.5);
    await device.setMute(false);
  },
  async stop() {
    await stopPulseServer();
    for (const name of ['wireplumber', 'pipewire', 'bus']) await p.stopDaemon(daemons[name]);
    p.removeRuntimeDir(runtimeDir);
  },
  deviceGone: () => stopPulseServer(),
  deviceBack: startPulseServer,
  // The pulse server dies at once, as a crashed one would; deviceBack starts it again.
  kill: () => stopPulseServer('SIGKILL'),
  hang: () => daemons.pulse.kill('SIGSTOP'),
  resume: () => daemons.pulse.kill('SIGCONT'),
};
