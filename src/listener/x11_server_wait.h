// The limit of each wait for the X server: a deadline, brought forward once
// a quit request is in to a short grace after that request, which every
// wait of the stop shares. A server that answers still finishes what it was
// asked; one that does not cannot hold up the end.
#pragma once

#include <cstdint>

#include "listener/quit_signal_posix.h"

namespace volknob {

// How long after a quit request every wait for the server ends, all of them together.
constexpr int kQuitGraceMilliseconds = 250;

// Any thread. CLOCK_MONOTONIC in milliseconds, the clock of QuitSignal.
int64_t MonotonicMilliseconds();

class ServerWait {
 public:
  // Listener thread.
  ServerWait(const QuitSignal& quit, int milliseconds);

  // Listener thread. Waits until `fd` reports one of `events` (true) or the
  // wait is over (false).
  bool Until(int fd, short events);
  // Listener thread. Waits `milliseconds`, or less when the wait is over
  // first; true when some of the wait is left after it.
  bool Pause(int milliseconds);

 private:
  // Listener thread. Milliseconds left, counting a quit request.
  int64_t Left();

  const QuitSignal& quit_;
  int64_t deadline_;
  bool quitSeen_ = false;
};

}  // namespace volknob
