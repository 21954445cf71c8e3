// Device changes on the fake platform: a subscription to the fake audio
// server ($VOLKNOB_FAKE_DIR/audio, test/fake/server.js), which pushes a line
// for each change, on a thread that sleeps in poll() on the connection and a
// quit eventfd. When the server goes away the watcher says so, reconnects
// with a growing pause, and then reports every device as added.
#include <errno.h>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "device_record.h"
#include "endpoint/device_watcher.h"
#include "line_connection.h"
#include "listener/quit_signal_posix.h"

namespace volknob {
namespace {

// Long enough for a loaded machine; the fake server answers at once.
constexpr int kReplyTimeoutMilliseconds = 2000;
constexpr int kSettleLimitMilliseconds = 2000;
constexpr int kFirstRetryPauseMilliseconds = 100;
constexpr int kLongestRetryPauseMilliseconds = 2000;

using Kind = DeviceChange::Kind;

class ServerDeviceWatcher final : public DeviceWatcher {
 public:
  // JavaScript thread: the environment is read here.
  explicit ServerDeviceWatcher(DeviceChangeSink& sink) : socketPath_(FakeServerSocket("audio")), sink_(sink) {}

  // Any thread but the watcher's.
  ~ServerDeviceWatcher() override {
    quit_.Post();
    if (thread_.joinable()) thread_.join();
  }

  // Returns once the watcher is subscribed, or has found the server
  // missing, or after a bound. False when it cannot wait or start its thread.
  bool Start() {
    if (quit_.fd() < 0) return false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    settledChanged_.wait_for(lock, std::chrono::milliseconds(kSettleLimitMilliseconds), [this] { return settled_; });
    return true;
  }

 private:
  // Watcher thread.
  void Run() {
    // Named, so tools and tests can tell it apart (prctl names the calling thread).
    prctl(PR_SET_NAME, "volknob-watch");
    int pause = kFirstRetryPauseMilliseconds;
    // A server missing at the start is reported as lost too, so the
    // application hears of its coming back.
    bool reportedLost = false;
    while (!quit_.posted()) {
      if (Watch(reportedLost)) {
        reportedLost = false;
        pause = kFirstRetryPauseMilliseconds;
      }
      if (quit_.posted()) return;
      if (!reportedLost) {
        sink_.OnChange({Kind::ServerLost, {}});
        reportedLost = true;
        Settle();
      }
      if (QuitWithin(pause)) return;
      pause = std::min(pause * 2, kLongestRetryPauseMilliseconds);
    }
  }

  // Watcher thread. One connection's life: subscribe, then report each
  // change the server pushes until the connection ends or a quit request
  // comes. True if it got as far as subscribing.
  bool Watch(bool reconnected) {
    LineConnection connection;
    std::string reply;
    if (!connection.Connect(socketPath_) || !connection.Send("subscribe") ||
        connection.ReadLine(&reply, kReplyTimeoutMilliseconds) != LineConnection::Read::Line) {
      return false;
    }
    const std::vector<std::string> words = SplitWords(reply);
    if (words.empty() || words[0] != "subscribed") return false;
    if (reconnected) {
      sink_.OnChange({Kind::ServerBack, {}});
      for (size_t i = 1; i < words.size(); ++i) {
        DeviceState device;
        if (ParseDeviceRecord(words[i], &device)) sink_.OnChange({Kind::Added, std::move(device)});
      }
    }
    Settle();
    for (;;) {
      std::string line;
      while (connection.TakeLine(&line)) Report(line);
      pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {quit_.fd(), POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || quit_.posted()) return true;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !connection.Fill()) return true;
    }
  }

  // Watcher thread. An "event TYPE DEVICE" line becomes a change.
  void Report(const std::string& line) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.size() != 3 || words[0] != "event") return;
    static const std::pair<const char*, Kind> kKinds[] = {{"changed", Kind::Changed},
                                                          {"added", Kind::Added},
                                                          {"removed", Kind::Removed},
                                                          {"default", Kind::DefaultChanged}};
    DeviceState device;
    if (!ParseDeviceRecord(words[2], &device)) return;
    for (const auto& [name, kind] : kKinds) {
      if (words[1] == name) {
        sink_.OnChange({kind, std::move(device)});
        return;
      }
    }
  }

  // Watcher thread. Sleeps for `milliseconds`; true if a quit request came.
  bool QuitWithin(int milliseconds) {
    pollfd quit{quit_.fd(), POLLIN, 0};
    while (poll(&quit, 1, milliseconds) < 0 && errno == EINTR) {
    }
    return quit_.posted();
  }

  // Watcher thread. Lets Start() return.
  void Settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = true;
    settledChanged_.notify_all();
  }

  const std::string socketPath_;  // empty when VOLKNOB_FAKE_DIR is unset, which fails the connection
  DeviceChangeSink& sink_;
  QuitSignal quit_;
  std::mutex mutex_;
  std::condition_variable settledChanged_;
  bool settled_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::Start(DeviceChangeSink& sink) {
  auto watcher = std::make_unique<ServerDeviceWatcher>(sink);
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace volknob
