// The 10 ms debounce of the volume keys, judged on when each press happened.
//
// A listener thread held up by a slow device takes a backlog of presses off
// its queue in a burst; timing them by that moment would merge presses that
// the user made well apart. So a press that carries the input system's own
// stamp is timed by it. A stamp as fine as a millisecond decides alone. A
// coarse one (Windows stamps messages with the system tick, about 15.6 ms)
// cannot tell 5 ms from 20 ms, so the press is let through either when the
// listener's clock says 10 ms passed or when the stamps are more than one
// tick apart, which no bounce can be.
#pragma once

#include <cstdint>

#include "listener/key_source.h"

namespace volknob {

// Presses closer than this to the last accepted one are dropped.
constexpr int64_t kDebounceNanoseconds = 10'000'000;
// Stamps at most this coarse are trusted on their own.
constexpr int64_t kFineStampGranularity = 1'000'000;

class PressDebounce {
 public:
  // `startedAt`: the listener's clock when the keys were registered; a
  // press sooner than the interval after it is dropped.
  explicit PressDebounce(int64_t startedAt) : acceptedAt_(startedAt) {}

  // Whether the press taken at `takenAt` (the listener's clock) counts. An
  // accepted press becomes the one the next is measured from.
  bool Accept(const KeyMessage& press, int64_t takenAt) {
    const bool stamped = press.pressedAtGranularity > 0;
    const bool clockApart = takenAt - acceptedAt_ >= kDebounceNanoseconds;
    bool accept = clockApart;
    if (stamped && haveStamp_) {
      const int64_t stampsApart = press.pressedAt - acceptedStamp_;
      accept = press.pressedAtGranularity <= kFineStampGranularity
                   ? stampsApart >= kDebounceNanoseconds
                   : clockApart || stampsApart > press.pressedAtGranularity;
    }
    if (!accept) return false;
    acceptedAt_ = takenAt;
    if (stamped) {
      acceptedStamp_ = press.pressedAt;
      haveStamp_ = true;
    }
    return true;
  }

 private:
  int64_t acceptedAt_;
  int64_t acceptedStamp_ = 0;
  bool haveStamp_ = false;
};

}  // namespace volknob
