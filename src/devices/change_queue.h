// The changes a watcher has seen and JavaScript has not yet taken. A slider
// dragged at 100 changes a second must not flood the application, and its
// final state must not be lost: a device's new state replaces its pending
// one, unless something else about that device came in between, so order
// holds and only states nobody saw are dropped. Free of Node-API types.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "endpoint/device_watcher.h"

namespace volknob {

class ChangeQueue {
 public:
  // Watcher thread. True when the queue was empty, so the reader must be
  // woken; otherwise a wake-up is already on its way.
  bool Push(const DeviceChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasEmpty = pending_.empty();
    if (change.kind == DeviceChange::Kind::Changed) {
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (!SameDevice(*it, change)) continue;
        if (it->kind == DeviceChange::Kind::Changed) {
          it->device = change.device;
          return wasEmpty;
        }
        break;
      }
    }
    pending_.push_back(change);
    return wasEmpty;
  }

  // JavaScript thread. Every pending change, in order.
  std::vector<DeviceChange> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  static bool SameDevice(const DeviceChange& a, const DeviceChange& b) {
    return a.device.kind == b.device.kind && a.device.id == b.device.id;
  }

  std::mutex mutex_;
  std::vector<DeviceChange> pending_;
};

}  // namespace volknob
