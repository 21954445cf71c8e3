'use strict';
// Device controls through pactl, shared by the PulseAudio and PipeWire backends.

const { execFileSync } = require('node:child_process');
const { run, waitFor, withoutPreload } = require('../processes');

const NORM = 0x10000;

// The source of both servers, micA, and those that addDevice('input')
// makes, with `loadSource(name)`: the arguments of pactl load-module for
// a source of that name. Every other device is a sink.
function controls(env, loadSource) {
  const modules = new Map();
  const sources = new Set(['micA']);
  const kindOf = (device) => (sources.has(device) ? 'source' : 'sink');
  let added = 0;
  const pactl = (...args) => run('pactl', args, env);
  const volumeOf = async (sink) => {
    const { stdout } = await pactl('get-sink-volume', sink);
    const raw = [...stdout.matchAll(/:\s*(\d+)\s*\//g)].map((m) => Number(m[1]));
    return Math.max(...raw);
  };
  return {
    pactl,
    async level(sink = '@DEFAULT_SINK@') {
      return (await volumeOf(sink)) / NORM;
    },
    // The percent that pactl prints for the loudest channel, as the desktop shows it.
    async percent(sink = '@DEFAULT_SINK@') {
      const { stdout } = await pactl('get-sink-volume', sink);
      return Math.max(...[...stdout.matchAll(/(\d+)%/g)].map((m) => Number(m[1])));
    },
    // PipeWire may apply a volume a moment after pactl returns: wait for it.
    async setPercent(percent, sink = '@DEFAULT_SINK@') {
      await pactl('set-sink-volume', sink, `${percent}%`);
      await waitFor(`${sink} at ${percent} %`, async () => (await this.percent(sink)) === percent);
    },
    // The per-channel volumes, to see that a write keeps the balance.
    async channels(sink = '@DEFAULT_SINK@') {
      const { stdout } = await pactl('get-sink-volume', sink);
      return [...stdout.matchAll(/:\s*(\d+)\s*\//g)].map((m) => Number(m[1]) / NORM);
    },
    async setLevel(scalar, sink = '@DEFAULT_SINK@') {
      await pactl('set-sink-volume', sink, String(Math.round(scalar * NORM)));
    },
    async setChannels(scalars, sink = '@DEFAULT_SINK@') {
      await pactl('set-sink-volume', sink, ...scalars.map((s) => String(Math.round(s * NORM))));
    },
    async muted(sink = '@DEFAULT_SINK@') {
      const { stdout } = await pactl('get-sink-mute', sink);
      return /yes/.test(stdout);
    },
    async setMute(muted, sink = '@DEFAULT_SINK@') {
      await pactl('set-sink-mute', sink, muted ? '1' : '0');
    },
    // PipeWire applies a new default a moment after pactl returns.
    async setDefault(sink) {
      await pactl('set-default-sink', sink);
      await waitFor(`default sink ${sink}`, async () => (await pactl('get-default-sink')).stdout.trim() === sink);
    },

    // Any sink or source by name, as the devices suite changes them from outside.
    async setDeviceVolume(device, percent) {
      await pactl(`set-${kindOf(device)}-volume`, device, `${percent}%`);
    },
    async setDeviceMute(device, muted) {
      await pactl(`set-${kindOf(device)}-mute`, device, muted ? '1' : '0');
    },
    // The percent pactl prints for the loudest channel.
    async devicePercent(device) {
      const { stdout } = await pactl(`get-${kindOf(device)}-volume`, device);
      return Math.max(...[...stdout.matchAll(/(\d+)%/g)].map((m) => Number(m[1])));
    },
    async deviceMuted(device) {
      return /yes/.test((await pactl(`get-${kindOf(device)}-mute`, device)).stdout);
    },
    // The name of the server's default sink, or source for 'input'.
    async defaultId(kind = 'output') {
      return (await pactl(`get-default-${kind === 'input' ? 'source' : 'sink'}`)).stdout.trim();
    },
    // A new null sink, or source for 'input'; gives its name.
    async addDevice(kind = 'output') {
      const input = kind === 'input';
      const name = `${input ? 'source' : 'sink'}Added${++added}`;
      const args = input ? loadSource(name) : ['module-null-sink', `sink_name=${name}`];
      modules.set(name, (await pactl('load-module', ...args)).stdout.trim());
      if (input) sources.add(name);
      return name;
    },
    async removeDevice(name) {
      await pactl('unload-module', modules.get(name));
      modules.delete(name);
      sources.delete(name);
    },
    // The JavaScript thread is held while pactl sets each whole percent from
    // `from` to `to` in turn.
    burst(device, from, to) {
      execFileSync('sh', ['-c', `for p in $(seq ${from} ${to}); do pactl set-${kindOf(device)}-volume ${device} $p% || exit 1; done`], {
        env: withoutPreload(env),
      });
    },
  };
}

// The input device's human name: not ASCII, as many are.
const micDescription = 'Mikrofon-\u00dc';

module.exports = { controls, micDescription };
