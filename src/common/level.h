// Conversions between the whole percent that JavaScript sees and the device's
// single-precision level scalar. All arithmetic stays in single precision.
#pragma once

#include <cmath>
#include <cstdint>

namespace volknob {

constexpr float kPercentScale = 100.0f;

inline float PercentToLevel(int32_t percent) { return static_cast<float>(percent) / kPercentScale; }

// What getVolume reports: the product truncated toward zero.
inline int32_t LevelToPercentTruncated(float level) {
  const float scaled = level * kPercentScale;
  return static_cast<int32_t>(scaled);
}

// The level that stands for exactly `percent` (0 and up): the least scalar
// that getVolume reads as that percent. percent / 100 itself is not always
// it: 0.53f times 100 is 52.999996 in single precision.
inline float LevelOfWholePercent(int32_t percent) {
  float level = PercentToLevel(percent);
  while (LevelToPercentTruncated(level) < percent) level = std::nextafter(level, HUGE_VALF);
  return level;
}

// What setVolume and the volume keys report: nearest, halves away from zero.
inline int32_t LevelToPercentRounded(float level) {
  const float scaled = level * kPercentScale;
  return static_cast<int32_t>(std::lround(scaled));
}

}  // namespace volknob
