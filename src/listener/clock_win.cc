// The debounce clock on Windows: the high-resolution performance counter.
#include <windows.h>

#include "listener/clock.h"

namespace volknob {

// Nanoseconds of `count` ticks at `frequency` ticks a second. Splitting off
// the whole seconds first keeps every product within 64 bits for any count a
// machine reaches (a plain count * 1e9 overflows after about 15 minutes at
// 10 MHz).
int64_t PerformanceCountToNanoseconds(int64_t count, int64_t frequency) {
  constexpr int64_t kNanosecondsPerSecond = 1000000000;
  return (count / frequency) * kNanosecondsPerSecond + ((count % frequency) * kNanosecondsPerSecond) / frequency;
}

namespace {

class PerformanceCounterClock final : public Clock {
 public:
  PerformanceCounterClock() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);  // never fails on XP and later
    frequency_ = frequency.QuadPart;
  }

  int64_t NowNanoseconds() override {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return PerformanceCountToNanoseconds(count.QuadPart, frequency_);
  }

 private:
  int64_t frequency_;
};

}  // namespace

Clock& Clock::System() {
  // Never destroyed: a listener or watcher thread may still use it while
  // the process exits and runs the static destructors.
  static PerformanceCounterClock* const clock = new PerformanceCounterClock();
  return *clock;
}

}  // namespace volknob
