// Device changes over libpulse, on a subscription (pulse_subscription.h) to
// sink, source and server events. Each event names a device by index; the
// watcher asks for that device's state and reports it if it differs from
// what it knew. While a request for a device is in flight, further events
// for it only mark it for one more request, so a burst of changes costs a
// few requests and the last state always arrives.
//
// After the server comes back every device's current state is reported again.
#include <map>
#include <string>

#include "devices/device_watcher.h"
#include "pulse/pulse_client.h"
#include "pulse/pulse_device_info.h"
#include "pulse/pulse_requests.h"
#include "pulse/pulse_subscription.h"

namespace volknob {
namespace {

using Kind = DeviceChange::Kind;

// What the watcher knows of one kind of device, by the server's index.
struct Known {
  std::map<uint32_t, DeviceState> devices;
  std::string defaultName;
};

class PulseDeviceWatcher final : public DeviceWatcher, private PulseSubscriber {
  // Requests by whether they are for a sink (else a source).
  using Request = PulseRequests<PulseDeviceWatcher, bool>::Request;

 public:
  // `pulse` is null where libpulse is missing.
  PulseDeviceWatcher(const PulseLibrary* pulse, DeviceChangeSink& sink)
      : sink_(sink),
        subscription_(pulse,
                      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER),
                      "volknob watcher", *this) {}

  // Any thread but the watcher's.
  ~PulseDeviceWatcher() override { subscription_.Stop(); }

  // Returns once the watcher is subscribed and knows every device, so that
  // a change made right after is reported; or once the server turned out
  // missing; or after a bound, for a server that does not answer.
  bool Start() { return subscription_.Start(); }

 private:
  const PulseLibrary& pulse() const { return subscription_.pulse(); }
  pa_context* context() const { return subscription_.context(); }
  void Unref(pa_operation* operation) const { subscription_.Unref(operation); }

  // Watcher thread, from here on: the subscription's calls, libpulse's
  // callbacks and what they call.
  void OnConnected(bool reconnected) override {
    reconnected_ = reconnected;
    reportedBack_ = false;
    Unref(pulse().context_get_server_info(context(), OnServer, this));
    Unref(pulse().context_get_sink_info_list(context(), OnSinkListed, this));
    Unref(pulse().context_get_source_info_list(context(), OnSourceListed, this));
  }

  // Requests cut off with the connection never answer.
  void OnDisconnected() override { requests_.Disconnected(); }

  void OnServerLost() override {
    sinks_ = Known();
    sources_ = Known();
    requests_.ServerLost();
    sink_.OnChange({Kind::ServerLost, {}});
  }

  void OnEvent(pa_subscription_event_type_t event, uint32_t index) override {
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      Unref(pulse().context_get_server_info(context(), OnServer, this));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        Removed(sink, index);
      } else {
        Refresh(sink, index);
      }
    }
  }

  void Refresh(bool sink, uint32_t index) {
    Request* request = requests_.Begin(this, sink, index);
    if (request == nullptr) return;
    pa_operation* operation = sink ? pulse().context_get_sink_info_by_index(context(), index, OnSink, request)
                                   : pulse().context_get_source_info_by_index(context(), index, OnSource, request);
    if (operation == nullptr) {
      Answered(*request);
      return;
    }
    Unref(operation);
  }

  void Removed(bool sink, uint32_t index) {
    Known& known = sink ? sinks_ : sources_;
    const auto found = known.devices.find(index);
    if (found == known.devices.end()) return;
    const DeviceState last = found->second;
    known.devices.erase(found);
    requests_.Removed(sink, index);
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
    const bool sink = request.facility;
    if (requests_.End(request)) Refresh(sink, index);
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
      self->subscription_.Settle();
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

  DeviceChangeSink& sink_;

  // Watcher thread only.
  Known sinks_;
  Known sources_;
  PulseRequests<PulseDeviceWatcher, bool> requests_;
  bool reconnected_ = false;
  bool reportedBack_ = false;
  PulseSubscription subscription_;
};

}  // namespace

std::unique_ptr<DeviceWatcher> DeviceWatcher::Start(DeviceChangeSink& sink) {
  auto watcher = std::make_unique<PulseDeviceWatcher>(Pulse(), sink);
  if (!watcher->Start()) return nullptr;
  return watcher;
}

}  // namespace volknob
