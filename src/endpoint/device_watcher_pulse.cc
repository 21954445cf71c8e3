// Device changes over libpulse: one connection of its own, subscribed to
// sink, source and server events, on a thread that sleeps in poll() until
// the server sends something. Each event names a device by index; the
// watcher asks for that device's state and reports it if it differs from
// what it knew. While a request for a device is in flight, further events
// for it only mark it for one more request, so a burst of changes costs a
// few requests and the last state always arrives.
//
// When the server goes away the watcher says so, reconnects with a growing
// pause, and then reports every device's current state again.
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "endpoint/device_watcher.h"
#include "endpoint/pulse_client.h"
#include "endpoint/pulse_device_info.h"

namespace volknob {
namespace {

constexpr std::chrono::milliseconds kFirstRetryPause{100};
constexpr std::chrono::milliseconds kSettleLimit{1000};
constexpr std::chrono::milliseconds kLongestRetryPause{2000};
constexpr std::chrono::milliseconds kTurnWaitSlice{20};

using Kind = DeviceChange::Kind;

class PulseDeviceWatcher;

// One request for a device's state, until its answer ends.
struct Request {
  PulseDeviceWatcher* self;
  uint32_t index;
  bool sink;
};

// What the watcher knows of one kind of device, by the server's index.
struct Known {
  std::map<uint32_t, DeviceState> devices;
  std::set<uint32_t> inFlight;  // a request for its state is out
  std::set<uint32_t> again;     // changed again while that request was out
  std::string defaultName;
};

class PulseDeviceWatcher final : public DeviceWatcher {
 public:
  // `pulse` is null where libpulse is missing.
  PulseDeviceWatcher(const PulseLibrary* pulse, DeviceChangeSink& sink) : library_(pulse), sink_(sink) {}

  // Any thread but the watcher's.
  ~PulseDeviceWatcher() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      if (loop_ != nullptr) library_->mainloop_wakeup(loop_);
    }
    pauseEnded_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Returns once the watcher is subscribed and knows every device, so that
  // a change made right after is reported; or once the server turned out
  // missing; or after a bound, for a server that does not answer.
  bool Start() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    settledChanged_.wait_for(lock, kSettleLimit, [this] { return settled_ || quit_; });
    return true;
  }

 private:
  // Watcher thread.
  void Run() {
    // Named, so tools and tests can tell it apart (prctl names the calling thread).
    prctl(PR_SET_NAME, "volknob-watch");
    if (library_ == nullptr) {
      // Nothing to watch, but the application hears that there is no audio system.
      sink_.OnChange({Kind::ServerLost, {}});
      Settle();
      std::unique_lock<std::mutex> lock(mutex_);
      pauseEnded_.wait(lock, [this] { return quit_; });
      return;
    }
    auto pause = kFirstRetryPause;
    // A server that is not there at the start is reported as lost too, so
    // the application hears of it either way, and of its coming back.
    bool reportedLost = false;
    while (!quitting()) {
      if (Watch(reportedLost)) {
        reportedLost = false;
        pause = kFirstRetryPause;
      }
      if (quitting()) break;
      if (!reportedLost) {
        Forget();
        sink_.OnChange({Kind::ServerLost, {}});
        reportedLost = true;
        Settle();
      }
      std::unique_lock<std::mutex> lock(mutex_);
      pauseEnded_.wait_for(lock, pause, [this] { return quit_; });
      pause = std::min(pause * 2, kLongestRetryPause);
    }
  }

  // Watcher thread. One connection's life: connect, subscribe, take every
  // device's state, then handle events until the connection ends or a quit
  // request comes. True if it got as far as watching.
  bool Watch(bool reconnected) {
    pa_mainloop* loop = pulse().mainloop_new();
    if (loop == nullptr) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = loop;
    }
    context_ = pulse().context_new(pulse().mainloop_get_api(loop), "volknob watcher");
    bool watched = false;
    if (context_ != nullptr && TakeTurn()) {
      const bool connecting = pulse().context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
      while (connecting && !quitting() && state() != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state())) Iterate(loop);
      if (state() == PA_CONTEXT_READY) NoteServerAnswered();
      GiveHandshakeTurn();
      if (connecting && !quitting() && state() == PA_CONTEXT_READY) {
        watched = true;
        reconnected_ = reconnected;
        reportedBack_ = false;
        pulse().context_set_subscribe_callback(context_, OnEvent, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        Unref(pulse().context_subscribe(context_, mask, nullptr, nullptr));
        Unref(pulse().context_get_server_info(context_, OnServer, this));
        Unref(pulse().context_get_sink_info_list(context_, OnSinkListed, this));
        Unref(pulse().context_get_source_info_list(context_, OnSourceListed, this));
        while (!quitting() && state() == PA_CONTEXT_READY) Iterate(loop);
      }
    }
    if (context_ != nullptr) {
      FinishHandshakeBeforeDrop(pulse(), loop, context_);
      pulse().context_disconnect(context_);
      pulse().context_unref(context_);
      context_ = nullptr;
    }
    // Requests cut off with the connection never answer.
    requests_.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_ = nullptr;
    }
    pulse().mainloop_free(loop);
    return watched;
  }

  // Watcher thread. Waits for a turn at the handshake in short slices, so
  // that a quit request ends the wait; false on one.
  bool TakeTurn() {
    while (!quitting()) {
      const auto now = SteadyClock::now();
      if (TakeHandshakeTurn(now, now + kTurnWaitSlice)) return true;
    }
    return false;
  }

  // Watcher thread. Sleeps until the server sends something or a quit
  // request wakes the loop.
  void Iterate(pa_mainloop* loop) {
    if (pulse().mainloop_iterate(loop, 1, nullptr) < 0) pulse().context_disconnect(context_);
  }

  const PulseLibrary& pulse() const { return *library_; }

  pa_context_state_t state() const { return pulse().context_get_state(context_); }

  bool quitting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_;
  }

  void Unref(pa_operation* operation) {
    if (operation != nullptr) pulse().operation_unref(operation);
  }

  // Lets Start() return.
  void Settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = true;
    settledChanged_.notify_all();
  }

  void Forget() {
    sinks_ = Known();
    sources_ = Known();
  }

  // Watcher thread, from here on: libpulse's callbacks and what they call.
  static void OnEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index, void* userdata) {
    auto* self = static_cast<PulseDeviceWatcher*>(userdata);
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      self->Unref(self->pulse().context_get_server_info(self->context_, OnServer, self));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->Removed(sink ? self->sinks_ : self->sources_, index);
      } else {
        self->Refresh(sink, index);
      }
    }
  }

  void Refresh(bool sink, uint32_t index) {
    Known& known = sink ? sinks_ : sources_;
    if (known.inFlight.count(index) != 0) {
      known.again.insert(index);
      return;
    }
    known.inFlight.insert(index);
    requests_.push_front({this, index, sink});
    Request* request = &requests_.front();
    pa_operation* operation = sink ? pulse().context_get_sink_info_by_index(context_, index, OnSink, request)
                                   : pulse().context_get_source_info_by_index(context_, index, OnSource, request);
    if (operation == nullptr) {
      Answered(*request);
      return;
    }
    Unref(operation);
  }

  void Removed(Known& known, uint32_t index) {
    const auto found = known.devices.find(index);
    if (found == known.devices.end()) return;
    const DeviceState last = found->second;
    known.devices.erase(found);
    known.again.erase(index);
    sink_.OnChange({Kind::Removed, last});
  }

  // A device's state arrived: report what changed. `initial` is the list
  // taken when the connection became ready.
  void Arrived(Known& known, uint32_t index, DeviceState state, bool initial) {
    state.isDefault = state.id == known.defaultName;
    const auto found = known.devices.find(index);
    const bool added = found == known.devices.end();
    const bool changed = added || found->second.level != state.level || found->second.muted != state.muted ||
                         found->second.name != state.name;
    known.devices[index] = state;
    // The first list of a watcher only records; after a reconnection every
    // device is reported again.
    if (initial && !reconnected_) return;
    if (added) {
      sink_.OnChange({Kind::Added, state});
    } else if (changed) {
      sink_.OnChange({Kind::Changed, state});
    }
  }

  // The request for a device's state is over (answered, or the device is
  // gone, whose removal event follows): ask again if it changed meanwhile.
  void Answered(const Request& request) {
    const uint32_t index = request.index;
    const bool sink = request.sink;
    requests_.remove_if([&request](const Request& each) { return &each == &request; });
    Known& known = sink ? sinks_ : sources_;
    known.inFlight.erase(index);
    if (known.again.erase(index) != 0) Refresh(sink, index);
  }

  static void OnSink(pa_context*, const pa_sink_info* info, int, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseDeviceWatcher* self = request->self;
    if (info == nullptr) {
      self->Answered(*request);
      return;
    }
    self->Arrived(self->sinks_, info->index, DeviceStateOf(self->pulse(), *info, DeviceKind::Output), false);
  }

  static void OnSource(pa_context*, const pa_source_info* info, int, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    PulseDeviceWatcher* self = request->self;
    if (info == nullptr) {
      self->Answered(*request);
      return;
    }
    if (!IsMonitor(*info)) {
      self->Arrived(self->sources_, info->index, DeviceStateOf(self->pulse(), *info, DeviceKind::Input), false);
    }
  }

  static void OnSinkListed(pa_context*, const pa_sink_info* info, int, void* userdata) {
    auto* self = static_cast<PulseDeviceWatcher*>(userdata);
    if (info != nullptr) {
      self->Arrived(self->sinks_, info->index, DeviceStateOf(self->pulse(), *info, DeviceKind::Output), true);
    }
  }

  // The last of the requests made when the connection became ready: at its
  // end the subscription is in and every device known.
  static void OnSourceListed(pa_context*, const pa_source_info* info, int, void* userdata) {
    auto* self = static_cast<PulseDeviceWatcher*>(userdata);
    if (info == nullptr) {
      self->Settle();
    } else if (!IsMonitor(*info)) {
      self->Arrived(self->sources_, info->index, DeviceStateOf(self->pulse(), *info, DeviceKind::Input), true);
    }
  }

  static void OnServer(pa_context*, const pa_server_info* info, void* userdata) {
    if (info == nullptr) return;
    auto* self = static_cast<PulseDeviceWatcher*>(userdata);
    if (self->reconnected_ && !self->reportedBack_) {
      self->reportedBack_ = true;
      self->sink_.OnChange({Kind::ServerBack, {}});
    }
    self->NewDefault(self->sinks_, info->default_sink_name);
    self->NewDefault(self->sources_, info->default_source_name);
  }

  // The device that was the default is reported first, as changed, so that
  // a copy of the list that follows the changes never holds two defaults.
  void NewDefault(Known& known, const char* name) {
    const std::string now = name != nullptr ? name : "";
    if (now == known.defaultName) return;
    const bool first = known.defaultName.empty() && known.devices.empty();
    known.defaultName = now;
    DeviceState* chosen = nullptr;
    for (auto& [index, device] : known.devices) {
      const bool was = device.isDefault;
      device.isDefault = device.id == now;
      if (first) continue;
      if (was && !device.isDefault) sink_.OnChange({Kind::Changed, device});
      if (device.isDefault) chosen = &device;
    }
    if (chosen != nullptr) sink_.OnChange({Kind::DefaultChanged, *chosen});
  }

  const PulseLibrary* library_;
  DeviceChangeSink& sink_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable pauseEnded_;
  std::condition_variable settledChanged_;
  bool quit_ = false;
  bool settled_ = false;
  pa_mainloop* loop_ = nullptr;  // the running loop, for a quit request to wake

  // Watcher thread only.
  pa_context* context_ = nullptr;
  Known sinks_;
  Known sources_;
  std::list<Request> requests_;  // in flight; a list, so each keeps its address
  bool reconnected_ = false;
  bool reportedBack_ = false;
};

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::Start(DeviceChangeSink& sink) {
  auto watcher = std::make_unique<PulseDeviceWatcher>(Pulse(), sink);
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace volknob
