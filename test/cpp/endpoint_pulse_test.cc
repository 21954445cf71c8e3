// The default sink over libpulse, on a thread that keeps its state (as the
// listener thread does), against a private PulseAudio server changed from
// outside with pactl.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/endpoint.h"
#include "pulse/pulse_client.h"
#include "pulse_server.h"

namespace volknob {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Waits as a listener thread does: in poll() on what the companion asks
// for, running it after each wake. Returns how many waits ended early.
int Serve(WaitCompanion& companion, milliseconds span) {
  const auto end = steady_clock::now() + span;
  int wakes = 0;
  std::vector<WatchedDescriptor> watch;
  for (;;) {
    const int asked = companion.RunReady(&watch);
    const auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return wakes;
    std::vector<pollfd> fds;
    fds.reserve(watch.size());
    for (const WatchedDescriptor& watched : watch) fds.push_back({watched.fd, watched.events, 0});
    const int timeout = asked < 0 || asked > left ? static_cast<int>(left) : asked;
    if (poll(fds.data(), fds.size(), timeout) != 0 || timeout < left) ++wakes;
  }
}

// What one open on the calling thread reads: the level, or -1 for none.
float ReadLevel() {
  EndpointVolumeHandle volume = Endpoint::System().OpenEndpointVolume(nullptr);
  float level = -1.0f;
  if (!volume || !volume->GetMasterVolumeLevelScalar(&level) || volume->DeviceMissing()) return -1.0f;
  return level;
}

// Why one open on the calling thread, and its read, found no device.
Absence WhyNoLevel() {
  Absence absence = Absence::NoDevice;
  EndpointVolumeHandle volume = Endpoint::System().OpenEndpointVolume(&absence);
  float level = 0.0f;
  if (volume && !volume->GetMasterVolumeLevelScalar(&level)) absence = volume->WhyMissing();
  return absence;
}

// The process's eventfds. libpulse's only ones are the two of each
// connection's shared ring buffer, which the server passes to the client.
int EventDescriptors() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* fd = readdir(fds)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + fd->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "eventfd") != nullptr) ++count;
  }
  closedir(fds);
  return count;
}

class TrackedEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(PulseServer::Pactl("set-sink-volume sinkA 40%"));
    ASSERT_TRUE(PulseServer::Pactl("set-sink-volume sinkB 70%"));
  }

  // Runs `body` on a thread of its own, so each test starts without a kept connection.
  template <typename Body>
  static void OnFreshThread(Body body) {
    std::thread thread(body);
    thread.join();
  }

  PulseServer server_;
};

TEST_F(TrackedEndpointTest, ATrackingThreadReadsWithoutAskingTheServer) {
  OnFreshThread([this] {
    std::unique_ptr<WaitCompanion> tracking = Endpoint::System().KeepDefaultDeviceCurrent();
    ASSERT_NE(tracking, nullptr);
    Serve(*tracking, milliseconds(300));
    EXPECT_FLOAT_EQ(ReadLevel(), 0.4f);
    // A stopped server answers nothing: only a kept state can give the level.
    server_.Pause();
    EXPECT_FLOAT_EQ(ReadLevel(), 0.4f);
    server_.Resume();
  });
  OnFreshThread([this] {
    EXPECT_FLOAT_EQ(ReadLevel(), 0.4f);
    const PulseConnection& connection = PulseConnection::OfThisThread(*Pulse());
    const uint64_t generation = connection.generation();
    server_.Pause();
    EXPECT_EQ(ReadLevel(), -1.0f) << "a thread that keeps no state asks the server";
    EXPECT_EQ(WhyNoLevel(), Absence::ServerSilent);
    server_.Resume();
    // The kept connection answers the next read; the replies that came late
    // are dropped, not taken for its answer.
    ASSERT_TRUE(PulseServer::Pactl("set-sink-volume sinkA 30%"));
    EXPECT_FLOAT_EQ(ReadLevel(), 0.3f);
    EXPECT_EQ(connection.generation(), generation);
  });
}

TEST_F(TrackedEndpointTest, OutsideChangesAndANewDefaultReachTheKeptState) {
  OnFreshThread([this] {
    std::unique_ptr<WaitCompanion> tracking = Endpoint::System().KeepDefaultDeviceCurrent();
    Serve(*tracking, milliseconds(300));
    struct Step {
      const char* change;
      float level;
    };
    const Step steps[] = {
        {"set-sink-volume sinkA 25%", 0.25f},
        {"set-default-sink sinkB", 0.7f},
        {"set-sink-volume sinkA 10%", 0.7f},
        {"set-sink-volume sinkB 55%", 0.55f},
    };
    for (const Step& step : steps) {
      ASSERT_TRUE(PulseServer::Pactl(step.change));
      // The server may answer a change before it sends the change's event
      // to its subscribers; a later client's answer comes after that event.
      ASSERT_TRUE(PulseServer::Pactl("info"));
      // Read at once, with no wait served in between, and again after one.
      EXPECT_FLOAT_EQ(ReadLevel(), step.level) << step.change;
      Serve(*tracking, milliseconds(50));
      EXPECT_FLOAT_EQ(ReadLevel(), step.level) << step.change << ", after a wait";
    }
  });
}

TEST_F(TrackedEndpointTest, AWriteOnATrackingThreadIsWhatTheNextPressStartsFrom) {
  OnFreshThread([] {
    std::unique_ptr<WaitCompanion> tracking = Endpoint::System().KeepDefaultDeviceCurrent();
    Serve(*tracking, milliseconds(300));
    for (const float level : {0.41f, 0.42f, 0.43f}) {
      EndpointVolumeHandle volume = Endpoint::System().OpenEndpointVolume(nullptr);
      ASSERT_TRUE(volume);
      volume->SetMasterVolumeLevelScalar(level);
      EXPECT_FALSE(volume->DeviceMissing());
      volume.reset();
      EXPECT_FLOAT_EQ(ReadLevel(), level);
    }
    EXPECT_NE(PulseServer::Output("get-sink-volume sinkA").find("43%"), std::string::npos);
  });
}

TEST_F(TrackedEndpointTest, AnIdleTrackingThreadDoesNotWake) {
  OnFreshThread([] {
    std::unique_ptr<WaitCompanion> tracking = Endpoint::System().KeepDefaultDeviceCurrent();
    Serve(*tracking, milliseconds(300));
    EXPECT_LE(Serve(*tracking, milliseconds(1000)), 1);
  });
}

TEST_F(TrackedEndpointTest, ARestartedServerIsFollowedAgain) {
  OnFreshThread([this] {
    std::unique_ptr<WaitCompanion> tracking = Endpoint::System().KeepDefaultDeviceCurrent();
    Serve(*tracking, milliseconds(300));
    // A change's event left unread when the server dies: the kept state
    // wants a refresh that no connection can take.
    ASSERT_TRUE(PulseServer::Pactl("set-sink-volume sinkA 45%"));
    server_.Stop();
    EXPECT_EQ(ReadLevel(), -1.0f);
    EXPECT_EQ(WhyNoLevel(), Absence::NoAudioSystem);
    Serve(*tracking, milliseconds(100));
    EXPECT_EQ(ReadLevel(), -1.0f);
    EXPECT_EQ(WhyNoLevel(), Absence::NoAudioSystem);
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(PulseServer::Pactl("set-sink-volume sinkA 35%"));
    EXPECT_FLOAT_EQ(ReadLevel(), 0.35f);  // looked up on a new connection
    Serve(*tracking, milliseconds(300));
    server_.Pause();
    EXPECT_FLOAT_EQ(ReadLevel(), 0.35f) << "the new connection is followed";
    server_.Resume();
  });
}

TEST_F(TrackedEndpointTest, WithoutADefaultSinkAPressFindsNone) {
  OnFreshThread([] {
    std::unique_ptr<WaitCompanion> tracking = Endpoint::System().KeepDefaultDeviceCurrent();
    Serve(*tracking, milliseconds(300));
    // The server acknowledges an unload before it carries it out.
    ASSERT_TRUE(PulseServer::Pactl("unload-module module-null-sink"));
    for (int wait = 0; wait < 40 && ReadLevel() != -1.0f; ++wait) Serve(*tracking, milliseconds(50));
    EXPECT_EQ(ReadLevel(), -1.0f);
    Absence absence = Absence::NoAudioSystem;
    EXPECT_FALSE(Endpoint::System().OpenEndpointVolume(&absence));
    EXPECT_EQ(absence, Absence::NoDevice);
    ASSERT_TRUE(PulseServer::Pactl("load-module module-null-sink sink_name=sinkC"));
    ASSERT_TRUE(PulseServer::Pactl("set-sink-volume sinkC 20%"));
    Serve(*tracking, milliseconds(100));
    EXPECT_FLOAT_EQ(ReadLevel(), 0.2f);
  });
}

// PulseAudio queues at most 5 connections it has not accepted yet, and a
// connect beyond that fails at once as if no server were there.
TEST_F(TrackedEndpointTest, ThreadsThatConnectAtOnceAllReachTheServer) {
  constexpr int kThreads = 40;
  std::atomic<int> waiting{kThreads};
  std::vector<float> levels(kThreads, 0.0f);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      levels[i] = ReadLevel();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_FLOAT_EQ(levels[i], 0.4f) << "thread " << i;
}

// libpulse leaks the ring buffer's two descriptors when a connection is
// dropped after the server offered the ring and before the ring's memory
// arrived. This server sends the two 30 ms apart; a listener thread's
// tracking that ends in between, as at a stop right after a start, must
// leave nothing open.
TEST(TrackingLifeTest, TrackingEndedDuringTheHandshakeLeavesNoDescriptor) {
  if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseServer server;
  ASSERT_TRUE(server.Start(VOLKNOB_SLOW_DESCRIPTOR_PASSING));
  std::thread([] {
    const int before = EventDescriptors();
    for (int cycle = 0; cycle < 3; ++cycle) {
      std::unique_ptr<WaitCompanion> tracking = Endpoint::System().KeepDefaultDeviceCurrent();
      for (int wait = 0; wait < 2000 && EventDescriptors() == before; ++wait) Serve(*tracking, milliseconds(1));
      ASSERT_EQ(EventDescriptors(), before + 2) << "the ring was offered";
      tracking.reset();
      EXPECT_EQ(EventDescriptors(), before) << "cycle " << cycle;
    }
  }).join();
}

}  // namespace
}  // namespace volknob
