/*
 * Checks the four volume and mute operations against a FakeEndpoint, a fake device that each test
 * scripts through set_device before the call. An operation opens a handle, reads or writes through
 * it and releases it, so the tests look at three things: the returned optional, the state left in
 * the device, and the record of calls, opens and releases. That record grows over the life of an
 * endpoint, so most cases build a fresh one and the counts below depend on the exact number of
 * operations run before them.
 */
#include "volume/volume_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "endpoint/endpoint_fake.h"

namespace volknob {
namespace {

using ::testing::ElementsAre;

// The mute state is an int32_t rather than a bool so that a test can plant values such as 7 or -1.
FakeEndpoint::Device WithLevel(float level, int32_t muted = 0) {
  FakeEndpoint::Device device;
  device.level = level;
  device.muted = muted;
  return device;
}

FakeEndpoint::Device Absent() {
  FakeEndpoint::Device device;
  device.present = false;
  return device;
}

TEST(VolumeControl, ReadsTheLevelTruncated) {
  struct Case {
    float level;
    int32_t percent;
  };
  // Truncation differs from rounding here: 0.999 scales to 99.9 and must give 99, and 0.256 scales
  // to 25.6 and must give 25.
  for (const Case& c : {Case{1.0f, 100}, Case{0.0f, 0}, Case{0.999f, 99}, Case{0.256f, 25}}) {
    FakeEndpoint endpoint;
    endpoint.set_device(WithLevel(c.level));
    EXPECT_EQ(ReadVolumePercent(endpoint), c.percent) << c.level;
  }
}

TEST(VolumeControl, AppliesThePercentAsASinglePrecisionScalar) {
  for (int32_t percent = 0; percent <= 100; ++percent) {
    FakeEndpoint endpoint;
    EXPECT_EQ(ApplyVolumePercent(endpoint, percent), percent);
    // Exact equality is intended: the stored level must be this single-precision quotient, bit for
    // bit, not a value merely near it.
    EXPECT_EQ(endpoint.device().level, static_cast<float>(percent) / 100.0f);
    // What the device now holds reads back through the truncating path.
    EXPECT_EQ(ReadVolumePercent(endpoint), percent == 53 ? 52 : percent == 59 ? 58 : percent);
  }
}

TEST(VolumeControl, ReadsAnyNonZeroMuteStateAsMuted) {
  struct Case {
    int32_t state;
    bool muted;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{-1, true}, Case{7, true}}) {
    FakeEndpoint endpoint;
    endpoint.set_device(WithLevel(0.5f, c.state));
    EXPECT_EQ(ReadMute(endpoint), c.muted) << c.state;
  }
}

// A read that fails gives no level or state, and a write the device refuses
// reports nothing applied; each is the missing-device result. The other
// direction still works.
TEST(VolumeControl, AFailedReadOrRefusedWriteIsNoResult) {
  for (const bool readsFail : {true, false}) {
    const char* const name = readsFail ? "reads fail" : "writes refused";
    FakeEndpoint endpoint;
    // Starts at 0.7 and muted, both different from the 30 and false applied below, so a refused
    // write that got through would show.
    FakeEndpoint::Device device = WithLevel(0.7f, 1);
    device.readsFail = readsFail;
    device.writesRefused = !readsFail;
    endpoint.set_device(device);
    const std::optional<int32_t> read = ReadVolumePercent(endpoint);
    const std::optional<bool> mutedRead = ReadMute(endpoint);
    const std::optional<int32_t> applied = ApplyVolumePercent(endpoint, 30);
    const std::optional<bool> mutedApplied = ApplyMute(endpoint, [] { return false; });
    if (readsFail) {
      EXPECT_EQ(read, std::nullopt) << name;
      EXPECT_EQ(mutedRead, std::nullopt) << name;
      EXPECT_EQ(applied, 30) << name;
      EXPECT_EQ(mutedApplied, false) << name;
    } else {
      // 0.7f lies slightly below 0.7, but its single-precision product with 100 rounds to 70
      // before the truncation.
      EXPECT_EQ(read, 70) << name;
      EXPECT_EQ(mutedRead, true) << name;
      EXPECT_EQ(applied, std::nullopt) << name;
      EXPECT_EQ(mutedApplied, std::nullopt) << name;
      EXPECT_EQ(endpoint.device().level, 0.7f) << name;
      EXPECT_EQ(endpoint.device().muted, 1) << name;
    }
    // Four operations, four handles: one whose read or write failed must be released as well.
    EXPECT_EQ(endpoint.releases(), 4) << name;
  }
}

TEST(VolumeControl, MuteValueIsReadAfterTheDeviceIsOpened) {
  FakeEndpoint endpoint;
  // The callback notes itself in the same list as the endpoint's own calls, which makes its place
  // in the order checkable.
  const auto result = ApplyMute(endpoint, [&endpoint] {
    endpoint.Note("read-argument");
    return true;
  });
  EXPECT_EQ(result, true);
  EXPECT_THAT(endpoint.calls(), ElementsAre("open", "read-argument", "set-mute 1", "release"));
  // Kept after the check of calls(), because ElementsAre matches the whole list and a second
  // operation would lengthen it.
  EXPECT_EQ(ApplyMute(endpoint, [] { return false; }), false);
  EXPECT_EQ(endpoint.device().muted, 0);
}

TEST(VolumeControl, NoDeviceTouchesNothing) {
  FakeEndpoint endpoint;
  endpoint.set_device(Absent());
  bool argumentRead = false;
  EXPECT_EQ(ReadVolumePercent(endpoint), std::nullopt);
  EXPECT_EQ(ApplyVolumePercent(endpoint, 40), std::nullopt);
  EXPECT_EQ(ReadMute(endpoint), std::nullopt);
  // The assignment both records that the callback ran and supplies its return value.
  EXPECT_EQ(ApplyMute(endpoint, [&] { return argumentRead = true; }), std::nullopt);
  EXPECT_FALSE(argumentRead);
  // No release follows an open that found no device, since there is no handle to give back.
  EXPECT_THAT(endpoint.calls(), ElementsAre("open", "open", "open", "open"));
}

// Each operation tells why it found no device: the audio system out of
// reach at the open or gone after it, or no device to act on.
TEST(VolumeControl, TellsWhetherTheAudioSystemOrTheDeviceIsMissing) {
  struct Case {
    const char* name;
    FakeEndpoint::Device device;
    Absence absence;
  };
  FakeEndpoint::Device unreachable;
  unreachable.serverReachable = false;
  FakeEndpoint::Device lost;
  lost.serverLostAfterOpen = true;
  // Both directions fail, so the reading and the writing operations all end without a result
  // although the audio system can be reached; that counts as NoDevice.
  FakeEndpoint::Device failing;
  failing.readsFail = true;
  failing.writesRefused = true;
  const Case cases[] = {
      {"unreachable at the open", unreachable, Absence::NoAudioSystem},
      {"lost after the open", lost, Absence::NoAudioSystem},
      {"no device", Absent(), Absence::NoDevice},
      {"calls failed", failing, Absence::NoDevice},
  };
  for (const Case& c : cases) {
    FakeEndpoint endpoint;
    endpoint.set_device(c.device);
    // Started at the other value, so that each must be written.
    const Absence other = c.absence == Absence::NoDevice ? Absence::NoAudioSystem : Absence::NoDevice;
    // One slot for each operation, so that one which leaves its absence unwritten is not hidden by
    // another.
    Absence absences[4] = {other, other, other, other};
    EXPECT_EQ(ReadVolumePercent(endpoint, &absences[0]), std::nullopt) << c.name;
    EXPECT_EQ(ApplyVolumePercent(endpoint, 40, &absences[1]), std::nullopt) << c.name;
    EXPECT_EQ(ReadMute(endpoint, &absences[2]), std::nullopt) << c.name;
    const auto muted = [] { return true; };
    EXPECT_EQ(ApplyMute(endpoint, muted, &absences[3]), std::nullopt) << c.name;
    for (const Absence absence : absences) EXPECT_EQ(absence, c.absence) << c.name;
  }
}

TEST(VolumeControl, NoHandleLeftBehind) {
  FakeEndpoint endpoint;
  for (int round = 0; round < 50; ++round) {
    ReadVolumePercent(endpoint);
    ApplyVolumePercent(endpoint, round);
    ReadMute(endpoint);
    ApplyMute(endpoint, [round] { return round % 2 == 0; });
  }
  // A failure while reading the argument still gives the handle back.
  EXPECT_THROW(ApplyMute(endpoint, []() -> bool { throw std::runtime_error("host refused"); }), std::runtime_error);
  // 50 rounds of four operations make 200 opens, and the call that throws makes one more.
  EXPECT_EQ(endpoint.opens(), 201);
  EXPECT_EQ(endpoint.releases(), endpoint.opens());
}

}  // namespace
}  // namespace volknob
