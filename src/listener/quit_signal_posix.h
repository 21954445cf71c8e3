// The quit request of a POSIX key source: a flag that a wait checks first,
// and an eventfd that wakes a poll() at once. Posting is never lost, however
// early it comes, and stays posted. The first post's time is kept, so that
// every wait after it can share one bound counted from the request.
#pragma once

#include <atomic>
#include <cstdint>

namespace volknob {

class QuitSignal {
 public:
  QuitSignal();
  ~QuitSignal();
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;

  // Any thread.
  void Post();
  // Any thread.
  bool posted() const { return posted_.load(); }
  // Any thread, once posted() is true: when the first post came, in
  // milliseconds of CLOCK_MONOTONIC.
  int64_t postedAtMilliseconds() const { return postedAt_.load(); }
  // The descriptor to poll for POLLIN; -1 when no eventfd could be made, in
  // which case the key source cannot wait and must not start listening.
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<int64_t> postedAt_{0};  // stored before posted_
  std::atomic<bool> posted_{false};
};

}  // namespace volknob
