#include "server_subscription.h"

#include <errno.h>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "device_record.h"
#include "line_connection.h"

namespace volknob {
namespace {

// Long enough for a loaded machine; the fake server answers at once.
constexpr int kReplyTimeoutMilliseconds = 2000;
constexpr int kSettleLimitMilliseconds = 2000;
constexpr int kFirstRetryPauseMilliseconds = 100;
constexpr int kLongestRetryPauseMilliseconds = 2000;

}  // namespace

ServerSubscription::ServerSubscription(std::string request, SubscriptionClient& client)
    : socketPath_(FakeServerSocket("audio")), request_(std::move(request)), client_(client) {}

ServerSubscription::~ServerSubscription() {
  quit_.Post();
  if (thread_.joinable()) thread_.join();
}

bool ServerSubscription::Start() {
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

// Subscription thread.
void ServerSubscription::Run() {
  // Named, so tools and tests can tell it apart (prctl names the calling thread).
  prctl(PR_SET_NAME, "volknob-watch");
  int pause = kFirstRetryPauseMilliseconds;
  // A server missing at the start is reported as lost too, so the client
  // hears of its coming back.
  bool reportedLost = false;
  while (!quit_.posted()) {
    if (Watch(reportedLost)) {
      reportedLost = false;
      pause = kFirstRetryPauseMilliseconds;
    }
    if (quit_.posted()) return;
    if (!reportedLost) {
      client_.OnLost();
      reportedLost = true;
      Settle();
    }
    if (QuitWithin(pause)) return;
    pause = std::min(pause * 2, kLongestRetryPauseMilliseconds);
  }
}

// Subscription thread. One connection's life: subscribe, then pass on each
// line the server pushes until the connection ends or a quit request comes.
// True if it got as far as subscribing.
bool ServerSubscription::Watch(bool reconnected) {
  LineConnection connection;
  std::string reply;
  if (!connection.Connect(socketPath_) || !connection.Send(request_) ||
      connection.ReadLine(&reply, kReplyTimeoutMilliseconds) != LineConnection::Read::Line) {
    return false;
  }
  std::vector<std::string> words = SplitWords(reply);
  if (words.empty() || words[0] != "subscribed") return false;
  words.erase(words.begin());
  client_.OnSubscribed(words, reconnected);
  Settle();
  for (;;) {
    std::string line;
    while (connection.TakeLine(&line)) client_.OnPush(SplitWords(line));
    pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {quit_.fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || quit_.posted()) return true;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !connection.Fill()) return true;
  }
}

// Subscription thread. Sleeps for `milliseconds`; true if a quit request came.
bool ServerSubscription::QuitWithin(int milliseconds) {
  pollfd quit{quit_.fd(), POLLIN, 0};
  while (poll(&quit, 1, milliseconds) < 0 && errno == EINTR) {
  }
  return quit_.posted();
}

// Subscription thread. Lets Start() return.
void ServerSubscription::Settle() {
  std::lock_guard<std::mutex> lock(mutex_);
  settled_ = true;
  settledChanged_.notify_all();
}

}  // namespace volknob
