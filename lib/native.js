'use strict';
// The functions of one of the package's APIs from its native module file at
// `file`: the file that the package entry loads, so every API shares the one
// library and its state. The core exports keep, under this symbol and out of
// Object.keys, JSON and for...in, a function that makes an API's table by
// its name. The way in is through the core exports because Bun and Deno
// initialise a library once per thread and hand out the first exports again.
const apiTable = Symbol.for('volknob.api');

function loadApi(file, name) {
  return require(file)[apiTable](name);
}

module.exports = { loadApi };
