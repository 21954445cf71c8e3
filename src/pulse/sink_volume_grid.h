// The sound server's volume grid and the level scalar, in one mapping for
// both directions. PulseAudio (and PipeWire's pulse server) store a volume
// as an integer, 65536 for 100 %. Other clients write whole percents that do
// not fall on that grid: pactl stores p % as floor(p * 655.36), sliders
// round. So a volume within one grid step of a whole percent is that percent
// exactly, and reads as it in every client; any other volume reads as it
// stands. A write goes to the nearest step, so that up and down do not creep.
// The servers let a volume go above full scale (software boost, up to 153 %
// in the desktop's mixers): it reads as it stands too, as pactl prints it,
// and writes go as far as those mixers do.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/level.h"

namespace volknob {

constexpr uint32_t kSinkVolumeNorm = 0x10000;  // PA_VOLUME_NORM
// The highest percent that pavucontrol and the desktops' sliders set.
constexpr int32_t kHighestBoostPercent = 153;

inline float SinkVolumeToLevel(uint32_t volume) {
  const double percent = static_cast<double>(volume) * 100.0 / kSinkVolumeNorm;
  const double nearest = std::round(percent);
  const double stepsAway = std::fabs(percent - nearest) * kSinkVolumeNorm / 100.0;
  if (stepsAway <= 1.0) return LevelOfWholePercent(static_cast<int32_t>(nearest));
  return static_cast<float>(static_cast<double>(volume) / kSinkVolumeNorm);
}

inline uint32_t LevelToSinkVolume(float level) {
  const double highest = kHighestBoostPercent / 100.0;
  const double clamped = level < 0.0f ? 0.0 : level > highest ? highest : static_cast<double>(level);
  return static_cast<uint32_t>(std::lround(clamped * kSinkVolumeNorm));
}

}  // namespace volknob
