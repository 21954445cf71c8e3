// The device watcher against a private PulseAudio server: changes made from
// outside with pactl arrive with the device's new state, bursts keep their
// last state, a restarted server is reported and reconnected, and an idle
// watcher does not wake.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/level.h"
#include "devices/device_watcher.h"
#include "pulse_server.h"

namespace volknob {
namespace {

using Kind = DeviceChange::Kind;
using namespace std::chrono_literals;

class RecordingSink final : public DeviceChangeSink {
 public:
  // Watcher thread.
  void OnChange(const DeviceChange& change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(change);
    arrived_.notify_all();
  }

  // Waits until a change matches; returns it, or fails the test.
  template <typename Match>
  DeviceChange WaitFor(const char* what, Match match, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    DeviceChange found{Kind::ServerLost, {}};
    const bool seen = arrived_.wait_for(lock, limit, [&] {
      for (const DeviceChange& change : changes_) {
        if (match(change)) {
          found = change;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no change: " << what;
    return found;
  }

  std::vector<DeviceChange> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<DeviceChange> changes_;
};

// The watcher thread's voluntary context switches, found by its name.
long WatcherWakeups() {
  DIR* tasks = opendir("/proc/self/task");
  long switches = -1;
  while (dirent* task = readdir(tasks)) {
    const std::string dir = std::string("/proc/self/task/") + task->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "volknob-watch") continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
    }
  }
  closedir(tasks);
  return switches;
}

// The process's threads, after one run to its end: a runtime that starts a
// helper thread at the first thread start (TSan's) has done so by then.
int Threads() {
  std::thread([] {}).join();
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* task = readdir(tasks)) count += task->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// The threads once they are down to `expected`, or after 2 s: a thread just
// joined stays listed for a moment, until the kernel has reaped it.
int ThreadsDownTo(int expected) {
  int count = Threads();
  for (int tries = 0; count > expected && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = Threads();
  }
  return count;
}

class DeviceWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
    watcher_ = DeviceWatcher::Start(sink_);
    ASSERT_NE(watcher_, nullptr);
    // Settled once a change made now arrives.
    PulseServer::Pactl("set-sink-volume sinkA 11%");
    sink_.WaitFor("the first change", [](const DeviceChange& change) {
      return change.kind == Kind::Changed && change.device.id == "sinkA";
    });
    sink_.Clear();
  }
  void TearDown() override { watcher_.reset(); }

  PulseServer server_;
  RecordingSink sink_;
  std::unique_ptr<DeviceWatcher> watcher_;
};

TEST_F(DeviceWatcherTest, OutsideChangesArriveWithTheNewState) {
  PulseServer::Pactl("set-sink-volume sinkB 37%");
  DeviceChange change = sink_.WaitFor("sinkB at 37", [](const DeviceChange& c) {
    return c.kind == Kind::Changed && c.device.id == "sinkB" && LevelToPercentTruncated(c.device.level) == 37;
  });
  EXPECT_EQ(change.device.kind, DeviceKind::Output);
  EXPECT_FALSE(change.device.isDefault);

  PulseServer::Pactl("set-source-mute micA 1");
  change = sink_.WaitFor("micA muted", [](const DeviceChange& c) {
    return c.kind == Kind::Changed && c.device.id == "micA" && c.device.muted;
  });
  EXPECT_EQ(change.device.kind, DeviceKind::Input);
  EXPECT_TRUE(change.device.isDefault);

  PulseServer::Pactl("set-default-sink sinkB");
  change = sink_.WaitFor("sinkB the default", [](const DeviceChange& c) {
    return c.kind == Kind::DefaultChanged && c.device.id == "sinkB";
  });
  EXPECT_TRUE(change.device.isDefault);
  EXPECT_EQ(LevelToPercentTruncated(change.device.level), 37);
}

TEST_F(DeviceWatcherTest, DevicesAddedAndRemoved) {
  const std::string module = PulseServer::Output("load-module module-null-sink sink_name=sinkC");
  ASSERT_FALSE(module.empty());
  sink_.WaitFor("sinkC added", [](const DeviceChange& c) { return c.kind == Kind::Added && c.device.id == "sinkC"; });
  PulseServer::Pactl("unload-module " + module);
  sink_.WaitFor("sinkC removed",
                [](const DeviceChange& c) { return c.kind == Kind::Removed && c.device.id == "sinkC"; });
  for (const DeviceChange& change : sink_.changes()) EXPECT_EQ(change.device.id.find(".monitor"), std::string::npos);
}

TEST_F(DeviceWatcherTest, ABurstEndsOnItsLastState) {
  const std::string script = "for p in $(seq 1 100); do pactl set-sink-volume sinkB $p% || exit 1; done";
  ASSERT_EQ(system(script.c_str()), 0);
  sink_.WaitFor("sinkB at 100", [](const DeviceChange& c) {
    return c.device.id == "sinkB" && LevelToPercentTruncated(c.device.level) == 100;
  });
  std::this_thread::sleep_for(200ms);
  const std::vector<DeviceChange> changes = sink_.changes();
  EXPECT_EQ(LevelToPercentTruncated(changes.back().device.level), 100);
  // Each reported state is one the device really went through, in order.
  int last = 0;
  for (const DeviceChange& change : changes) {
    const int percent = LevelToPercentTruncated(change.device.level);
    EXPECT_GT(percent, last);
    last = percent;
  }
}

TEST_F(DeviceWatcherTest, ARestartedServerIsReportedAndEveryDeviceComesAgain) {
  server_.Stop();
  sink_.WaitFor("the server lost", [](const DeviceChange& c) { return c.kind == Kind::ServerLost; });
  ASSERT_TRUE(server_.Start());
  sink_.WaitFor("the server back", [](const DeviceChange& c) { return c.kind == Kind::ServerBack; });
  for (const char* id : {"sinkA", "sinkB", "micA"}) {
    sink_.WaitFor(id, [id](const DeviceChange& c) { return c.kind == Kind::Added && c.device.id == id; });
  }
  PulseServer::Pactl("set-sink-volume sinkA 64%");
  sink_.WaitFor("a change after the restart", [](const DeviceChange& c) {
    return c.kind == Kind::Changed && c.device.id == "sinkA" && LevelToPercentTruncated(c.device.level) == 64;
  });
}

TEST_F(DeviceWatcherTest, AnIdleWatcherDoesNotWake) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "TSan's runtime interrupts every thread now and then";
#endif
  // The setup's change may leave a request for a device in flight (a second
  // event for it), whose answer wakes the thread once more: the count starts
  // once the thread has been still for half a second, within a bound.
  long before = WatcherWakeups();
  ASSERT_GE(before, 0);
  for (int look = 0; look < 20; ++look) {
    std::this_thread::sleep_for(500ms);
    const long now = WatcherWakeups();
    if (now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(WatcherWakeups(), before);
}

// PulseAudio refuses connects beyond the 5 it has not accepted yet, at once,
// as if it were not there.
TEST(DeviceWatcherLifeTest, WatchersStartedAtOnceAllFindTheServer) {
  if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseServer server;
  ASSERT_TRUE(server.Start());
  constexpr int kWatchers = 24;
  std::vector<RecordingSink> sinks(kWatchers);
  std::vector<std::unique_ptr<DeviceWatcher>> watchers(kWatchers);
  std::vector<std::thread> starters;
  starters.reserve(kWatchers);
  for (int i = 0; i < kWatchers; ++i) starters.emplace_back([&, i] { watchers[i] = DeviceWatcher::Start(sinks[i]); });
  for (std::thread& starter : starters) starter.join();
  PulseServer::Pactl("set-sink-volume sinkA 12%");
  for (int i = 0; i < kWatchers; ++i) {
    ASSERT_NE(watchers[i], nullptr);
    sinks[i].WaitFor("the change", [](const DeviceChange& change) {
      return change.kind == Kind::Changed && change.device.id == "sinkA";
    });
    for (const DeviceChange& change : sinks[i].changes()) {
      EXPECT_NE(change.kind, Kind::ServerLost) << "watcher " << i;
    }
  }
}

// A server stopped at the start: the start ends at its bound with the
// server reported lost, and once the server goes on, its return and every
// device follow.
TEST(DeviceWatcherLifeTest, AServerStoppedAtTheStartIsReportedLostThenBackInFull) {
  if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseServer server;
  ASSERT_TRUE(server.Start());
  RecordingSink sink;
  server.Pause();
  const auto started = std::chrono::steady_clock::now();
  auto watcher = DeviceWatcher::Start(sink);
  ASSERT_NE(watcher, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  sink.WaitFor("the loss", [](const DeviceChange& change) { return change.kind == Kind::ServerLost; });
  server.Resume();
  sink.WaitFor("the return", [](const DeviceChange& change) { return change.kind == Kind::ServerBack; });
  for (const char* id : {"sinkA", "sinkB", "micA"}) {
    sink.WaitFor(id, [id](const DeviceChange& change) { return change.kind == Kind::Added && change.device.id == id; });
  }
  const std::vector<DeviceChange> changes = sink.changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().kind, Kind::ServerLost);
}

TEST(DeviceWatcherLifeTest, StoppingEndsItsThreadEvenWhileTheServerIsFrozen) {
  if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseServer server;
  ASSERT_TRUE(server.Start());
  const int threads = Threads();
  RecordingSink sink;
  for (const bool frozen : {false, true}) {
    if (frozen) server.Pause();
    auto watcher = DeviceWatcher::Start(sink);
    ASSERT_NE(watcher, nullptr);
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "frozen: " << frozen;
    EXPECT_EQ(ThreadsDownTo(threads), threads);
  }
  server.Resume();
}

}  // namespace
}  // namespace volknob
