// The quit request of a POSIX key source: a flag that a wait checks first,
// and an eventfd that wakes a poll() at once. Posting is never lost, however
// early it comes, and stays posted.
#pragma once

#include <atomic>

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
  // The descriptor to poll for POLLIN; -1 when no eventfd could be made, in
  // which case the key source cannot wait and must not start listening.
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> posted_{false};
};

}  // namespace volknob
