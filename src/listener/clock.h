// The monotonic clock of the key debounce.
#pragma once

#include <cstdint>

namespace volknob {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds of a count that never decreases. Any thread.
  virtual int64_t NowNanoseconds() = 0;

  // The platform's clock; defined by the platform file that the build picks.
  static Clock& System();
};

}  // namespace volknob
