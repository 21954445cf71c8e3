// The hand-over of the volume keys from a listener that is ending to the one
// started after it. The old thread signals once it has given its keys back;
// the new thread waits for that before it registers, so a start right after
// a stop takes the keys instead of finding them still held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace volknob {

class KeysGivenBack {
 public:
  // Listener thread of the old listener, once its keys are released.
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex_);
    given_ = true;
    changed_.notify_all();
  }

  // Any thread.
  bool given() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_;
  }

  // Any thread, after setting the flag that the waiter watches: wakes it.
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  // Listener thread of the new listener. Waits until the keys are back, its
  // own quit request is in (`quit`, followed by Wake()), or `limit` passes.
  void Await(const std::atomic<bool>& quit, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this, &quit] { return given_ || quit.load(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool given_ = false;
};

}  // namespace volknob
