// The X server's event time, a 32-bit count of milliseconds that wraps
// after about 49 days, carried on as a 64-bit nanosecond timeline that
// never decreases.
#pragma once

#include <cstdint>

namespace volknob {

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

class ServerTimeline {
 public:
  // Listener thread. The stamp of an event that the server timed at
  // `serverTime`, given in the order the events came: the first one starts
  // the timeline where the server's count stands, and each later one moves
  // it on by the unsigned 32-bit difference to the previous one. A time a
  // little behind the previous one (events of two devices out of order) is
  // a step back, not a wrap 49 days on: the timeline then stays where it is.
  int64_t Stamp(uint32_t serverTime) {
    if (started_) {
      const uint32_t elapsed = serverTime - lastServerTime_;
      if (elapsed > kLongestStep) return nanoseconds_;
      nanoseconds_ += static_cast<int64_t>(elapsed) * kNanosecondsPerMillisecond;
    } else {
      nanoseconds_ = static_cast<int64_t>(serverTime) * kNanosecondsPerMillisecond;
      started_ = true;
    }
    lastServerTime_ = serverTime;
    return nanoseconds_;
  }

 private:
  static constexpr uint32_t kLongestStep = 0x7FFFFFFF;  // about 24.8 days
  bool started_ = false;
  uint32_t lastServerTime_ = 0;
  int64_t nanoseconds_ = 0;
};

}  // namespace volknob
