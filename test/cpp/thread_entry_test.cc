#include "listener/thread_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/level.h"
#include "endpoint/endpoint_fake.h"
#include "listener/key_source_fake.h"
#include "listener/press_debounce.h"
#include "listener/volume_step.h"

namespace volknob {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kMs = 1'000'000;
// The clock's reading when the keys are registered; presses are timed from it.
constexpr int64_t kStart = 5'000 * kMs;

struct FatalError {
  std::string location;
  std::string message;
};

class RecordingSink final : public LevelSink {
 public:
  bool QueueLevel(int32_t level) override {
    if (refused.count(attempts++) != 0) return false;
    levels.push_back(level);
    return true;
  }
  void QueueWarning(const char* message, ErrorCause cause) override {
    warnings.emplace_back(message);
    causes.push_back(cause);
  }
  void Release() override { ++releases; }
  [[noreturn]] void Fatal(const char* location, const char* message) override { throw FatalError{location, message}; }

  std::set<size_t> refused;  // which attempts, counted from 0, the host refuses
  size_t attempts = 0;
  std::vector<int32_t> levels;
  std::vector<std::string> warnings;
  std::vector<ErrorCause> causes;  // one per warning
  int releases = 0;
};

// One listener thread's world: its keys, clock, device and channel back.
struct Rig {
  Rig() { clock.Set(kStart); }

  void Device(float level, int32_t muted = 0, bool present = true) {
    FakeEndpoint::Device device;
    device.level = level;
    device.muted = muted;
    device.present = present;
    endpoint.set_device(device);
  }
  void Press(uint64_t id, int64_t atMs) { keys.PushHotKey(id, kStart + atMs * kMs); }
  // Runs the thread routine on this thread until the queued messages are used up.
  void RunThread() {
    keys.PostQuit();
    ThreadEntry(keys, clock, endpoint, sink);
  }

  FakeClock clock;
  FakeKeySource keys{clock};
  FakeEndpoint endpoint;
  RecordingSink sink;
};

class ThreadEntryTest : public ::testing::Test, protected Rig {
 protected:
  void SetUp() override { volumeStep.store(PercentToLevel(1)); }
  void TearDown() override { volumeStep.store(PercentToLevel(1)); }
};

TEST_F(ThreadEntryTest, RegistersTheThreeKeysInOrderAndGivesEverythingBack) {
  RunThread();
  EXPECT_THAT(keys.attempted(), ElementsAre(kVolumeUpKey, kVolumeDownKey, kVolumeMuteKey));
  EXPECT_EQ(keys.heldAtRelease(), 3u);
  EXPECT_EQ(keys.releases(), 1);
  EXPECT_EQ(sink.releases, 1);
  EXPECT_THAT(sink.levels, IsEmpty());
  EXPECT_THAT(sink.warnings, IsEmpty());
}

TEST_F(ThreadEntryTest, DebounceIsStrictAndCountsFromTheLastAcceptedPress) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, int64_t>> presses;  // id, ms after registration
    size_t delivered;
  };
  const Case cases[] = {
      {"too soon after registration", {{1, 5}}, 0},
      {"exactly the interval", {{1, 10}}, 1},
      {"4 and 8 ms dropped, 11 accepted", {{1, 20}, {1, 24}, {1, 28}, {1, 31}}, 2},
      {"a held key repeating every 40 ms", {{1, 660}, {1, 700}, {1, 740}, {1, 780}}, 4},
      {"unknown id moves the reference time", {{9, 20}, {1, 25}}, 0},
      {"unknown id, then a press far enough after it", {{9, 20}, {1, 30}}, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    for (const auto& [id, atMs] : c.presses) rig.Press(id, atMs);
    rig.RunThread();
    EXPECT_EQ(rig.sink.levels.size(), c.delivered) << c.name;
  }
}

TEST_F(ThreadEntryTest, ExactlyTenMillionNanosecondsIsAccepted) {
  keys.PushHotKey(1, kStart + kDebounceNanoseconds - 1);
  keys.PushHotKey(1, kStart + kDebounceNanoseconds);
  keys.PushHotKey(1, kStart + 2 * kDebounceNanoseconds - 1);
  keys.PushHotKey(1, kStart + 2 * kDebounceNanoseconds);
  RunThread();
  EXPECT_EQ(sink.levels.size(), 2u);
}

TEST_F(ThreadEntryTest, OtherMessagesChangeNothing) {
  Device(0.5f);
  Press(1, 20);
  keys.Push({KeyMessage::Kind::Other, 0, nullptr}, kStart + 29 * kMs);
  Press(1, 31);  // 11 ms after the accepted press: the other message did not move the reference
  RunThread();
  EXPECT_EQ(sink.levels.size(), 2u);
}

TEST_F(ThreadEntryTest, KeyActionsInSinglePrecision) {
  struct Case {
    const char* name;
    float level;
    int32_t muted;
    int32_t stepPercent;
    uint64_t id;
    int32_t delivered;
    float levelAfter;
    int32_t mutedAfter;
  };
  const float step = PercentToLevel(1);
  const Case cases[] = {
      {"up from 0.29 gives 30, not 29", 0.29f, 0, 1, 1, 30, 0.29f + step, 0},
      {"up from 0.995 clamps to full", 0.995f, 0, 1, 1, 100, 1.0f, 0},
      {"up at full stays full", 1.0f, 0, 1, 1, 100, 1.0f, 0},
      {"up from 0.505 writes 0.515, delivers 52", 0.505f, 0, 1, 1, 52, 0.505f + step, 0},
      {"down from 0.505 delivers 50", 0.505f, 0, 1, 2, 50, 0.505f - step, 0},
      {"down at silence stays silent", 0.0f, 0, 1, 2, 0, 0.0f, 0},
      {"down below silence clamps", 0.004f, 0, 1, 2, 0, 0.0f, 0},
      {"step 10 up", 0.5f, 0, 10, 1, 60, 0.5f + PercentToLevel(10), 0},
      {"step 0 up writes the level back, rounded 26 where getVolume says 25", 0.256f, 0, 0, 1, 26, 0.256f, 0},
      {"step 0 down", 0.256f, 0, 0, 2, 26, 0.256f, 0},
      {"mute an unmuted device", 0.42f, 0, 1, 3, kMutedLevel, 0.42f, 1},
      {"unmute gives the level, rounded", 0.416f, 1, 1, 3, 42, 0.416f, 0},
      {"any non-zero state counts as muted", 0.7f, 7, 1, 3, 70, 0.7f, 0},
      {"volume keys leave the mute state alone", 0.5f, 1, 1, 1, 51, 0.5f + step, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Device(c.level, c.muted);
    volumeStep.store(PercentToLevel(c.stepPercent));
    rig.Press(c.id, 20);
    rig.RunThread();
    EXPECT_THAT(rig.sink.levels, ElementsAre(c.delivered)) << c.name;
    EXPECT_EQ(rig.endpoint.device().level, c.levelAfter) << c.name;
    EXPECT_EQ(rig.endpoint.device().muted, c.mutedAfter) << c.name;
    EXPECT_EQ(rig.endpoint.opens(), rig.endpoint.releases()) << c.name;
  }
}

TEST_F(ThreadEntryTest, TheStepIsReadAtEveryPress) {
  Device(0.5f);
  Press(1, 20);
  RunThread();
  volumeStep.store(PercentToLevel(5));
  FakeKeySource again(clock);
  again.PushHotKey(1, clock.NowNanoseconds() + 20 * kMs);
  again.PostQuit();
  ThreadEntry(again, clock, endpoint, sink);
  EXPECT_THAT(sink.levels, ElementsAre(51, 56));
}

// A press whose read fails writes nothing, and one whose write the device
// refuses writes no more; each delivers 0, as a press without a device does,
// never a level that the device does not hold. The device is on a coarse
// grid, where a write that went through might be followed by more.
TEST_F(ThreadEntryTest, AFailedReadOrRefusedWriteEndsThePressWithZero) {
  struct Case {
    const char* name;
    bool readsFail;
    int32_t muted;
    uint64_t id;
    int writes;  // the writes the press attempts
  };
  const Case cases[] = {
      {"reads fail, up", true, 0, 1, 0},       {"reads fail, down", true, 0, 2, 0},
      {"reads fail, mute", true, 0, 3, 0},     {"reads fail, unmute", true, 1, 3, 0},
      {"write refused, up", false, 0, 1, 1},   {"write refused, down", false, 0, 2, 1},
      {"write refused, mute", false, 0, 3, 1}, {"write refused, unmute", false, 1, 3, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeEndpoint::Device device;
    device.level = 0.5f;
    device.muted = c.muted;
    device.storage = FakeEndpoint::Device::Storage::Steps;
    device.steps = 32;
    device.readsFail = c.readsFail;
    device.writesRefused = !c.readsFail;
    rig.endpoint.set_device(device);
    rig.Press(c.id, 20);
    rig.RunThread();
    EXPECT_THAT(rig.sink.levels, ElementsAre(0)) << c.name;
    EXPECT_EQ(rig.endpoint.device().level, 0.5f) << c.name;
    EXPECT_EQ(rig.endpoint.device().muted, c.muted) << c.name;
    int writes = 0;
    for (const std::string& call : rig.endpoint.calls()) writes += call.rfind("set-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(writes, c.writes) << c.name;
    EXPECT_EQ(rig.endpoint.opens(), rig.endpoint.releases()) << c.name;
  }
}

// A sound server's software boost reads as full scale; up there must not
// write full scale, which would lower it.
TEST_F(ThreadEntryTest, UpAtFullScaleWritesNothingAndDownWritesOneStepBelow) {
  const auto writes = [](const std::vector<std::string>& calls) {
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.rfind("set-", 0) == 0) found.push_back(call);
    }
    return found;
  };
  Rig up;
  up.Device(1.0f);
  up.Press(1, 20);
  up.RunThread();
  EXPECT_THAT(up.sink.levels, ElementsAre(100));
  EXPECT_THAT(writes(up.endpoint.calls()), ElementsAre());
  Rig down;
  down.Device(1.0f);
  down.Press(2, 20);
  down.RunThread();
  EXPECT_THAT(down.sink.levels, ElementsAre(99));
  EXPECT_EQ(writes(down.endpoint.calls()).size(), 1u);
  EXPECT_EQ(down.endpoint.device().level, 1.0f - PercentToLevel(1));
}

TEST_F(ThreadEntryTest, NoDeviceDeliversZeroForEveryKey) {
  Device(0.5f, 0, /*present=*/false);
  Press(1, 20);
  Press(2, 40);
  Press(3, 60);
  Press(9, 80);
  RunThread();
  EXPECT_THAT(sink.levels, ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(endpoint.opens(), 0);
}

// A sound server that does not answer in time (stopped) still has its
// device: a press never delivers 0 for it. Each case presses from 0.40, and
// the quit request comes as the last message, so that the thread may try
// again as long as the device does not answer.
TEST_F(ThreadEntryTest, ADeviceThatDoesNotAnswerInTimeIsNeverReportedAsNone) {
  struct Case {
    const char* name;
    int unansweredOpens;
    bool writesUnanswered;
    int32_t mutedBefore;
    std::vector<uint64_t> presses;
    std::vector<int32_t> delivered;
    int32_t percentAfter;
    int32_t mutedAfter;
  };
  const Case cases[] = {
      // The write was sent: the press tells the level it wrote.
      {"write unanswered, up", 0, true, 0, {1}, {41}, 41, 0},
      {"write unanswered, down", 0, true, 0, {2}, {39}, 39, 0},
      {"write unanswered, mute", 0, true, 0, {3}, {kMutedLevel}, 40, 1},
      {"write unanswered, unmute", 0, true, 1, {3}, {40}, 40, 0},
      {"writes unanswered, a stream", 0, true, 0, {1, 1, 2, 1}, {41, 42, 41, 42}, 42, 0},
      // No answer at all: nothing was sent, and the press tells what the
      // device holds once it answers again; the next press acts as usual.
      {"no answer, up", 1, false, 0, {1, 1}, {40, 41}, 41, 0},
      {"no answer three times, down", 3, false, 0, {2, 2}, {40, 39}, 39, 0},
      {"no answer, mute on a muted device", 2, false, 1, {3}, {kMutedLevel}, 40, 1},
      {"no answer, mute", 2, false, 0, {3, 3}, {40, kMutedLevel}, 40, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeEndpoint::Device device;
    device.level = 0.40f;
    device.muted = c.mutedBefore;
    device.unansweredOpens = c.unansweredOpens;
    device.writesUnanswered = c.writesUnanswered;
    rig.endpoint.set_device(device);
    int64_t atMs = 20;
    for (const uint64_t id : c.presses) rig.Press(id, atMs += 20);
    rig.keys.Push({KeyMessage::Kind::Quit, 0, nullptr}, kStart + (atMs + 20) * kMs);
    ThreadEntry(rig.keys, rig.clock, rig.endpoint, rig.sink);
    EXPECT_EQ(rig.sink.levels, c.delivered) << c.name;
    EXPECT_EQ(LevelToPercentRounded(rig.endpoint.device().level), c.percentAfter) << c.name;
    EXPECT_EQ(rig.endpoint.device().muted, c.mutedAfter) << c.name;
    EXPECT_EQ(rig.endpoint.opens(), rig.endpoint.releases()) << c.name;
    EXPECT_EQ(rig.endpoint.opens(), static_cast<int>(c.presses.size()) + c.unansweredOpens) << c.name;
  }
}

// The tries for a press that gets no answer end at the quit request, which
// the press then leaves without a level.
TEST_F(ThreadEntryTest, TheQuitRequestEndsTheWaitForADeviceThatNeverAnswers) {
  FakeEndpoint::Device device;
  device.unansweredOpens = std::numeric_limits<int>::max();
  endpoint.set_device(device);
  Press(1, 20);
  std::thread listener([this] { ThreadEntry(keys, clock, endpoint, sink); });
  // The thread keeps trying until the quit request; a broken one that gave
  // up is seen by the count, after a bounded wait.
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (endpoint.opens() < 5 && std::chrono::steady_clock::now() < giveUpAt) std::this_thread::yield();
  keys.PostQuit();
  listener.join();
  EXPECT_GE(endpoint.opens(), 5);
  EXPECT_THAT(sink.levels, IsEmpty());
  EXPECT_THAT(sink.warnings, IsEmpty());
  EXPECT_EQ(endpoint.opens(), endpoint.releases());
  EXPECT_EQ(keys.releases(), 1);
  EXPECT_EQ(sink.releases, 1);
}

TEST_F(ThreadEntryTest, UnknownIdWithADeviceChangesAndDeliversNothing) {
  Device(0.5f, 0);
  Press(4, 20);
  Press(0, 40);
  RunThread();
  EXPECT_THAT(sink.levels, IsEmpty());
  EXPECT_EQ(endpoint.device().level, 0.5f);
  EXPECT_EQ(endpoint.device().muted, 0);
  EXPECT_EQ(endpoint.opens(), 2);
  EXPECT_EQ(endpoint.releases(), 2);
}

TEST_F(ThreadEntryTest, RefusedDeliveriesAreDroppedAndTheLoopGoesOn) {
  Device(0.5f);
  sink.refused = {0, 2};
  for (int64_t press = 0; press < 4; ++press) Press(1, 20 * (press + 1));
  RunThread();
  EXPECT_THAT(sink.levels, ElementsAre(52, 54));
  EXPECT_EQ(sink.releases, 1);
}

TEST_F(ThreadEntryTest, AFailedRegistrationWarnsAndEndsWithoutListening) {
  struct Case {
    uint32_t failingKey;
    KeyRefusal why;
    const char* refusal;  // the source's reason; empty where it tells none
    const char* warning;
    ErrorCause cause;
    size_t registeredBefore;
  };
  const Case cases[] = {
      {kVolumeUpKey, KeyRefusal::Held, "", "RegisterHotKey VK_VOLUME_UP failed", ErrorCause::KeyHeld, 0},
      {kVolumeDownKey, KeyRefusal::Held, "", "RegisterHotKey VK_VOLUME_DOWN failed", ErrorCause::KeyHeld, 1},
      {kVolumeMuteKey, KeyRefusal::Held, "", "RegisterHotKey VK_VOLUME_MUTE failed", ErrorCause::KeyHeld, 2},
      {kVolumeUpKey, KeyRefusal::NoDisplay, "", "RegisterHotKey VK_VOLUME_UP failed", ErrorCause::NoDisplay, 0},
      {kVolumeMuteKey, KeyRefusal::NoDisplay, "", "RegisterHotKey VK_VOLUME_MUTE failed", ErrorCause::NoDisplay, 2},
      {kVolumeUpKey, KeyRefusal::DisplayRefused,
       "the X server at :3 refused the connection: Invalid MIT-MAGIC-COOKIE-1 key",
       "RegisterHotKey VK_VOLUME_UP failed: the X server at :3 refused the connection: Invalid MIT-MAGIC-COOKIE-1 key",
       ErrorCause::DisplayRefused, 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.keys.FailRegistrationOf(c.failingKey, c.why);
    rig.keys.TellFailureReason(c.refusal);
    rig.Press(1, 20);
    // No quit request: the thread must end by itself.
    ThreadEntry(rig.keys, rig.clock, rig.endpoint, rig.sink);
    EXPECT_THAT(rig.sink.warnings, ElementsAre(c.warning));
    EXPECT_THAT(rig.sink.causes, ElementsAre(c.cause)) << c.warning;
    EXPECT_EQ(rig.keys.attempted().size(), c.registeredBefore + 1) << c.warning;
    EXPECT_EQ(rig.keys.heldAtRelease(), c.registeredBefore) << c.warning;
    EXPECT_EQ(rig.keys.releases(), 1);
    EXPECT_EQ(rig.sink.releases, 1);
    EXPECT_THAT(rig.sink.levels, IsEmpty());
    EXPECT_EQ(rig.endpoint.opens(), 0);
  }
}

TEST_F(ThreadEntryTest, ALostInputSystemWarnsAndEnds) {
  Press(1, 20);
  keys.Push({KeyMessage::Kind::Disconnected, 0, "X server connection lost"}, kStart + 30 * kMs);
  Press(1, 50);
  RunThread();
  EXPECT_EQ(sink.levels.size(), 1u);
  EXPECT_THAT(sink.warnings, ElementsAre("X server connection lost"));
  EXPECT_THAT(sink.causes, ElementsAre(ErrorCause::DisplayLost));
  EXPECT_EQ(keys.releases(), 1);
  EXPECT_EQ(sink.releases, 1);
}

TEST_F(ThreadEntryTest, AFailedWaitIsFatal) {
  keys.Push({KeyMessage::Kind::Failed, 0, nullptr}, kStart + 20 * kMs);
  try {
    RunThread();
    FAIL() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.location, "ThreadEntry");
    EXPECT_EQ(error.message, "code == -1 failed");
  }
}

TEST_F(ThreadEntryTest, StampedPressesAreTimedByWhenTheyHappened) {
  constexpr int64_t kTick = 15'625'000;  // a Windows system tick
  struct Press {
    int64_t takenAtMs;  // when the listener takes it off its queue
    int64_t stampedAt;  // the input system's stamp, in ns
    int64_t granularity;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    size_t delivered;
  };
  const Case cases[] = {
      // A backlog behind a slow device comes off the queue in one burst.
      {"fine stamps 30 ms apart, taken in a burst", {{20, 0, kMs}, {21, 30 * kMs, kMs}, {21, 60 * kMs, kMs}}, 3},
      {"fine stamps exactly 10 ms apart", {{20, 0, kMs}, {21, 10 * kMs, kMs}}, 2},
      {"fine stamps 9 ms apart, taken 30 ms apart", {{20, 0, kMs}, {50, 9 * kMs, kMs}}, 1},
      {"coarse stamps in one tick, taken 12 ms apart", {{20, 0, kTick}, {32, 0, kTick}}, 2},
      {"coarse stamps in one tick, taken in a burst", {{20, 0, kTick}, {21, 0, kTick}}, 1},
      {"coarse stamps one tick apart, taken in a burst", {{20, 0, kTick}, {21, kTick, kTick}}, 1},
      {"coarse stamps two ticks apart, taken in a burst", {{20, 0, kTick}, {21, 2 * kTick, kTick}}, 2},
      {"the first press still waits out the start", {{5, 0, kMs}}, 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    for (const Press& press : c.presses) {
      rig.keys.Push({KeyMessage::Kind::HotKey, 1, nullptr, press.stampedAt, press.granularity},
                    kStart + press.takenAtMs * kMs);
    }
    rig.RunThread();
    EXPECT_EQ(rig.sink.levels.size(), c.delivered) << c.name;
  }
}

TEST_F(ThreadEntryTest, AQuitDuringRegistrationEndsWithoutAWarning) {
  keys.FailRegistrationOf(kVolumeDownKey);
  RunThread();  // posts the quit first, as a stop during a slow registration does
  EXPECT_THAT(sink.warnings, IsEmpty());
  EXPECT_EQ(keys.releases(), 1);
  EXPECT_EQ(sink.releases, 1);
}

TEST_F(ThreadEntryTest, DevicesOnACoarseGridStillMoveAndReportWhatTheyHold) {
  using Storage = FakeEndpoint::Device::Storage;
  struct Case {
    int steps;
    float from;
    uint64_t key;
  };
  const Case cases[] = {
      {255, 0.5f, 1},      {255, 0.5f, 2},     {32, 0.5f, 1}, {32, 0.5f, 2},
      {32, 31.0f / 32, 1}, {32, 1.0f / 32, 2}, {32, 1.0f, 1}, {32, 0.0f, 2},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeEndpoint::Device device;
    device.storage = Storage::Steps;
    device.steps = c.steps;
    device.level = c.from;
    rig.endpoint.set_device(device);
    rig.Press(c.key, 20);
    rig.RunThread();
    const float held = rig.endpoint.device().level;
    const bool atEnd = c.key == 1 ? c.from == 1.0f : c.from == 0.0f;
    if (atEnd) {
      EXPECT_EQ(held, c.from) << c.steps << " " << c.from;
    } else {
      EXPECT_NE(held, c.from) << c.steps << " " << c.from << " key " << c.key;
      EXPECT_EQ(c.key == 1, held > c.from);
    }
    EXPECT_THAT(rig.sink.levels, ElementsAre(LevelToPercentRounded(held))) << c.steps << " " << c.from;
  }
}

TEST_F(ThreadEntryTest, UpAndDownPairsOnTheSoundServerGridEndWhereTheyStarted) {
  for (const float from : {0.5f, 0.37f, 0.01f, 0.99f}) {
    Rig rig;
    FakeEndpoint::Device device;
    device.storage = FakeEndpoint::Device::Storage::SinkVolumeGrid;
    device.level = from;
    rig.endpoint.set_device(device);
    for (int64_t pair = 0; pair < 1000; ++pair) {
      rig.Press(1, 20 * (2 * pair + 1));
      rig.Press(2, 20 * (2 * pair + 2));
    }
    rig.RunThread();
    ASSERT_EQ(rig.sink.levels.size(), 2000u);
    EXPECT_EQ(LevelToPercentTruncated(rig.endpoint.device().level), LevelToPercentTruncated(from)) << from;
    EXPECT_EQ(rig.sink.levels.back(), LevelToPercentRounded(from)) << from;
  }
}

// However far the read-back lags the writes, one press moves the level by
// at most one device step beyond the user's step, in the key's direction. A
// device that tells no steps gets one move. Lag 1: a read gives the level
// before the last write; lag 1000: the level before the press.
TEST_F(ThreadEntryTest, APressMovesAtMostOneDeviceStepBeyondItsOwn) {
  using Storage = FakeEndpoint::Device::Storage;
  struct Case {
    Storage storage;
    int steps;
    int lag;
    float from;
    uint64_t key;
    int32_t stepPercent;
  };
  const Case cases[] = {
      {Storage::Steps, 32, 1, 0.5f, 1, 1},        {Storage::Steps, 32, 1000, 0.5f, 1, 1},
      {Storage::Steps, 32, 1000, 0.5f, 2, 1},     {Storage::Steps, 255, 1, 0.5f, 1, 1},
      {Storage::Steps, 255, 1000, 0.5f, 2, 1},    {Storage::Steps, 32, 1000, 0.5f, 1, 10},
      {Storage::Steps, 4, 1000, 0.5f, 1, 1},      {Storage::ExactFloat, 0, 1, 0.5f, 1, 1},
      {Storage::ExactFloat, 0, 1000, 0.5f, 2, 1}, {Storage::SinkVolumeGrid, 0, 1000, 0.5f, 1, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeEndpoint::Device device;
    device.storage = c.storage;
    device.steps = c.steps;
    device.readLag = c.lag;
    device.level = c.from;
    rig.endpoint.set_device(device);
    volumeStep.store(PercentToLevel(c.stepPercent));
    rig.Press(c.key, 20);
    rig.RunThread();
    const std::string name = std::to_string(c.steps) + " steps, lag " + std::to_string(c.lag) + ", key " +
                             std::to_string(c.key) + ", step " + std::to_string(c.stepPercent) + " %";
    const float deviceStep = c.storage == Storage::Steps ? 1.0f / static_cast<float>(c.steps) : 0.0f;
    const float moved = c.key == 1 ? rig.endpoint.device().level - c.from : c.from - rig.endpoint.device().level;
    EXPECT_GE(moved, 0.0f) << name;
    EXPECT_LE(moved, PercentToLevel(c.stepPercent) + deviceStep + 1e-6f) << name;
    EXPECT_EQ(rig.sink.levels.size(), 1u) << name;
  }
}

}  // namespace
}  // namespace volknob
