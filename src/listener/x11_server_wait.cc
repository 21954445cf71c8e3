#include "listener/x11_server_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>

namespace volknob {

int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

ServerWait::ServerWait(const QuitSignal& quit, int milliseconds)
    : quit_(quit), deadline_(MonotonicMilliseconds() + milliseconds) {}

int64_t ServerWait::Left() {
  if (!quitSeen_ && quit_.posted()) {
    quitSeen_ = true;
    deadline_ = std::min(deadline_, quit_.postedAtMilliseconds() + kQuitGraceMilliseconds);
  }
  return deadline_ - MonotonicMilliseconds();
}

bool ServerWait::Until(int fd, short events) {
  for (;;) {
    const int64_t left = Left();
    if (left <= 0) return false;
    // The eventfd stays readable once signalled: watch it only until then.
    pollfd fds[2] = {{fd, events, 0}, {quitSeen_ ? -1 : quit_.fd(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool ServerWait::Pause(int milliseconds) {
  const int64_t end = MonotonicMilliseconds() + milliseconds;
  for (;;) {
    const int64_t left = std::min(Left(), end - MonotonicMilliseconds());
    if (left <= 0) return Left() > 0;
    pollfd quit{quitSeen_ ? -1 : quit_.fd(), POLLIN, 0};
    if (poll(&quit, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

}  // namespace volknob
