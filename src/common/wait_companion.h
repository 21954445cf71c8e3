// Work that shares a thread's wait with the thread's main source of events:
// the listener thread sleeps in one poll() on its key source and on whatever
// a companion asks it to watch, and runs the companion whenever it wakes.
#pragma once

#include <vector>

namespace volknob {

// A descriptor to watch, with poll()'s event bits.
struct WatchedDescriptor {
  int fd;
  short events;
};

class WaitCompanion {
 public:
  virtual ~WaitCompanion() = default;
  // Runs the work that is ready, without waiting, and fills `watch` with what
  // the next wait must watch. Returns how long that wait may last at most,
  // in milliseconds, or -1 for no limit. The thread that waits calls it
  // before each wait.
  virtual int RunReady(std::vector<WatchedDescriptor>* watch) = 0;
};

}  // namespace volknob
