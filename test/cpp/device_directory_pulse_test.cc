// The device directory against a private PulseAudio server with two sinks
// and a source, changed from outside with pactl as a user's mixer would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/level.h"
#include "devices/device_directory.h"
#include "pulse/pulse_client.h"
#include "pulse/sink_volume_grid.h"
#include "pulse_server.h"

namespace volknob {
namespace {

using Status = DeviceDirectory::Status;

class DeviceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
  }
  PulseServer server_;
  DeviceDirectory& directory_ = DeviceDirectory::System();
};

// The server's index of the sink named `name`, from pactl's short list.
bool SinkIndex(const std::string& name, uint32_t* index) {
  const std::string list = PulseServer::Output("list short sinks");
  for (size_t start = 0; start < list.size();) {
    const size_t end = std::min(list.find('\n', start), list.size());
    const std::string line = list.substr(start, end - start);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, name.size() + 1, name + "\t") == 0) {
      *index = static_cast<uint32_t>(std::stoul(line.substr(0, tab)));
      return true;
    }
    start = end + 1;
  }
  return false;
}

const DeviceState* Find(const std::vector<DeviceState>& devices, const std::string& id) {
  for (const DeviceState& device : devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

TEST_F(DeviceDirectoryTest, ListsOutputsAndInputsWithoutMonitors) {
  PulseServer::Pactl("set-sink-volume sinkB 37%");
  PulseServer::Pactl("set-sink-mute sinkB 1");
  std::vector<DeviceState> devices;
  ASSERT_EQ(directory_.List(&devices), Status::Done);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].kind, DeviceKind::Output);
  EXPECT_EQ(devices[2].kind, DeviceKind::Input);
  const DeviceState* a = Find(devices, "sinkA");
  const DeviceState* b = Find(devices, "sinkB");
  const DeviceState* mic = Find(devices, "micA");
  ASSERT_TRUE(a && b && mic);
  EXPECT_TRUE(a->isDefault);
  EXPECT_FALSE(b->isDefault);
  EXPECT_TRUE(mic->isDefault);
  EXPECT_EQ(b->name, "Zwei\xC3\xA9");
  EXPECT_EQ(LevelToPercentTruncated(b->level), 37);
  EXPECT_TRUE(b->muted);
  for (const DeviceState& device : devices) EXPECT_EQ(device.id.find(".monitor"), std::string::npos) << device.id;
}

TEST_F(DeviceDirectoryTest, ReadsAndWritesAnyDeviceByIdOrTheDefaultOfAKind) {
  struct Case {
    DeviceSelector device;
    const char* pactlName;
    const char* pactlKind;
  };
  const Case cases[] = {
      {{"sinkB", DeviceKind::Output}, "sinkB", "sink"},
      {{"micA", DeviceKind::Output}, "micA", "source"},  // the id decides, not the kind
      {{"", DeviceKind::Output}, "sinkA", "sink"},
      {{"", DeviceKind::Input}, "micA", "source"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(directory_.SetLevel(c.device, PercentToLevel(42)), Status::Done) << c.pactlName;
    ASSERT_EQ(directory_.SetMute(c.device, true), Status::Done) << c.pactlName;
    const std::string kind = c.pactlKind;
    EXPECT_NE(PulseServer::Output("get-" + kind + "-volume " + c.pactlName).find(" 42% "), std::string::npos)
        << c.pactlName;
    EXPECT_NE(PulseServer::Output("get-" + kind + "-mute " + c.pactlName).find("yes"), std::string::npos);
    DeviceState state;
    ASSERT_EQ(directory_.Read(c.device, &state), Status::Done);
    EXPECT_EQ(state.id, c.pactlName);
    EXPECT_EQ(LevelToPercentTruncated(state.level), 42);
    EXPECT_TRUE(state.muted);
    ASSERT_EQ(directory_.SetMute(c.device, false), Status::Done);
  }
}

TEST_F(DeviceDirectoryTest, AWriteKeepsTheBalance) {
  PulseServer::Pactl("set-sink-volume sinkB 80% 40%");
  ASSERT_EQ(directory_.SetLevel({"sinkB", DeviceKind::Output}, PercentToLevel(40)), Status::Done);
  const std::string volume = PulseServer::Output("get-sink-volume sinkB");
  EXPECT_NE(volume.find(" 40% "), std::string::npos) << volume;
  EXPECT_NE(volume.find(" 20% "), std::string::npos) << volume;
}

// Every output write is handed to the thread that keeps the default sink's
// state, as the core functions' writes are, naming the sink it went to, so
// that thread takes only those to the sink it follows; every output write
// makes other threads' reads catch up. A write goes by name once the kind of
// its id is known (the second round), and by index after a lookup before.
TEST_F(DeviceDirectoryTest, OutputWritesAreHandedOnNamingTheirSink) {
  struct Case {
    DeviceSelector device;
    const char* sink;  // the sink written to; null for an input
  };
  const Case cases[] = {
      {{"sinkA", DeviceKind::Output}, "sinkA"},  // the default output by its id
      {{"", DeviceKind::Output}, "sinkA"},       // the default output
      {{"sinkB", DeviceKind::Output}, "sinkB"},  // another output
      {{"micA", DeviceKind::Output}, nullptr},   // an input
      {{"", DeviceKind::Input}, nullptr},        // the default input
  };
  uint32_t sinkAIndex = 0;
  uint32_t sinkBIndex = 0;
  ASSERT_TRUE(SinkIndex("sinkA", &sinkAIndex));
  ASSERT_TRUE(SinkIndex("sinkB", &sinkBIndex));
  // Whether `write` names `sink`: as the default, by name or by index.
  const auto names = [&](const SinkWrite& write, const std::string& sink) {
    const uint32_t index = sink == "sinkA" ? sinkAIndex : sinkBIndex;
    if (write.toDefault) return sink == "sinkA";
    return write.name.empty() ? write.index == index : write.name == sink;
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const std::string name =
          (c.device.id.empty() ? "the default" : c.device.id) + " in round " + std::to_string(round);
      const SinkWrite before = LastSinkWrite();
      const auto noted = LastSinkWritten();
      ASSERT_EQ(directory_.SetLevel(c.device, PercentToLevel(37)), Status::Done) << name;
      const SinkWrite level = LastSinkWrite();
      EXPECT_EQ(LastSinkWritten() > noted, c.sink != nullptr) << name;
      ASSERT_EQ(directory_.SetMute(c.device, true), Status::Done) << name;
      const SinkWrite mute = LastSinkWrite();
      ASSERT_EQ(directory_.SetMute(c.device, false), Status::Done) << name;
      if (c.sink == nullptr) {
        EXPECT_EQ(LastSinkWrite().sequence, before.sequence) << name;
        continue;
      }
      ASSERT_EQ(level.sequence, before.sequence + 1) << name;
      EXPECT_TRUE(names(level, c.sink)) << name;
      if (level.volumeKnown) {
        EXPECT_EQ(Pulse()->cvolume_max(&level.volume), LevelToSinkVolume(PercentToLevel(37))) << name;
      }
      ASSERT_EQ(mute.sequence, level.sequence + 1) << name;
      EXPECT_TRUE(names(mute, c.sink)) << name;
      EXPECT_TRUE(mute.muteKnown && mute.muted) << name;
    }
  }
}

// What a machine without a microphone has: a sink's monitor is the default
// source. It is no device here, so a write finds none as a read does, and
// leaves the monitor as it was.
TEST_F(DeviceDirectoryTest, AMonitorAsTheDefaultSourceIsNoDefaultInputForReadsAndWrites) {
  ASSERT_TRUE(PulseServer::Pactl("set-default-source sinkA.monitor"));
  const std::string before =
      PulseServer::Output("get-source-volume sinkA.monitor") + PulseServer::Output("get-source-mute sinkA.monitor");
  const DeviceSelector defaultInput{"", DeviceKind::Input};
  DeviceState state;
  EXPECT_EQ(directory_.Read(defaultInput, &state), Status::UnknownDevice);
  // Twice: once the kinds of the ids are known, writes go by name.
  for (int round = 0; round < 2; ++round) {
    std::vector<DeviceState> devices;
    ASSERT_EQ(directory_.List(&devices), Status::Done);
    EXPECT_EQ(directory_.SetLevel(defaultInput, LevelOfWholePercent(30)), Status::UnknownDevice) << round;
    EXPECT_EQ(directory_.SetMute(defaultInput, true), Status::UnknownDevice) << round;
  }
  EXPECT_EQ(
      PulseServer::Output("get-source-volume sinkA.monitor") + PulseServer::Output("get-source-mute sinkA.monitor"),
      before);
  ASSERT_TRUE(PulseServer::Pactl("set-default-source micA"));
  EXPECT_EQ(directory_.SetLevel(defaultInput, LevelOfWholePercent(30)), Status::Done);
}

TEST_F(DeviceDirectoryTest, UnknownIdsASilentServerAndAMissingOneAreTold) {
  DeviceState state;
  for (const char* id : {"nosuch", "sinkA.monitor", "@DEFAULT_SINK@x"}) {
    EXPECT_EQ(directory_.Read({id, DeviceKind::Output}, &state), Status::UnknownDevice) << id;
    EXPECT_EQ(directory_.SetLevel({id, DeviceKind::Output}, 0.5f), Status::UnknownDevice) << id;
  }
  server_.Pause();
  const auto started = std::chrono::steady_clock::now();
  std::vector<DeviceState> devices;
  EXPECT_EQ(directory_.List(&devices), Status::Unanswered);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  server_.Resume();
  // The late answer is dropped, and the next call has its own.
  EXPECT_EQ(directory_.List(&devices), Status::Done);
  EXPECT_EQ(devices.size(), 3u);
  server_.Stop();
  EXPECT_EQ(directory_.Read({"sinkA", DeviceKind::Output}, &state), Status::Unavailable);
  ASSERT_TRUE(server_.Start());
  EXPECT_EQ(directory_.Read({"sinkA", DeviceKind::Output}, &state), Status::Done);
}

}  // namespace
}  // namespace volknob
