'use strict';
// A server of the fake platform (VOLKNOB_BACKEND=fake), in memory: the
// playback and capture devices, the applications' streams on the outputs,
// and the system-wide volume keys. The test run
// starts one as the audio server and another as the input server, each on a
// Unix-domain socket of VOLKNOB_FAKE_DIR, so that the fake modules in every
// process and Worker, and the suite's controllers, share one set of devices
// and one keyboard; killing a server is that server dying.
//
//   node server.js SOCKET   prints "ready" once it accepts; ends with its stdin
//
// Protocol: one request line, one reply line, in order. Levels are the bits
// of a 32-bit float in 8 hex digits, so a device keeps the float exactly.
// The default output is the device of the first five requests.
//   open                    ok | none (no default output)
//   get-level               HEX | fail (no default output)
//   set-level HEX           ok | fail
//   get-mute                the flag as last written | fail
//   set-mute N              ok | fail
//   present 0|1             ok: the default output goes away or comes back
//   list                    DEVICE... (space-separated; empty when none)
//   read SELECTOR           DEVICE | unknown
//   set-device-level SELECTOR HEX, set-device-mute SELECTOR N   ok | unknown
//   set-default ID          ok | unknown: ID (URI-encoded) becomes the default of its kind
//   add-device [input|output [ID]]
//                           ID of a new output, or input, named ID where given
//                           (URI-encoded) | taken (a device has that id)
//   remove-device SELECTOR  ok | unknown
//   subscribe               subscribed DEVICE...; from then on the server also
//                           sends "event changed|added|removed|default DEVICE"
//                           for each change, whoever makes it
//   register ID VK          ok | held (by another connection)
//   release                 ok: every key of this connection is free again
//   holder VK               held | free
//   press VK / keyup VK     NANOSECONDS (CLOCK_MONOTONIC) once the holder of VK,
//                           if any, has been sent "hotkey ID" / "keyup ID"
//   start-stream SELECTOR PID CORKED(0|1) NAME EXECUTABLE ICON
//                           KEY of a new stream at level 1.0 | unknown (no such output)
//   stop-stream KEY         ok | unknown
//   set-stream-level KEY HEX, set-stream-mute KEY N, set-stream-corked KEY N
//                           ok | unknown
//   streams                 STREAM... (space-separated; empty when none)
//   subscribe-streams       subscribed STREAM...; from then on the server also
//                           sends "stream added|changed STREAM" and
//                           "stream removed KEY" for each change, whoever makes it
// A SELECTOR is a device id, or @output / @input for the default of a kind.
// A DEVICE is ID,KIND,DEFAULT(0|1),HEX,MUTED(0|1),NAME with the id and the
// name URI-encoded. A STREAM is KEY,SINK,PID,HEX,MUTED(0|1),CORKED(0|1),
// NAME,EXECUTABLE,ICON with the sink and the texts URI-encoded; NAME is the
// application's identity, and a text of "-" is none. A stream whose output
// goes moves to the default output, or ends when there is none, as a sound
// server's does. A closed connection gives back its keys, as a client of an
// X server does.

const fs = require('node:fs');
const net = require('node:net');
const readline = require('node:readline');

const socketPath = process.argv[2];
const half = '3f000000'; // level 0.5
const newDevice = (id, name, kind) => ({ id, name, kind, level: half, mute: '0' });
// Outputs first, then inputs, as the device directory lists them.
const devices = [
  newDevice('sinkA', 'Null Output', 'output'),
  newDevice('sinkB', 'Null Output', 'output'),
  newDevice('micA', 'Mikrofon-\u00dc', 'input'),
];
const defaults = { output: 'sinkA', input: 'micA' };
let absentOutput = null; // the default output while "present 0" holds it away
let added = 0;
const subscribers = new Set();
const streams = []; // in the order they started
let streamsStarted = 0;
const streamSubscribers = new Set();
const holders = new Map(); // VK -> { socket, id }

const record = (device) =>
  [
    encodeURIComponent(device.id),
    device.kind,
    defaults[device.kind] === device.id ? 1 : 0,
    device.level,
    device.mute === '0' ? 0 : 1,
    encodeURIComponent(device.name),
  ].join(',');
const byId = (id) => devices.find((device) => device.id === id);
function select(selector = '') {
  if (selector.startsWith('@')) return byId(defaults[selector.slice(1)]);
  try {
    return byId(decodeURIComponent(selector));
  } catch {
    return undefined; // a broken escape names no device
  }
}

function tell(type, device) {
  for (const socket of subscribers) if (!socket.destroyed) socket.write(`event ${type} ${record(device)}\n`);
}

const text = (value) => (value === '-' ? '' : decodeURIComponent(value));
const streamRecord = (stream) =>
  [
    stream.key,
    encodeURIComponent(stream.sink),
    stream.pid,
    stream.level,
    stream.mute,
    stream.corked,
    ...[stream.name, stream.executable, stream.icon].map(encodeURIComponent),
  ].join(',');
const streamByKey = (key) => streams.find((stream) => stream.key === key);

function tellStream(type, stream) {
  const line = type === 'removed' ? `stream removed ${stream.key}\n` : `stream ${type} ${streamRecord(stream)}\n`;
  for (const socket of streamSubscribers) if (!socket.destroyed) socket.write(line);
}

function startStream([sink, pid, corked, ...texts]) {
  const device = select(sink);
  if (device?.kind !== 'output' || texts.length !== 3) return 'unknown';
  let name, executable, icon;
  try {
    [name, executable, icon] = texts.map(text);
  } catch {
    return 'unknown'; // a broken escape
  }
  const stream = {
    key: `s${++streamsStarted}`,
    sink: device.id,
    pid: Number(pid) || 0,
    level: '3f800000',
    mute: '0',
    corked: corked === '1' ? '1' : '0',
    name,
    executable,
    icon,
  };
  streams.push(stream);
  tellStream('added', stream);
  return stream.key;
}

function stopStream(stream) {
  streams.splice(streams.indexOf(stream), 1);
  tellStream('removed', stream);
}

// Sets a field of a stream; subscribers hear of it only if it changed.
function updateStream(stream, field, value) {
  if (!stream) return 'unknown';
  if (stream[field] !== value) {
    stream[field] = value;
    tellStream('changed', stream);
  }
  return 'ok';
}

// The streams of an output that goes.
function moveStreams(device) {
  const to = select('@output');
  for (const stream of streams.filter((each) => each.sink === device.id)) {
    if (to) updateStream(stream, 'sink', to.id);
    else stopStream(stream);
  }
}

function insert(device) {
  const firstInput = devices.findIndex((each) => each.kind === 'input');
  if (device.kind === 'input' || firstInput < 0) devices.push(device);
  else devices.splice(firstInput, 0, device);
  tell('added', device);
}

function remove(device) {
  devices.splice(devices.indexOf(device), 1);
  if (defaults[device.kind] === device.id) defaults[device.kind] = null;
  tell('removed', device);
  if (device.kind === 'output') moveStreams(device);
}

// The device that was the default is told first, as changed.
function makeDefault(device) {
  if (defaults[device.kind] === device.id) return;
  const former = byId(defaults[device.kind]);
  defaults[device.kind] = device.id;
  if (former) tell('changed', former);
  tell('default', device);
}

// Sets a field of a device; subscribers hear of it only if it changed.
function update(device, field, value) {
  if (!device) return 'unknown';
  if (device[field] !== value) {
    device[field] = value;
    tell('changed', device);
  }
  return 'ok';
}

function handle(socket, words) {
  const [command, ...args] = words;
  const output = select('@output');
  const present = (reply) => (output ? reply() : 'fail');
  switch (command) {
    case 'open':
      return output ? 'ok' : 'none';
    case 'get-level':
      return present(() => output.level);
    case 'set-level':
      return present(() => update(output, 'level', args[0]));
    case 'get-mute':
      return present(() => output.mute);
    case 'set-mute':
      return present(() => update(output, 'mute', args[0]));
    case 'present':
      if (args[0] !== '1' && output) {
        absentOutput = output;
        remove(output);
      } else if (args[0] === '1' && absentOutput) {
        devices.unshift(absentOutput);
        tell('added', absentOutput);
        makeDefault(absentOutput);
        absentOutput = null;
      }
      return 'ok';
    case 'list':
      return devices.map(record).join(' ');
    case 'read': {
      const device = select(args[0]);
      return device ? record(device) : 'unknown';
    }
    case 'set-device-level':
      return update(select(args[0]), 'level', args[1]);
    case 'set-device-mute':
      return update(select(args[0]), 'mute', args[1]);
    case 'set-default': {
      const device = args[0]?.startsWith('@') ? undefined : select(args[0]);
      if (!device) return 'unknown';
      makeDefault(device);
      return 'ok';
    }
    case 'add-device': {
      const input = args[0] === 'input';
      ++added;
      const id = args[1] === undefined ? `${input ? 'sourceAdded' : 'sinkAdded'}${added}` : text(args[1]);
      if (byId(id)) return 'taken';
      const device = newDevice(id, input ? 'Null Input' : 'Null Output', input ? 'input' : 'output');
      insert(device);
      return encodeURIComponent(device.id);
    }
    case 'remove-device': {
      const device = select(args[0]);
      if (!device) return 'unknown';
      remove(device);
      return 'ok';
    }
    case 'subscribe':
      subscribers.add(socket);
      return ['subscribed', ...devices.map(record)].join(' ');
    case 'register': {
      const [id, vk] = args;
      if (holders.has(vk)) return 'held';
      holders.set(vk, { socket, id });
      return 'ok';
    }
    case 'release':
      release(socket);
      return 'ok';
    case 'holder':
      return holders.has(args[0]) ? 'held' : 'free';
    case 'press':
    case 'keyup': {
      const holder = holders.get(args[0]);
      if (holder) holder.socket.write(`${command === 'press' ? 'hotkey' : 'keyup'} ${holder.id}\n`);
      return String(process.hrtime.bigint());
    }
    case 'start-stream':
      return startStream(args);
    case 'stop-stream': {
      const stream = streamByKey(args[0]);
      if (!stream) return 'unknown';
      stopStream(stream);
      return 'ok';
    }
    case 'set-stream-level':
      return /^[0-9a-f]{8}$/.test(args[1] ?? '') ? updateStream(streamByKey(args[0]), 'level', args[1]) : 'unknown';
    case 'set-stream-mute':
      return updateStream(streamByKey(args[0]), 'mute', args[1] === '0' ? '0' : '1');
    case 'set-stream-corked':
      return updateStream(streamByKey(args[0]), 'corked', args[1] === '0' ? '0' : '1');
    case 'streams':
      return streams.map(streamRecord).join(' ');
    case 'subscribe-streams':
      streamSubscribers.add(socket);
      return ['subscribed', ...streams.map(streamRecord)].join(' ');
    default:
      return `unknown request: ${words.join(' ')}`;
  }
}

function release(socket) {
  for (const [vk, holder] of holders) if (holder.socket === socket) holders.delete(vk);
}

fs.rmSync(socketPath, { force: true });
const server = net.createServer((socket) => {
  // A client that died mid-request is no concern of the others.
  socket.on('error', () => {});
  socket.on('close', () => {
    release(socket);
    subscribers.delete(socket);
    streamSubscribers.delete(socket);
  });
  readline
    .createInterface({ input: socket })
    .on('error', () => {}) // the socket's own reset, passed on
    .on('line', (line) => {
      if (!socket.destroyed) socket.write(`${handle(socket, line.trim().split(/\s+/))}\n`);
    });
});
server.listen(socketPath, () => process.stdout.write('ready\n'));
process.stdin.on('data', () => {});
process.stdin.on('end', () => {
  server.close();
  fs.rmSync(socketPath, { force: true });
  process.exit(0);
});
