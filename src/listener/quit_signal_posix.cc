/*
 * Stores the time, then the flag, then writes the eventfd, so a thread it wakes finds both already
 * set.
 */
#include "listener/quit_signal_posix.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace volknob {

QuitSignal::QuitSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuitSignal::~QuitSignal() {
  if (fd_ >= 0) close(fd_);
}

void QuitSignal::Post() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t unset = 0;
  postedAt_.compare_exchange_strong(unset, static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  posted_.store(true);
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // Only an interrupted write is repeated; a full counter already polls as readable.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace volknob
