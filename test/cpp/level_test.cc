#include "common/level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pulse/sink_volume_grid.h"

namespace volknob {
namespace {

TEST(LevelConversion, WrittenPercentsReadBackTruncatedInSinglePrecision) {
  // n / 100 in single precision, times 100 in single precision, truncated:
  // only 53 and 59 land just below their integer.
  for (int32_t percent = 0; percent <= 100; ++percent) {
    const int32_t expected = percent == 53 ? 52 : percent == 59 ? 58 : percent;
    EXPECT_EQ(LevelToPercentTruncated(PercentToLevel(percent)), expected) << percent;
  }
}

TEST(LevelConversion, WrittenPercentsRoundBackToThemselves) {
  for (int32_t percent = 0; percent <= 100; ++percent) {
    EXPECT_EQ(LevelToPercentRounded(PercentToLevel(percent)), percent) << percent;
  }
}

TEST(LevelConversion, TruncationAndRoundingOfDeviceLevels) {
  struct Case {
    float level;
    int32_t truncated;
    int32_t rounded;
  };
  const Case cases[] = {
      {0.0f, 0, 0},     {1.0f, 100, 100}, {0.999f, 99, 100}, {0.256f, 25, 26},
      {0.495f, 49, 50}, {0.505f, 50, 51}, {0.995f, 99, 100}, {0.004f, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelToPercentTruncated(c.level), c.truncated) << c.level;
    EXPECT_EQ(LevelToPercentRounded(c.level), c.rounded) << c.level;
  }
}

TEST(SinkVolumeGrid, EveryWholePercentSurvivesEveryWriter) {
  for (int32_t percent = 0; percent <= 200; ++percent) {
    // This module's own write (up to 100 %; above it only other clients
    // write, as a boost), pactl's p % (floor(p * 655.36)) and a slider's
    // rounded p %, each read back as p, truncated and rounded alike.
    std::vector<uint32_t> written = {
        static_cast<uint32_t>(std::floor(percent * 655.36)),
        static_cast<uint32_t>(std::lround(percent * 655.36)),
    };
    if (percent <= 100) written.push_back(LevelToSinkVolume(PercentToLevel(percent)));
    for (const uint32_t volume : written) {
      EXPECT_EQ(LevelToPercentTruncated(SinkVolumeToLevel(volume)), percent) << percent << " as " << volume;
      EXPECT_EQ(LevelToPercentRounded(SinkVolumeToLevel(volume)), percent) << percent << " as " << volume;
    }
  }
}

TEST(SinkVolumeGrid, VolumesBetweenWholePercentsReadAsTheyStand) {
  struct Case {
    uint32_t volume;
    int32_t truncated;
  };
  const Case cases[] = {
      {16777, 25},                 // 0.256: between 25 % (16384) and 26 % (17039)
      {33096, 50},                 // 50.5 %
      {65535, 100},                // one step below full scale is 100 %
      {65536, 100}, {98304, 150},  // above full scale (a boost) reads as it stands
      {99957, 152},                // pavucontrol's top, +11 dB: 152.5 %, which pactl rounds to 153 %
      {99000, 151},                // 151.06 %: between whole percents above full scale
      {1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelToPercentTruncated(SinkVolumeToLevel(c.volume)), c.truncated) << c.volume;
}

TEST(SinkVolumeGrid, WritesGoToTheNearestStep) {
  EXPECT_EQ(LevelToSinkVolume(0.5f), 32768u);
  EXPECT_EQ(LevelToSinkVolume(0.0f), 0u);
  EXPECT_EQ(LevelToSinkVolume(1.0f), 65536u);
  EXPECT_EQ(LevelToSinkVolume(-0.5f), 0u);
  EXPECT_EQ(LevelToSinkVolume(1.5f), 98304u);   // a boost, as the desktop's mixer sets one
  EXPECT_EQ(LevelToSinkVolume(2.0f), 100270u);  // no further than its 153 %
  EXPECT_EQ(LevelToSinkVolume(0.3f), 19661u);   // 19660.8
}

TEST(LevelConversion, LevelOfWholePercentReadsAsThatPercent) {
  for (int32_t percent = 0; percent <= 100; ++percent) {
    const float level = LevelOfWholePercent(percent);
    EXPECT_EQ(LevelToPercentTruncated(level), percent);
    EXPECT_EQ(LevelToPercentRounded(level), percent);
    EXPECT_LT(std::fabs(level - PercentToLevel(percent)), 1e-6f);
  }
}

}  // namespace
}  // namespace volknob
