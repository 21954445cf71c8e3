// A connection of its own to the sound server, subscribed to some of its
// events, on a thread that sleeps in poll() until the server sends
// something: what every libpulse watcher is built on. The subscription
// connects (taking its turn at the handshake), subscribes, and hands each
// event to its subscriber. When the server goes away it tells the
// subscriber, reconnects with a growing pause, and says whether a
// connection is a reconnection. A server that has not let the first
// connection settle within the start's bound (stopped, or too busy) is
// reported lost as well, and its state reported in full once it answers.
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/subscribe.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pulse/pulse_client.h"

namespace volknob {

// What a watcher does with its connection. Watcher thread, every call.
class PulseSubscriber {
 public:
  virtual ~PulseSubscriber() = default;
  // The connection is ready and subscribed: send the first requests, and
  // call Settle() once what they bring is known. `reconnected`: the server
  // was reported lost before.
  virtual void OnConnected(bool reconnected) = 0;
  virtual void OnEvent(pa_subscription_event_type_t event, uint32_t index) = 0;
  // The connection ended; requests in flight never answer.
  virtual void OnDisconnected() = 0;
  // The server is gone, or missing from the start: forget everything and say so.
  virtual void OnServerLost() = 0;
};

class PulseSubscription {
 public:
  // `pulse` is null where libpulse is missing.
  PulseSubscription(const PulseLibrary* pulse, pa_subscription_mask_t mask, const char* clientName,
                    PulseSubscriber& subscriber)
      : library_(pulse), mask_(mask), clientName_(clientName), subscriber_(subscriber) {}
  PulseSubscription(const PulseSubscription&) = delete;
  PulseSubscription& operator=(const PulseSubscription&) = delete;
  ~PulseSubscription() { Stop(); }

  // Starts the thread. Returns once the subscriber settled, or the server
  // turned out missing or was reported lost for not answering within the
  // start's bound; false when no thread could start. Any thread but the
  // watcher's.
  bool Start();
  // Ends the thread, even while the server is frozen. The subscriber calls
  // it before its own state goes. Any thread but the watcher's.
  void Stop();

  // Lets Start() return. Watcher thread.
  void Settle();
  // The connection's, for the subscriber's requests. Watcher thread.
  const PulseLibrary& pulse() const { return *library_; }
  pa_context* context() const { return context_; }
  // Gives back an operation whose answer goes to a callback. Watcher thread.
  void Unref(pa_operation* operation) const {
    if (operation != nullptr) library_->operation_unref(operation);
  }

 private:
  // Watcher thread, from here on.
  void Run();
  // One connection's life; true if it got as far as watching.
  bool Watch();
  // A turn at the handshake, waited for in slices that a quit request ends.
  bool TakeTurn();
  // Sleeps until the server sends something, a quit request wakes the loop,
  // or the start's bound passes while the first connection is unsettled.
  void Iterate(pa_mainloop* loop);
  // Tells the subscriber, once, that the server is lost, and lets Start()
  // return.
  void ReportLost();
  // Whether the start's bound passed before the first connection settled
  // and the server is not reported lost yet.
  bool LateToSettle();
  pa_context_state_t state() const { return library_->context_get_state(context_); }
  bool quitting();
  static void OnServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index, void* userdata);

  const PulseLibrary* library_;
  const pa_subscription_mask_t mask_;
  const char* const clientName_;
  PulseSubscriber& subscriber_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable pauseEnded_;
  std::condition_variable settledChanged_;
  bool quit_ = false;
  bool settled_ = false;
  pa_mainloop* loop_ = nullptr;  // the running loop, for a quit request to wake

  // Watcher thread only, from the start on.
  SteadyClock::time_point settleBy_;  // the start's bound
  bool reportedLost_ = false;         // the subscriber heard that the server is lost, and not of it since
  pa_context* context_ = nullptr;
};

}  // namespace volknob
