'use strict';
// Device controls through pactl, shared by the PulseAudio and PipeWire
// backends, and the applications that the apps suite starts.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { delay, makeRuntimeDir, run, tiedToThisProcess, waitFor, withoutPreload } = require('../processes');

const NORM = 0x10000;
const root = path.resolve(__dirname, '..', '..', '..');
// A pulse-protocol application whose stream can be paused from outside (test/pulse/app_stream.c).
const appStreamPath = process.env.VOLKNOB_APP_STREAM || path.join(root, 'build', 'app-stream');

// Every application process started and not ended yet: they end with this
// process too.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// An hour of 16-bit stereo silence for pw-cat, which plays files only:
// sparse, so it takes no room.
let silence = null;
function silentWav() {
  if (silence) return silence;
  const rate = 48000;
  const bytes = rate * 4 * 3600;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + bytes, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(2, 22); // channels
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(bytes, 40);
  silence = path.join(makeRuntimeDir('silence'), 'silence.wav');
  const fd = fs.openSync(silence, 'w');
  fs.writeSync(fd, header);
  fs.ftruncateSync(fd, 44 + bytes);
  fs.closeSync(fd);
  return silence;
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

// A busy server turns a new client away, as the module meets it and rides
// out: with its listen backlog full the connect is refused, and with every
// client slot taken (64) the connection is closed before any answer. The
// tools that drive a test's changes try again, as the module does, within a
// bound; a server that is gone fails the same way, only later.
const turnedAway = /Connection refused|Connection terminated/;
async function turnedAwayAgain(attempt, boundMs = 20000) {
  const deadline = Date.now() + boundMs;
  for (;;) {
    try {
      return await attempt();
    } catch (error) {
      if (!turnedAway.test(error.message) || Date.now() > deadline) throw error;
      await delay(20);
    }
  }
}

// The source of both servers, micA, and those that addDevice('input')
// makes, with `loadSource(name)`: the arguments of pactl load-module for
// a source of that name. Every other device is a sink.
function controls(env, loadSource) {
  const modules = new Map();
  const sources = new Set(['micA']);
  const kindOf = (device) => (sources.has(device) ? 'source' : 'sink');
  let added = 0;
  const pactl = (...args) => turnedAwayAgain(() => run('pactl', args, env));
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
    // PipeWire may apply a write a moment after pactl returns: these wait for it.
    async setLevel(scalar, sink = '@DEFAULT_SINK@') {
      const raw = Math.round(scalar * NORM);
      await pactl('set-sink-volume', sink, String(raw));
      await waitFor(`${sink} at ${raw}`, async () => (await this.channels(sink)).every((each) => Math.round(each * NORM) === raw));
    },
    async setChannels(scalars, sink = '@DEFAULT_SINK@') {
      const raws = scalars.map((s) => Math.round(s * NORM));
      await pactl('set-sink-volume', sink, ...raws.map(String));
      await waitFor(`${sink} at ${raws.join(' ')}`, async () =>
        (await this.channels(sink)).every((each, i) => Math.round(each * NORM) === raws[i]),
      );
    },
    async muted(sink = '@DEFAULT_SINK@') {
      const { stdout } = await pactl('get-sink-mute', sink);
      return /yes/.test(stdout);
    },
    async setMute(muted, sink = '@DEFAULT_SINK@') {
      await pactl('set-sink-mute', sink, muted ? '1' : '0');
      await waitFor(`${sink} ${muted ? 'muted' : 'unmuted'}`, async () => (await this.muted(sink)) === muted);
    },
    // PipeWire applies a new default a moment after pactl returns, and
    // refuses one ("Not supported") until WirePlumber has its metadata up,
    // which a loaded machine holds back past the server's start.
    async setDefault(sink) {
      await waitFor(`default sink ${sink}`, async () => {
        try {
          await pactl('set-default-sink', sink);
        } catch (error) {
          if (/Not supported/.test(error.message)) return false;
          throw error;
        }
        return (await pactl('get-default-sink')).stdout.trim() === sink;
      });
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
    // A new null sink, or source for 'input', named as asked where given;
    // gives its name as the server made it (PulseAudio writes "@" as "_").
    async addDevice(kind = 'output', asked) {
      const input = kind === 'input';
      ++added;
      const wanted = asked ?? `${input ? 'source' : 'sink'}Added${added}`;
      const args = input ? loadSource(wanted) : ['module-null-sink', `sink_name=${wanted}`];
      const module = (await pactl('load-module', ...args)).stdout.trim();
      let name = wanted;
      if (asked !== undefined) {
        await waitFor(`the device of module ${module}`, async () => {
          const listed = JSON.parse((await pactl('-f', 'json', 'list', input ? 'sources' : 'sinks')).stdout);
          name = listed.find((device) => String(device.owner_module) === module)?.name;
          return name !== undefined;
        });
      }
      modules.set(name, module);
      if (input) sources.add(name);
      return name;
    },
    async removeDevice(name) {
      await pactl('unload-module', modules.get(name));
      modules.delete(name);
      sources.delete(name);
    },
    ...applications(pactl),

    // The JavaScript thread is held while pactl sets each whole percent from
    // `from` to `to` in turn.
    burst(device, from, to) {
      execFileSync('sh', ['-c', `for p in $(seq ${from} ${to}); do pactl set-${kindOf(device)}-volume ${device} $p% || exit 1; done`], {
        env: withoutPreload(env),
      });
    },
  };
}

// The test controls of the apps suite: startApp and stopApps.
function applications(pactl) {
  const handles = new Set();
  let started = 0;
  const sinkInputs = async () => JSON.parse((await pactl('-f', 'json', 'list', 'sink-inputs')).stdout);
  const percentsOf = (input) => Object.values(input.volume).map((channel) => Number.parseInt(channel.value_percent, 10));

  // `noName`, `noBinary`, `media` and `role` make the client as some real
  // ones come (test/pulse/app_stream.c).
  async function startApp({ name, sink, corked = false, native = false, balance, noName = false, noBinary = false, media, role }) {
    const tag = `${process.pid}-${++started}`;
    let command = appStreamPath;
    // The channels at the start; PipeWire would otherwise give a stream the
    // volume and mute of the application's last one.
    const start = balance ?? [100, 100];
    const options = [
      ...(noName ? ['--no-name'] : []),
      ...(noBinary ? ['--no-binary'] : []),
      ...(media === undefined ? [] : ['--media', media]),
      ...(role ? ['--role', role] : []),
    ];
    let args = [...options, name, sink, corked ? 'corked' : 'playing', '1', ...start.map(String)];
    if (native) {
      command = 'pw-cat';
      args = ['--playback', '--target', sink, '-P', `{ application.name = "${name}" volknob.tag = "${tag}" }`, silentWav()];
    }
    // One start of the application: its process, and its replies line by line.
    const launch = () => {
      const [program, programArgs] = tiedToThisProcess(command, args);
      const child = spawn(program, programArgs, { env: withoutPreload(), stdio: ['pipe', 'pipe', 'ignore'] });
      running.add(child);
      const gone = exited(child).then(() => running.delete(child));
      const lines = readline.createInterface({ input: child.stdout });
      const replies = [];
      let replied = null;
      lines.on('line', (line) => {
        replies.push(line);
        replied?.();
      });
      const nextReply = async () => {
        while (replies.length === 0) {
          const arrived = new Promise((resolve) => {
            replied = resolve;
          });
          const ended = await Promise.race([arrived.then(() => false), gone.then(() => true)]);
          if (ended && replies.length === 0) throw new Error(`${command} ${name} ended`);
        }
        return replies.shift();
      };
      return { child, gone, nextReply };
    };
    // app-stream prints its sink input's index once its stream is up; pw-cat's
    // is found by its tag. A restarted server gives the indices out again,
    // so the process is checked too. An app-stream that a busy server turned
    // away ends before its stream is up, and starts again within a bound.
    let app = launch();
    let index = null;
    for (const deadline = Date.now() + 20000; !native; ) {
      try {
        index = Number(await app.nextReply());
        break;
      } catch (error) {
        if (Date.now() > deadline) throw error;
        await delay(20);
        app = launch();
      }
    }
    const { child, gone, nextReply } = app;
    const ours = (input) =>
      native
        ? input.properties['volknob.tag'] === tag
        : input.index === index && input.properties['application.process.id'] === String(child.pid);
    const find = async () => (await sinkInputs()).find(ours);
    // PipeWire lists a new stream for a moment before it links it to its sink.
    const sinks = JSON.parse((await pactl('-f', 'json', 'list', 'sinks')).stdout);
    const sinkIndex = sinks.find((each) => each.name === sink)?.index;
    await waitFor(`the stream of ${name} on ${sink}`, async () => {
      const input = await find();
      if (input) index = input.index;
      return input?.sink === sinkIndex;
    });
    const current = async () => {
      const input = await find();
      if (!input) throw new Error(`the stream of ${name} is gone`);
      return input;
    };
    const handle = {
      pid: child.pid,
      executable: native ? 'pw-cat' : 'app-stream',
      index,
      async stop() {
        handles.delete(handle);
        child.kill('SIGKILL');
        await gone;
        // A server gone meanwhile took the stream along.
        await waitFor(`the stream of ${name} gone`, async () => !(await find().catch(() => null)));
      },
      async volumes() {
        return percentsOf(await current());
      },
      async muted() {
        return (await current()).mute;
      },
      // PipeWire may apply a change a moment after pactl returns: wait for it.
      async setVolume(percent) {
        await pactl('set-sink-input-volume', String(index), `${percent}%`);
        await waitFor(`${name} at ${percent} %`, async () => Math.max(...(await handle.volumes())) === percent);
      },
      async setMute(muted) {
        await pactl('set-sink-input-mute', String(index), muted ? '1' : '0');
        await waitFor(`${name} ${muted ? 'muted' : 'unmuted'}`, async () => (await handle.muted()) === muted);
      },
      async setCorked(corked) {
        if (native) throw new Error('pw-cat cannot be paused from outside');
        child.stdin.write(corked ? 'cork\n' : 'uncork\n');
        const reply = await nextReply();
        if (reply !== 'ok') throw new Error(`${name}: ${corked ? 'cork' : 'uncork'}: ${reply}`);
        await waitFor(`${name} ${corked ? 'paused' : 'playing'}`, async () => (await current()).corked === corked);
      },
      // The client sets its application.name, as an application that names
      // itself once it has started does; the server has taken it on return.
      async rename(newName) {
        if (native) throw new Error('pw-cat cannot be renamed from outside');
        child.stdin.write(`rename ${newName}\n`);
        const reply = await nextReply();
        if (reply !== 'ok') throw new Error(`${name}: rename: ${reply}`);
      },
      // Moves the stream to `to`, as a user's mixer does. On a loaded machine
      // PipeWire may leave a move undone (its session manager links the
      // stream again as it settles): the request goes again until it holds.
      async moveTo(to) {
        const listed = JSON.parse((await pactl('-f', 'json', 'list', 'sinks')).stdout);
        const toIndex = listed.find((each) => each.name === to)?.index;
        let askedAt = 0;
        await waitFor(
          `${name} on ${to}`,
          async () => {
            if ((await current()).sink === toIndex) return true;
            if (Date.now() - askedAt >= 1000) {
              await pactl('move-sink-input', String(index), to);
              askedAt = Date.now();
            }
            return false;
          },
          20000,
        );
      },
      // The client of the stream as pactl lists it.
      async client() {
        const clients = JSON.parse((await pactl('-f', 'json', 'list', 'clients')).stdout);
        const { client } = await current();
        return clients.find((each) => String(each.index) === String(client));
      },
    };
    handles.add(handle);
    // pw-cat's streams take the volume and mute of the application's last
    // one: set as asked once they show.
    if ((await handle.volumes()).join() !== start.join()) {
      await pactl('set-sink-input-volume', String(index), ...start.map((percent) => `${percent}%`));
      await waitFor(`${name} at ${start.join('/')} %`, async () => (await handle.volumes()).join() === start.join());
    }
    if (await handle.muted()) await handle.setMute(false);
    return handle;
  }

  return {
    startApp,
    async stopApps() {
      for (const handle of [...handles]) await handle.stop();
    },
  };
}

// The input device's human name: not ASCII, as many are.
const micDescription = 'Mikrofon-\u00dc';

module.exports = { controls, micDescription };
