// The changes a watcher has seen and JavaScript has not yet taken. A slider
// dragged at 100 changes a second must not flood the application, and its
// final state must not be lost: a subject's new state replaces its pending
// one, unless something else about that subject came in between, so order
// holds and only states nobody saw are dropped. Free of Node-API types.
//
// `Change` comes with two functions that argument lookup finds:
// IsStateUpdate(change), whether it only brings a new state of its subject,
// and SameSubject(a, b).
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace volknob {

template <typename Change>
class ChangeQueue {
 public:
  // Watcher thread. True when the queue was empty, so the reader must be
  // woken; otherwise a wake-up is already on its way.
  bool Push(const Change& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasEmpty = pending_.empty();
    if (IsStateUpdate(change)) {
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (!SameSubject(*it, change)) continue;
        if (IsStateUpdate(*it)) {
          *it = change;
          return wasEmpty;
        }
        break;
      }
    }
    pending_.push_back(change);
    return wasEmpty;
  }

  // JavaScript thread. Every pending change, in order.
  std::vector<Change> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pending_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Change> pending_;
};

}  // namespace volknob
