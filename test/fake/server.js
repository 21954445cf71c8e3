'use strict';
// A server of the fake platform (VOLKNOB_BACKEND=fake), in memory: the
// playback device and the system-wide volume keys. The test run starts one
// as the audio server and another as the input server, each on a
// Unix-domain socket of VOLKNOB_FAKE_DIR, so that the fake module in every
// process and Worker, and the suite's controllers, share one device and one
// keyboard; killing the input server is the input server dying.
//
//   node server.js SOCKET   prints "ready" once it accepts; ends with its stdin
//
// Protocol: one request line, one reply line, in order. Levels are the bits
// of a 32-bit float in 8 hex digits, so the device keeps the float exactly.
//   open                    ok | none (no device)
//   get-level               HEX | fail (no device)
//   set-level HEX           ok | fail
//   get-mute                the flag as last written | fail
//   set-mute N              ok | fail
//   present 0|1             ok: the device goes away or comes back
//   register ID VK          ok | held (by another connection)
//   release                 ok: every key of this connection is free again
//   press VK / keyup VK     NANOSECONDS (CLOCK_MONOTONIC) once the holder of VK,
//                           if any, has been sent "hotkey ID" / "keyup ID"
// A closed connection gives back its keys, as a client of an X server does.

const fs = require('node:fs');
const net = require('node:net');
const readline = require('node:readline');

const socketPath = process.argv[2];
const device = { present: true, level: '3f000000', mute: '0' }; // level 0.5
const holders = new Map(); // VK -> { socket, id }

function handle(socket, words) {
  const [command, ...args] = words;
  const present = (reply) => (device.present ? reply() : 'fail');
  switch (command) {
    case 'open':
      return device.present ? 'ok' : 'none';
    case 'get-level':
      return present(() => device.level);
    case 'set-level':
      return present(() => ((device.level = args[0]), 'ok'));
    case 'get-mute':
      return present(() => device.mute);
    case 'set-mute':
      return present(() => ((device.mute = args[0]), 'ok'));
    case 'present':
      device.present = args[0] === '1';
      return 'ok';
    case 'register': {
      const [id, vk] = args;
      if (holders.has(vk)) return 'held';
      holders.set(vk, { socket, id });
      return 'ok';
    }
    case 'release':
      release(socket);
      return 'ok';
    case 'press':
    case 'keyup': {
      const holder = holders.get(args[0]);
      if (holder) holder.socket.write(`${command === 'press' ? 'hotkey' : 'keyup'} ${holder.id}\n`);
      return String(process.hrtime.bigint());
    }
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
  socket.on('close', () => release(socket));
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
