#include "volume/level.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace volknob
