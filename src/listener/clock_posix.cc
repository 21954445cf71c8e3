// The system clock of the key debounce: steady_clock, which is CLOCK_MONOTONIC
// on Linux, the same count as Node's process.hrtime.bigint().
#include <chrono>

#include "common/kept_forever.h"
#include "listener/clock.h"

namespace volknob {
namespace {

class SteadyClock final : public Clock {
 public:
  // Any thread.
  int64_t NowNanoseconds() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock& Clock::System() {
  // Never destroyed: a listener or watcher thread may still use it while
  // the process exits and runs the static destructors.
  static SteadyClock* const clock = KeptForever(new SteadyClock());
  return *clock;
}

}  // namespace volknob
