// A subscription to the fake audio server (test/fake/server.js) on a thread
// of its own, which sleeps in poll() on the connection and a quit eventfd:
// the watchers of the fake platform's devices and applications are one each.
// When the server goes away the subscription says so, reconnects with a
// growing pause, and subscribes again.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener/quit_signal_posix.h"

namespace volknob {

// What a subscription tells; every member runs on its thread.
class SubscriptionClient {
 public:
  virtual ~SubscriptionClient() = default;
  // Subscribed: `records` are the reply's words after "subscribed";
  // `reconnected` when the server was lost before (or missing at the start).
  virtual void OnSubscribed(const std::vector<std::string>& records, bool reconnected) = 0;
  // A line the server pushed, as words.
  virtual void OnPush(const std::vector<std::string>& words) = 0;
  // The server went away, or was missing at the start.
  virtual void OnLost() = 0;
};

class ServerSubscription {
 public:
  // JavaScript thread: the environment is read here. `request` subscribes.
  ServerSubscription(std::string request, SubscriptionClient& client);
  // Any thread but the subscription's.
  ~ServerSubscription();
  ServerSubscription(const ServerSubscription&) = delete;
  ServerSubscription& operator=(const ServerSubscription&) = delete;

  // Returns once subscribed, or once the server was found missing, or after
  // a bound. False when it cannot wait or start its thread.
  bool Start();

 private:
  void Run();
  bool Watch(bool reconnected);
  bool QuitWithin(int milliseconds);
  void Settle();

  const std::string socketPath_;  // empty when VOLKNOB_FAKE_DIR is unset, which fails the connection
  const std::string request_;
  SubscriptionClient& client_;
  QuitSignal quit_;
  std::mutex mutex_;
  std::condition_variable settledChanged_;
  bool settled_ = false;
  std::thread thread_;
};

}  // namespace volknob
