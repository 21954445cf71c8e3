// The subscription's thread against a private PulseAudio server: a stop
// ends it at whichever point of its loop the request finds it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pulse/pulse_subscription.h"
#include "pulse_server.h"

namespace volknob {
namespace {

using namespace std::chrono_literals;

// A libpulse whose loop, once armed, holds the watcher thread at the start
// of its next pa_mainloop_prepare() until a wakeup has been sent: the stop's
// request then comes between the thread's last look at it and the wait.
struct HeldPrepare {
  std::mutex mutex;
  std::condition_variable changed;
  const PulseLibrary* real = nullptr;
  bool armed = false;
  bool holding = false;
  bool woken = false;
  pa_mainloop* loop = nullptr;
} held;

int PrepareAfterWakeup(pa_mainloop* loop, int timeout) {
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    if (held.armed) {
      held.armed = false;
      held.holding = true;
      held.loop = loop;
      held.changed.notify_all();
      held.changed.wait_for(lock, 5s, [] { return held.woken; });
    }
  }
  return held.real->mainloop_prepare(loop, timeout);
}

// Noted once sent, so that the held prepare comes after it.
void NotedWakeup(pa_mainloop* loop) {
  held.real->mainloop_wakeup(loop);
  {
    const std::lock_guard<std::mutex> lock(held.mutex);
    held.woken = true;
  }
  held.changed.notify_all();
}

// Settles once the server has answered everything sent so far, and arms
// the held prepare, which is then the watch's first wait with nothing due.
class ArmingSubscriber final : public PulseSubscriber {
 public:
  void Attach(PulseSubscription* subscription) { subscription_ = subscription; }
  void OnConnected(bool) override {
    // Answered after the subscription, which was sent first.
    subscription_->Unref(
        subscription_->pulse().context_get_server_info(subscription_->context(), OnAnswered, subscription_));
  }
  void OnEvent(pa_subscription_event_type_t, uint32_t) override {}
  void OnDisconnected() override {}
  void OnServerLost() override {}

 private:
  static void OnAnswered(pa_context*, const pa_server_info*, void* userdata) {
    {
      const std::lock_guard<std::mutex> lock(held.mutex);
      held.armed = true;
    }
    static_cast<PulseSubscription*>(userdata)->Settle();
  }

 private:
  PulseSubscription* subscription_ = nullptr;
};

TEST(PulseSubscriptionTest, AStopThatComesJustBeforeTheWaitEndsTheThread) {
  if (!PulseInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_NE(Pulse(), nullptr);
  PulseLibrary library = *Pulse();
  held.real = Pulse();
  library.mainloop_prepare = PrepareAfterWakeup;
  library.mainloop_wakeup = NotedWakeup;

  ArmingSubscriber subscriber;
  PulseSubscription subscription(&library, PA_SUBSCRIPTION_MASK_SINK, "volknob-test", subscriber);
  subscriber.Attach(&subscription);
  ASSERT_TRUE(subscription.Start());
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, 5s, [] { return held.holding; })) << "the watch never waited";
  }

  std::mutex mutex;
  std::condition_variable stopped;
  bool done = false;
  std::thread stopper([&] {
    subscription.Stop();
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    stopped.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  const bool ended = stopped.wait_for(lock, 2s, [&] { return done; });
  EXPECT_TRUE(ended) << "the stop's wakeup was lost: the thread still waits";
  // Lets a thread that missed the stop go, so the test ends either way.
  if (!ended) held.real->mainloop_wakeup(held.loop);
  lock.unlock();
  stopper.join();
}

}  // namespace
}  // namespace volknob
