'use strict';
// Sends requests to a fake server in turn, each once the last is answered,
// and ends once all are: the synchronous client that a test runs with
// execFileSync to hold the JavaScript thread while the changes happen.
//
//   node send.js SOCKET REQUEST...   exits 1 at the first reply that is not ok

const net = require('node:net');
const readline = require('node:readline');

const [socketPath, ...requests] = process.argv.slice(2);
const socket = net.connect(socketPath);
socket.once('error', (error) => {
  process.stderr.write(`fake server ${socketPath}: ${error.message}\n`);
  process.exit(1);
});
let next = 0;
const sendNext = () => (next < requests.length ? socket.write(`${requests[next++]}\n`) : socket.end());
socket.once('connect', sendNext);
readline.createInterface({ input: socket }).on('line', (reply) => {
  if (reply !== 'ok') {
    process.stderr.write(`fake server ${socketPath}: ${requests[next - 1]}: ${reply}\n`);
    process.exit(1);
  }
  sendNext();
});
