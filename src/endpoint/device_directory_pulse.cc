// Every sink and source of the sound server over libpulse, monitor sources
// left out: a sink's monitor is not a device the user picks. A device's id is
// its name on the server, which stays the same while it exists and across
// server restarts.
#include <pulse/def.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "endpoint/device_directory.h"
#include "endpoint/pulse_client.h"
#include "endpoint/pulse_device_info.h"
#include "endpoint/sink_volume_grid.h"

namespace volknob {
namespace {

constexpr char kDefaultSource[] = "@DEFAULT_SOURCE@";

// A device as the server described it, with what a write needs.
struct PulseDevice {
  DeviceState state;
  uint32_t index = PA_INVALID_INDEX;
  pa_cvolume volume{};
};

struct Collected {
  const PulseLibrary* pulse;
  std::vector<PulseDevice> found;
};

struct ServerDefaults {
  bool answered = false;
  std::string sink;
  std::string source;
};

template <typename Info>
PulseDevice Describe(const PulseLibrary& pulse, const Info& info, DeviceKind kind) {
  PulseDevice device;
  device.state = DeviceStateOf(pulse, info, kind);
  device.index = info.index;
  device.volume = info.volume;
  return device;
}

void OnSink(pa_context*, const pa_sink_info* info, int, void* userdata) {
  if (info == nullptr) return;  // end of the list, or "no such entity"
  auto* lookup = static_cast<Collected*>(userdata);
  lookup->found.push_back(Describe(*lookup->pulse, *info, DeviceKind::Output));
}

void OnSource(pa_context*, const pa_source_info* info, int, void* userdata) {
  if (info == nullptr || IsMonitor(*info)) return;
  auto* lookup = static_cast<Collected*>(userdata);
  lookup->found.push_back(Describe(*lookup->pulse, *info, DeviceKind::Input));
}

void OnServer(pa_context*, const pa_server_info* info, void* userdata) {
  auto* defaults = static_cast<ServerDefaults*>(userdata);
  if (info == nullptr) return;
  defaults->answered = true;
  defaults->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
  defaults->source = info->default_source_name != nullptr ? info->default_source_name : "";
}

void OnAccepted(pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

void OnServerEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
  ++*static_cast<uint64_t*>(userdata);
}

// Whether the server names `device` as the default of its kind.
PulseOutcome ReadIsDefault(PulseConnection& connection, const DeviceState& device, bool* isDefault,
                           SteadyClock::time_point deadline) {
  ServerDefaults defaults;
  pa_operation* read = connection.pulse().context_get_server_info(connection.context(), OnServer, &defaults);
  if (!connection.Await(read, deadline) || !defaults.answered) return PulseOutcome::ConnectionLost;
  *isDefault = (device.kind == DeviceKind::Output ? defaults.sink : defaults.source) == device.id;
  return PulseOutcome::Done;
}

// Waits, after the server accepted `device` as the new default, until it
// names it so. PulseAudio does at once; PipeWire's pulse server passes the
// choice to its session manager, which makes it a moment later and then
// tells of a server change. For that wait the connection hears server
// events, and stops hearing them after.
PulseOutcome AwaitDefault(PulseConnection& connection, const DeviceState& device, SteadyClock::time_point deadline) {
  bool isDefault = false;
  PulseOutcome outcome = ReadIsDefault(connection, device, &isDefault, deadline);
  if (outcome != PulseOutcome::Done || isDefault) return outcome;
  const PulseLibrary& pulse = connection.pulse();
  pa_context* context = connection.context();
  uint64_t events = 0;
  pulse.context_set_subscribe_callback(context, OnServerEvent, &events);
  // Sent before the next read, so every change after that read is heard.
  if (pa_operation* subscribed = pulse.context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
    pulse.operation_unref(subscribed);
  }
  for (;;) {
    const uint64_t seen = events;
    outcome = ReadIsDefault(connection, device, &isDefault, deadline);
    if (outcome != PulseOutcome::Done || isDefault) break;
    if (!connection.AwaitCondition([&events, seen] { return events != seen; }, deadline)) {
      outcome = PulseOutcome::ConnectionLost;
      break;
    }
  }
  // A connection dropped meanwhile took its context, and the callback, along.
  if (connection.ready()) {
    if (pa_operation* ended = pulse.context_subscribe(context, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr)) {
      pulse.operation_unref(ended);
    }
  }
  if (connection.context() == context) pulse.context_set_subscribe_callback(context, nullptr, nullptr);
  return outcome;
}

void MarkDefaults(const ServerDefaults& defaults, std::vector<PulseDevice>* devices) {
  for (PulseDevice& device : *devices) {
    const std::string& name = device.state.kind == DeviceKind::Output ? defaults.sink : defaults.source;
    device.state.isDefault = device.state.id == name;
  }
}

// Waits for every request sent; Done only when each was answered.
PulseOutcome AwaitAll(PulseConnection& connection, std::initializer_list<pa_operation*> operations,
                      SteadyClock::time_point deadline) {
  bool all = true;
  for (pa_operation* operation : operations) {
    // After a lost connection the rest are only given back.
    if (!connection.ready()) {
      if (operation != nullptr) connection.pulse().operation_unref(operation);
      all = false;
      continue;
    }
    all = connection.Await(operation, deadline) && all;
  }
  if (all) return PulseOutcome::Done;
  return connection.ready() ? PulseOutcome::Refused : PulseOutcome::ConnectionLost;
}

// Looks up one device, and the server's defaults with it, in one round trip.
PulseOutcome Find(PulseConnection& connection, const DeviceSelector& selector, PulseDevice* device,
                  SteadyClock::time_point deadline) {
  const PulseLibrary& pulse = connection.pulse();
  pa_context* context = connection.context();
  Collected lookup{&pulse, {}};
  ServerDefaults defaults;
  const bool byDefault = selector.id.empty();
  const bool output = !byDefault || selector.kind == DeviceKind::Output;
  const bool input = !byDefault || selector.kind == DeviceKind::Input;
  const char* sinkName = byDefault ? kDefaultSink : selector.id.c_str();
  const char* sourceName = byDefault ? kDefaultSource : selector.id.c_str();
  // A name the server does not know is an answer too, so each is awaited on its own.
  pa_operation* server = pulse.context_get_server_info(context, OnServer, &defaults);
  pa_operation* sink = output ? pulse.context_get_sink_info_by_name(context, sinkName, OnSink, &lookup) : nullptr;
  pa_operation* source =
      input ? pulse.context_get_source_info_by_name(context, sourceName, OnSource, &lookup) : nullptr;
  for (pa_operation* operation : {server, sink, source}) {
    if (operation != nullptr && connection.ready()) {
      connection.Await(operation, deadline);
    } else if (operation != nullptr) {
      pulse.operation_unref(operation);
    }
  }
  if (!connection.ready() || !defaults.answered) return PulseOutcome::ConnectionLost;
  // PipeWire answers for "X.monitor" with the sink X itself: only the device
  // of exactly that name counts.
  if (!byDefault) {
    lookup.found.erase(std::remove_if(lookup.found.begin(), lookup.found.end(),
                                      [&selector](const PulseDevice& each) { return each.state.id != selector.id; }),
                       lookup.found.end());
  }
  if (lookup.found.empty()) return PulseOutcome::Refused;
  MarkDefaults(defaults, &lookup.found);
  *device = lookup.found.front();  // a sink before a source of the same name
  return PulseOutcome::Done;
}

DeviceDirectory::Status StatusOf(PulseOutcome outcome) {
  switch (outcome) {
    case PulseOutcome::Done:
      return DeviceDirectory::Status::Done;
    case PulseOutcome::Refused:
      return DeviceDirectory::Status::UnknownDevice;
    case PulseOutcome::ConnectionLost:
      break;
  }
  return DeviceDirectory::Status::Unavailable;
}

class PulseDeviceDirectory final : public DeviceDirectory {
 public:
  Status List(std::vector<DeviceState>* devices) override {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    std::vector<PulseDevice> found;
    const PulseOutcome outcome =
        RunOnThreadConnection(*pulse, [&found](PulseConnection& connection, SteadyClock::time_point deadline) {
          const PulseLibrary& library = connection.pulse();
          Collected sinks{&library, {}};
          Collected sources{&library, {}};
          ServerDefaults defaults;
          pa_context* context = connection.context();
          const PulseOutcome listed = AwaitAll(connection,
                                               {library.context_get_server_info(context, OnServer, &defaults),
                                                library.context_get_sink_info_list(context, OnSink, &sinks),
                                                library.context_get_source_info_list(context, OnSource, &sources)},
                                               deadline);
          if (listed != PulseOutcome::Done) return PulseOutcome::ConnectionLost;
          found = std::move(sinks.found);
          found.insert(found.end(), sources.found.begin(), sources.found.end());
          MarkDefaults(defaults, &found);
          return PulseOutcome::Done;
        });
    if (outcome != PulseOutcome::Done) return Status::Unavailable;
    devices->clear();
    for (PulseDevice& device : found) devices->push_back(std::move(device.state));
    return Status::Done;
  }

  Status Read(const DeviceSelector& selector, DeviceState* state) override {
    PulseDevice device;
    const Status status = WithDevice(
        selector, &device, [](PulseConnection&, PulseDevice&, SteadyClock::time_point) { return PulseOutcome::Done; });
    if (status == Status::Done) *state = device.state;
    return status;
  }

  Status SetLevel(const DeviceSelector& selector, float level) override {
    PulseDevice device;
    return WithDevice(
        selector, &device, [level](PulseConnection& connection, PulseDevice& found, SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          // Scaling the channels keeps the balance; a mono write would not on PipeWire.
          pulse.cvolume_scale(&found.volume, LevelToSinkVolume(level));
          pa_operation* write = found.state.kind == DeviceKind::Output
                                    ? pulse.context_set_sink_volume_by_index(connection.context(), found.index,
                                                                             &found.volume, nullptr, nullptr)
                                    : pulse.context_set_source_volume_by_index(connection.context(), found.index,
                                                                               &found.volume, nullptr, nullptr);
          return connection.Await(write, deadline) ? PulseOutcome::Done : PulseOutcome::ConnectionLost;
        });
  }

  Status SetMute(const DeviceSelector& selector, bool muted) override {
    PulseDevice device;
    return WithDevice(
        selector, &device, [muted](PulseConnection& connection, PulseDevice& found, SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          pa_operation* write =
              found.state.kind == DeviceKind::Output
                  ? pulse.context_set_sink_mute_by_index(connection.context(), found.index, muted, nullptr, nullptr)
                  : pulse.context_set_source_mute_by_index(connection.context(), found.index, muted, nullptr, nullptr);
          return connection.Await(write, deadline) ? PulseOutcome::Done : PulseOutcome::ConnectionLost;
        });
  }

  Status SetDefault(const std::string& id) override {
    PulseDevice device;
    // The server says which kind the id names: a sink before a source.
    return WithDevice({id, DeviceKind::Output}, &device,
                      [](PulseConnection& connection, PulseDevice& found, SteadyClock::time_point deadline) {
                        const PulseLibrary& pulse = connection.pulse();
                        const char* name = found.state.id.c_str();
                        bool accepted = false;
                        pa_operation* write =
                            found.state.kind == DeviceKind::Output
                                ? pulse.context_set_default_sink(connection.context(), name, OnAccepted, &accepted)
                                : pulse.context_set_default_source(connection.context(), name, OnAccepted, &accepted);
                        if (!connection.Await(write, deadline)) return PulseOutcome::ConnectionLost;
                        // Refused: the device went since it was found.
                        return accepted ? AwaitDefault(connection, found.state, deadline) : PulseOutcome::Refused;
                      });
  }

 private:
  // Finds the device, then runs `then` on it within the same operation.
  template <typename Then>
  Status WithDevice(const DeviceSelector& selector, PulseDevice* device, Then then) {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    return StatusOf(RunOnThreadConnection(
        *pulse, [&selector, device, &then](PulseConnection& connection, SteadyClock::time_point deadline) {
          const PulseOutcome found = Find(connection, selector, device, deadline);
          return found == PulseOutcome::Done ? then(connection, *device, deadline) : found;
        }));
  }
};

}  // namespace

DeviceDirectory& DeviceDirectory::System() {
  // Never destroyed: a listener or watcher thread may still use it while
  // the process exits and runs the static destructors.
  static PulseDeviceDirectory* const directory = new PulseDeviceDirectory();
  return *directory;
}

}  // namespace volknob
