// The volume keys of the fake platform: registrations with the fake input
// server ($VOLKNOB_FAKE_DIR/input, test/fake/server.js), which holds the
// system-wide map of keys to their holders, whichever process or thread they
// are in, and sends each press to the source that holds its key.
//
// As a client of the X server does, each source opens its own connection at
// its first registration; the server frees what a connection held when it
// closes, so a process that dies gives its keys back. A server that dies ends
// the wait with Disconnected.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "line_connection.h"
#include "listener/key_source.h"
#include "listener/quit_signal_posix.h"

namespace volknob {
namespace {

// Long enough for a loaded machine; the fake server answers at once.
constexpr int kReplyTimeoutMilliseconds = 2000;
// How long presses still arriving are taken once the quit request is in.
constexpr int64_t kQuitGraceMilliseconds = 250;

// Listener thread.
int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class ServerKeySource final : public KeySource {
 public:
  // JavaScript thread. The eventfd exists from here on, so a quit request
  // posted at any later time wakes the wait; the environment is read here.
  ServerKeySource() : socketPath_(FakeServerSocket("input")) {}

  // Listener thread. The quit request is a flag and an eventfd that any
  // thread may signal, so there is nothing to bind.
  void AttachToCurrentThread() override {}

  // Listener thread.
  bool RegisterHotKey(int id, uint32_t virtualKey) override {
    refusal_ = KeyRefusal::NoDisplay;
    if (!connection_.connected() && (connectFailed_ || quit_.fd() < 0 || !connection_.Connect(socketPath_))) {
      connectFailed_ = true;
      return false;
    }
    std::string reply;
    if (!Ask("register " + std::to_string(id) + " " + std::to_string(virtualKey), &reply)) return false;
    refusal_ = KeyRefusal::Held;
    return reply == "ok";
  }

  // Listener thread.
  KeyRefusal WhyRefused() const override { return refusal_; }

  // Listener thread.
  KeyMessage GetMessage() override {
    for (;;) {
      if (!pending_.empty()) {
        const KeyMessage next = pending_.front();
        pending_.pop_front();
        return next;
      }
      if (!connection_.connected()) {
        if (quit_.posted()) return {KeyMessage::Kind::Quit, 0, nullptr};
        return {KeyMessage::Kind::Disconnected, 0, "no fake input server connection"};
      }
      std::string line;
      if (connection_.TakeLine(&line)) {
        Queue(line);
        continue;
      }
      // Once the quit request is in, what the socket already holds is still
      // taken, without waiting for more, and for a short grace at most.
      const bool quitting = quit_.posted();
      if (quitting && quitSeenAt_ < 0) quitSeenAt_ = MonotonicMilliseconds();
      if (quitting && MonotonicMilliseconds() - quitSeenAt_ > kQuitGraceMilliseconds) {
        return {KeyMessage::Kind::Quit, 0, nullptr};
      }
      pollfd fds[2] = {{connection_.fd(), POLLIN, 0}, {quit_.fd(), POLLIN, 0}};
      const int ready = poll(fds, quitting ? 1 : 2, quitting ? 0 : -1);
      if (quitting && ready == 0) return {KeyMessage::Kind::Quit, 0, nullptr};
      if (ready < 0) {
        if (errno == EINTR) continue;
        return {KeyMessage::Kind::Failed, 0, "waiting on the fake input server failed"};
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !connection_.Fill()) {
        connection_.Close();
        if (quitting) return {KeyMessage::Kind::Quit, 0, nullptr};
        return {KeyMessage::Kind::Disconnected, 0, "fake input server connection lost"};
      }
    }
  }

  // Listener thread. Waits for the server to confirm, so that the keys are
  // free for the next holder when this returns.
  void ReleaseKeys() override {
    std::string reply;
    if (connection_.connected()) Ask("release", &reply);
    connection_.Close();
  }

  // Any thread.
  void PostQuit() override { quit_.Post(); }
  // Any thread.
  bool QuitPosted() const override { return quit_.posted(); }

 private:
  // Listener thread. A press line becomes a HotKey message; anything else
  // the server sends unasked (a key release) is an Other message.
  void Queue(const std::string& line) {
    if (line.rfind("hotkey ", 0) == 0) {
      pending_.push_back({KeyMessage::Kind::HotKey, std::strtoull(line.c_str() + 7, nullptr, 10), nullptr});
    } else {
      pending_.push_back({KeyMessage::Kind::Other, 0, nullptr});
    }
  }

  // Listener thread. Sends a request and waits for its reply; what the
  // server sends unasked meanwhile is queued for GetMessage.
  bool Ask(const std::string& request, std::string* reply) {
    if (!connection_.Send(request)) return false;
    for (;;) {
      if (connection_.ReadLine(reply, kReplyTimeoutMilliseconds) != LineConnection::Read::Line) return false;
      if (reply->rfind("hotkey ", 0) != 0 && reply->rfind("keyup ", 0) != 0) return true;
      Queue(*reply);
    }
  }

  const std::string socketPath_;  // empty when VOLKNOB_FAKE_DIR is unset, which fails the connection
  QuitSignal quit_;
  LineConnection connection_;
  bool connectFailed_ = false;
  KeyRefusal refusal_ = KeyRefusal::Held;  // of the last registration
  int64_t quitSeenAt_ = -1;                // monotonic ms when GetMessage first saw the quit request
  std::deque<KeyMessage> pending_;
};

}  // namespace

std::unique_ptr<KeySource> KeySource::Create() { return std::make_unique<ServerKeySource>(); }

}  // namespace volknob
