'use strict';
// The functions of one of the package's APIs from its native module file at
// `file`: the file that the package entry loads, so every API shares the one
// library and its state. The core exports' version() installs them on an
// object that asks for them by its "volknob:api" property (removed then). A
// second initialisation of the file would not do: Bun and Deno hand out the
// first one's exports again.
function loadApi(file, name) {
  const exports = {};
  Object.defineProperty(exports, 'volknob:api', { value: name, configurable: true });
  require(file).version(exports);
  return exports;
}

module.exports = { loadApi };
