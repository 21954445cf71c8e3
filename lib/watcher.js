'use strict';
// The watchers of the package's APIs: a native watch as an EventEmitter in
// the manner of fs.watch, with close(), ref() and unref().

const { EventEmitter } = require('node:events');

// A watcher class called `name` over `startNative(callback)`, the native
// watch; `toEvent(type, subject)` makes each 'change' event.
function defineWatcher(name, startNative, toEvent) {
  const { [name]: Watcher } = {
    [name]: class extends EventEmitter {
      #handle;

      constructor() {
        super();
        this.#handle = startNative((type, subject) => this.emit('change', toEvent(type, subject)));
      }

      // Stops watching; no 'change' follows, even one already on its way.
      close() {
        if (this.#handle === null) return this;
        this.#handle.close();
        this.#handle = null;
        process.nextTick(() => this.emit('close'));
        return this;
      }

      // Whether the watcher keeps the event loop alive; it does until unref().
      ref() {
        this.#handle?.ref();
        return this;
      }

      unref() {
        this.#handle?.unref();
        return this;
      }
    },
  };
  return Watcher;
}

// watch([listener]) over the watcher class.
function watchWith(Watcher) {
  return function watch(listener) {
    if (listener !== undefined && typeof listener !== 'function') {
      throw Object.assign(new TypeError('Invalid arguments'), { code: 'VOLKNOB_BAD_ARGUMENT' });
    }
    const watcher = new Watcher();
    if (listener) watcher.on('change', listener);
    return watcher;
  };
}

module.exports = { defineWatcher, watchWith };
