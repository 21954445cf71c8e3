#include "pulse/pulse_subscription.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace volknob {
namespace {

constexpr std::chrono::milliseconds kFirstRetryPause{100};
// How long a start waits for a server before reporting it lost.
constexpr std::chrono::milliseconds kSettleLimit{500};
constexpr std::chrono::milliseconds kLongestRetryPause{2000};
constexpr std::chrono::milliseconds kTurnWaitSlice{20};

}  // namespace

bool PulseSubscription::Start() {
  settleBy_ = SteadyClock::now() + kSettleLimit;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The thread reports the server lost at the bound; this wait does not
  // outlast it for a thread kept from running.
  settledChanged_.wait_until(lock, settleBy_, [this] { return settled_ || quit_; });
  return true;
}

void PulseSubscription::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    if (loop_ != nullptr) library_->mainloop_wakeup(loop_);
  }
  pauseEnded_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PulseSubscription::Settle() {
  std::lock_guard<std::mutex> lock(mutex_);
  settled_ = true;
  settledChanged_.notify_all();
}

bool PulseSubscription::quitting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

void PulseSubscription::Run() {
  // Named, so tools and tests can tell it apart (prctl names the calling thread).
  prctl(PR_SET_NAME, "volknob-watch");
  if (library_ == nullptr) {
    // Nothing to watch, but the application hears that there is no audio system.
    subscriber_.OnServerLost();
    Settle();
    std::unique_lock<std::mutex> lock(mutex_);
    pauseEnded_.wait(lock, [this] { return quit_; });
    return;
  }
  auto pause = kFirstRetryPause;
  // A server that is not there at the start is reported as lost too, so
  // the application hears of it either way, and of its coming back.
  while (!quitting()) {
    if (Watch()) pause = kFirstRetryPause;
    if (quitting()) break;
    ReportLost();
    std::unique_lock<std::mutex> lock(mutex_);
    pauseEnded_.wait_for(lock, pause, [this] { return quit_; });
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

void PulseSubscription::ReportLost() {
  if (reportedLost_) return;
  reportedLost_ = true;
  subscriber_.OnServerLost();
  Settle();
}

bool PulseSubscription::LateToSettle() {
  if (reportedLost_ || SteadyClock::now() < settleBy_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return !settled_;
}

// Connect, subscribe, let the subscriber take the server's state, then
// hand on events until the connection ends or a quit request comes. A
// handshake that outlasts the start's bound goes on after the loss is
// reported; a connection whose first state outlasts it is dropped, for the
// next one to report that state in full.
bool PulseSubscription::Watch() {
  pa_mainloop* loop = library_->mainloop_new();
  if (loop == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = loop;
  }
  const PulseLibrary& pulse = *library_;
  context_ = pulse.context_new(pulse.mainloop_get_api(loop), clientName_);
  bool watched = false;
  if (context_ != nullptr && TakeTurn()) {
    const bool connecting = pulse.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (connecting && !quitting() && state() != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state())) {
      Iterate(loop);
      if (LateToSettle()) ReportLost();
    }
    if (state() == PA_CONTEXT_READY) NoteServerAnswered();
    GiveHandshakeTurn();
    if (connecting && !quitting() && state() == PA_CONTEXT_READY) {
      watched = true;
      pulse.context_set_subscribe_callback(context_, OnServerEvent, this);
      Unref(pulse.context_subscribe(context_, mask_, nullptr, nullptr));
      subscriber_.OnConnected(reportedLost_);
      reportedLost_ = false;
      while (!quitting() && state() == PA_CONTEXT_READY && !LateToSettle()) Iterate(loop);
    }
  }
  if (context_ != nullptr) {
    FinishHandshakeBeforeDrop(pulse, loop, context_);
    pulse.context_disconnect(context_);
    pulse.context_unref(context_);
    context_ = nullptr;
  }
  subscriber_.OnDisconnected();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = nullptr;
  }
  pulse.mainloop_free(loop);
  return watched;
}

bool PulseSubscription::TakeTurn() {
  while (!quitting()) {
    const auto now = SteadyClock::now();
    if (TakeHandshakeTurn(now, now + kTurnWaitSlice)) return true;
    if (LateToSettle()) ReportLost();
  }
  return false;
}

void PulseSubscription::Iterate(pa_mainloop* loop) {
  const PulseLibrary& pulse = *library_;
  // Without a bound still to keep, the loop sleeps until woken.
  int timeoutUs = -1;
  if (!reportedLost_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!settled_) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(settleBy_ - SteadyClock::now()).count();
      timeoutUs = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
  }
  bool failed = pulse.mainloop_prepare(loop, timeoutUs) < 0;
  // The prepare empties the loop's wakeup pipe, so a quit request's wakeup
  // sent since the caller looked at the request is gone: wake the poll for it
  // again. A request that comes after this look wakes it itself.
  if (!failed && quitting()) pulse.mainloop_wakeup(loop);
  failed = failed || pulse.mainloop_poll(loop) < 0 || pulse.mainloop_dispatch(loop) < 0;
  if (failed) pulse.context_disconnect(context_);
}

void PulseSubscription::OnServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index, void* userdata) {
  static_cast<PulseSubscription*>(userdata)->subscriber_.OnEvent(event, index);
}

}  // namespace volknob
