'use strict';
// Device controls through pactl, shared by the PulseAudio and PipeWire backends.

const { run, waitFor } = require('../processes');

const NORM = 0x10000;

function controls(env) {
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
  };
}

// The input device's human name: not ASCII, as many are.
const micDescription = 'Mikrofon-\u00dc';

module.exports = { controls, micDescription };
