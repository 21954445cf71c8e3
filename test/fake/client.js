'use strict';
// The test side of the fake platform's servers (server.js): starting and
// stopping one, and a connection that sends requests and resolves with
// their replies.

const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');

const serverPath = path.join(__dirname, 'server.js');
const servers = new Set();

// A server outlives no test process: it ends with its stdin, and this hook
// kills what is left when the process exits abruptly.
process.on('exit', () => {
  for (const child of servers) child.kill('SIGKILL');
});

// Resolves with the child once its socket accepts.
function startServer(socketPath) {
  const child = spawn(process.execPath, [serverPath, socketPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  servers.add(child);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('exit', () => servers.delete(child));
  child.stdin.on('error', () => {});
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      if (line === 'ready') resolve(child);
      else reject(new Error(`fake server ${socketPath}: ${line}`));
    });
    child.once('exit', (code, signal) => reject(new Error(`fake server ${socketPath} ended (${signal || code})`)));
  });
}

async function stopServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
  await child.exited;
  clearTimeout(timer);
}

// The server dies at once, as a crashed one would.
async function killServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGKILL');
  await child.exited;
}

// Resolves with { request(line) -> Promise<reply>, close() } once connected.
function connect(socketPath) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath);
    const waiting = [];
    socket.once('error', reject);
    socket.once('connect', () => {
      socket.off('error', reject);
      socket.on('error', () => {}); // a closed connection rejects through 'close'
      resolve({
        request(line) {
          return new Promise((done, fail) => {
            if (socket.destroyed) return fail(new Error(`fake server ${socketPath}: connection closed`));
            waiting.push({ done, fail });
            socket.write(`${line}\n`);
          });
        },
        close() {
          socket.end();
        },
      });
    });
    readline
      .createInterface({ input: socket })
      .on('error', () => {}) // the socket's own reset, passed on; 'close' fails what waits
      .on('line', (line) => waiting.shift()?.done(line));
    socket.once('close', () => {
      for (const next of waiting.splice(0)) next.fail(new Error(`fake server ${socketPath}: connection closed`));
    });
  });
}

// A 32-bit float as the protocol carries it, and back.
function hexFromFloat(scalar) {
  const bytes = Buffer.alloc(4);
  bytes.writeFloatBE(scalar);
  return bytes.toString('hex');
}

function floatFromHex(text) {
  return Buffer.from(text, 'hex').readFloatBE(0);
}

module.exports = { startServer, stopServer, killServer, connect, hexFromFloat, floatFromHex };
