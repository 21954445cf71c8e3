// src/devices is volknob/devices whole: its JavaScript boundary, and the
// directory and watcher of every device with their platform files beside
// them (_pulse, as this one, and _win).
//
// Every sink and source of the sound server over libpulse, monitor sources
// left out: a sink's monitor is not a device the user picks. A device's id is
// its name on the server, which stays the same while it exists and across
// server restarts.
//
// A call on one device costs one request where the server allows it. The
// kind of each id, as the list or the last call found it, is kept, so a read
// asks for the sink or the source of that name alone, and for the other kind
// only when that one is not there. A mute write, and on PulseAudio (which
// scales a one-channel volume over the channels) a volume write, to a device
// of known kind or to the default output names it and needs no lookup;
// elsewhere, and for the default input (a sink's monitor when there is no
// other source), a write looks the device up first.
#include <pulse/def.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/kept_forever.h"
#include "devices/device_directory.h"
#include "pulse/pulse_client.h"
#include "pulse/pulse_device_info.h"
#include "pulse/pulse_write_answer.h"
#include "pulse/sink_volume_grid.h"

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

// The kind that each id was last found as. Any thread.
class KnownKinds {
 public:
  std::optional<DeviceKind> Of(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = kinds_.find(id);
    if (found == kinds_.end()) return std::nullopt;
    return found->second;
  }
  void Note(const std::string& id, DeviceKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids of devices that came and went are dropped now and then, so the
    // map stays small.
    if (kinds_.size() >= kMostKept && kinds_.count(id) == 0) kinds_.clear();
    kinds_[id] = kind;
  }
  void Forget(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.erase(id);
  }
  // What a list found; a name held by a sink and a source counts as the sink.
  void Replace(const std::vector<DeviceState>& devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.clear();
    for (const DeviceState& device : devices) kinds_.emplace(device.id, device.kind);
  }

 private:
  static constexpr size_t kMostKept = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, DeviceKind> kinds_;
};

KnownKinds& Kinds() {
  // Never destroyed, as the directory.
  static KnownKinds* const kinds = KeptForever(new KnownKinds());
  return *kinds;
}

DeviceKind Other(DeviceKind kind) { return kind == DeviceKind::Output ? DeviceKind::Input : DeviceKind::Output; }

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

// Counts the events it hears.
struct EventCount final : PulseEventListener {
  void OnServerEvent(pa_subscription_event_type_t, uint32_t) override { ++heard; }
  uint64_t heard = 0;
};

// Whether the server names `device` as the default of its kind.
PulseOutcome ReadIsDefault(PulseConnection& connection, const DeviceState& device, bool* isDefault,
                           SteadyClock::time_point deadline) {
  ServerDefaults defaults;
  pa_operation* read = connection.pulse().context_get_server_info(connection.context(), OnServer, &defaults);
  if (!connection.Await(read, deadline) || !defaults.answered) return PulseOutcome::ConnectionLost;
  *isDefault = (device.kind == DeviceKind::Output ? defaults.sink : defaults.source) == device.id;
  return PulseOutcome::Done;
}

// One request: the sink or source called `name`. Done when the server
// answered, found or not.
PulseOutcome Ask(PulseConnection& connection, DeviceKind kind, const char* name, Collected* lookup,
                 SteadyClock::time_point deadline) {
  const PulseLibrary& pulse = connection.pulse();
  pa_context* context = connection.context();
  // A name the server does not know is an answer too: the request ends, the connection stays.
  connection.Await(kind == DeviceKind::Output ? pulse.context_get_sink_info_by_name(context, name, OnSink, lookup)
                                              : pulse.context_get_source_info_by_name(context, name, OnSource, lookup),
                   deadline);
  return connection.ready() ? PulseOutcome::Done : PulseOutcome::ConnectionLost;
}

// Whether `device` is still there: Done when it is, Refused when it went.
PulseOutcome StillThere(PulseConnection& connection, const DeviceState& device, SteadyClock::time_point deadline) {
  Collected lookup{&connection.pulse(), {}};
  const PulseOutcome asked = Ask(connection, device.kind, device.id.c_str(), &lookup, deadline);
  if (asked != PulseOutcome::Done) return asked;
  const bool there = std::any_of(lookup.found.begin(), lookup.found.end(),
                                 [&device](const PulseDevice& each) { return each.state.id == device.id; });
  return there ? PulseOutcome::Done : PulseOutcome::Refused;
}

// Waits, after the server accepted `device` as the new default, until it
// names it so. PulseAudio does at once; PipeWire's pulse server passes the
// choice to its session manager, which makes it a moment later and then
// tells of a server change. For that wait the connection hears server
// events, and those of the device's kind, and stops hearing them after. A
// device that goes meanwhile never becomes the default: Refused then, as
// for a device that was gone before the request.
PulseOutcome AwaitDefault(PulseConnection& connection, const DeviceState& device, SteadyClock::time_point deadline) {
  bool isDefault = false;
  PulseOutcome outcome = ReadIsDefault(connection, device, &isDefault, deadline);
  if (outcome != PulseOutcome::Done || isDefault) return outcome;
  EventCount events;
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER |
      (device.kind == DeviceKind::Output ? PA_SUBSCRIPTION_MASK_SINK : PA_SUBSCRIPTION_MASK_SOURCE));
  // Sent before the next read, so every change after that read is heard.
  if (pa_operation* subscribed = connection.Listen(&events, mask, nullptr, nullptr)) {
    connection.pulse().operation_unref(subscribed);
  }
  for (;;) {
    const uint64_t seen = events.heard;
    outcome = ReadIsDefault(connection, device, &isDefault, deadline);
    if (outcome != PulseOutcome::Done || isDefault) break;
    outcome = StillThere(connection, device, deadline);
    if (outcome != PulseOutcome::Done) break;
    if (!connection.AwaitCondition([&events, seen] { return events.heard != seen; }, deadline)) {
      outcome = PulseOutcome::ConnectionLost;
      break;
    }
  }
  // A connection dropped meanwhile took its listeners along.
  connection.Unlisten(&events);
  return outcome;
}

void MarkDefaults(const ServerDefaults& defaults, std::vector<PulseDevice>* devices) {
  for (PulseDevice& device : *devices) {
    const std::string& name = device.state.kind == DeviceKind::Output ? defaults.sink : defaults.source;
    device.state.isDefault = device.state.id == name;
  }
}

// Looks up one device: the default of its kind, or the device of that id as
// the kind it was last found as, then as the other. A device found by id is
// not told to be the default; that would take the server's defaults too.
PulseOutcome Find(PulseConnection& connection, const DeviceSelector& selector, PulseDevice* device,
                  SteadyClock::time_point deadline) {
  const bool byDefault = selector.id.empty();
  const DeviceKind first = byDefault ? selector.kind : Kinds().Of(selector.id).value_or(DeviceKind::Output);
  for (const DeviceKind kind : {first, Other(first)}) {
    if (byDefault && kind != first) break;
    const char* name = !byDefault ? selector.id.c_str() : kind == DeviceKind::Output ? kDefaultSink : kDefaultSource;
    Collected lookup{&connection.pulse(), {}};
    if (Ask(connection, kind, name, &lookup, deadline) != PulseOutcome::Done) return PulseOutcome::ConnectionLost;
    // PipeWire answers for "X.monitor" with the sink X itself: only the device
    // of exactly that name counts.
    if (!byDefault) {
      lookup.found.erase(std::remove_if(lookup.found.begin(), lookup.found.end(),
                                        [&selector](const PulseDevice& each) { return each.state.id != selector.id; }),
                         lookup.found.end());
    }
    if (lookup.found.empty()) continue;
    *device = lookup.found.front();
    device->state.isDefault = byDefault;
    if (!byDefault) Kinds().Note(selector.id, kind);
    return PulseOutcome::Done;
  }
  if (!byDefault) Kinds().Forget(selector.id);
  return PulseOutcome::Refused;
}

// Waits for a write; Refused when the server answered no (`answer` tells
// whether for want of the device).
PulseOutcome AwaitWrite(PulseConnection& connection, pa_operation* operation, const PulseWriteAnswer& answer,
                        SteadyClock::time_point deadline) {
  connection.Await(operation, deadline);
  if (!connection.ready()) return PulseOutcome::ConnectionLost;
  return answer.taken ? PulseOutcome::Done : PulseOutcome::Refused;
}

// A write that was not taken: refused when the device is there and said no.
DeviceDirectory::Status UnlessRefused(DeviceDirectory::Status status, bool refused) {
  return status == DeviceDirectory::Status::UnknownDevice && refused ? DeviceDirectory::Status::WriteRefused : status;
}

// The name a write can address the device by without a lookup: the
// server's name for the default output, or the id of a device of known
// kind. Nothing when the kind of the id is not known, and for the default
// input: that may be a sink's monitor, which is no device here, so a write
// to it looks it up as a read does.
std::optional<std::pair<std::string, DeviceKind>> NamedTarget(const DeviceSelector& selector) {
  if (selector.id.empty()) {
    if (selector.kind == DeviceKind::Input) return std::nullopt;
    return std::make_pair(std::string(kDefaultSink), selector.kind);
  }
  const std::optional<DeviceKind> kind = Kinds().Of(selector.id);
  if (!kind) return std::nullopt;
  return std::make_pair(selector.id, *kind);
}

// A read is never older than a sink write of this process acknowledged
// before it, whichever API or thread made it.
PulseOutcome CatchUp(PulseConnection& connection, SteadyClock::time_point deadline) {
  const PulseOutcome learned = connection.LearnServer(deadline);
  return learned == PulseOutcome::Done ? connection.CatchUpWithWrites(deadline) : learned;
}

// A write the server acknowledged. Other threads' reads wait for a sink
// write to show, and every sink write is handed to the thread that keeps
// the default sink's state (the listener's), as the core functions' writes
// are: it takes the write if it went to the sink it follows.
void Wrote(const PulseDevice& device, SinkWrite write) {
  if (device.state.kind != DeviceKind::Output) return;
  NoteSinkWritten();
  write.toDefault = device.state.isDefault;
  write.index = device.index;
  RecordSinkWrite(write);
}

// The same for a write that named its device without looking it up.
void WroteByName(const std::pair<std::string, DeviceKind>& target, SinkWrite write) {
  if (target.second != DeviceKind::Output) return;
  NoteSinkWritten();
  if (target.first == kDefaultSink) {
    write.toDefault = true;
  } else {
    write.name = target.first;
  }
  RecordSinkWrite(write);
}

DeviceDirectory::Status StatusOf(PulseOutcome outcome) {
  switch (outcome) {
    case PulseOutcome::Done:
      return DeviceDirectory::Status::Done;
    case PulseOutcome::Refused:
      return DeviceDirectory::Status::UnknownDevice;
    case PulseOutcome::Unanswered:
      return DeviceDirectory::Status::Unanswered;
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
          if (CatchUp(connection, deadline) != PulseOutcome::Done) return PulseOutcome::ConnectionLost;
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
    if (outcome != PulseOutcome::Done) return StatusOf(outcome);
    devices->clear();
    for (PulseDevice& device : found) devices->push_back(std::move(device.state));
    Kinds().Replace(*devices);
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
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    const pa_volume_t volume = LevelToSinkVolume(level);
    if (const auto target = NamedTarget(selector)) {
      // PulseAudio keeps the balance of a one-channel write by name.
      bool scalesMonoWrites = false;
      PulseWriteAnswer answer{pulse};
      const PulseOutcome outcome = RunOnThreadConnection(
          *pulse,
          [&target, volume, &scalesMonoWrites, &answer](PulseConnection& connection, SteadyClock::time_point deadline) {
            const PulseOutcome learned = connection.LearnServer(deadline);
            if (learned != PulseOutcome::Done) return learned;
            scalesMonoWrites = connection.traits().scalesMonoWrites;
            if (!scalesMonoWrites) return PulseOutcome::Done;
            const PulseLibrary& library = connection.pulse();
            pa_cvolume mono{};
            mono.channels = 1;
            mono.values[0] = volume;
            answer = PulseWriteAnswer{&library};
            const char* name = target->first.c_str();
            pa_operation* write = target->second == DeviceKind::Output
                                      ? library.context_set_sink_volume_by_name(connection.context(), name, &mono,
                                                                                OnWriteAnswered, &answer)
                                      : library.context_set_source_volume_by_name(connection.context(), name, &mono,
                                                                                  OnWriteAnswered, &answer);
            return AwaitWrite(connection, write, answer, deadline);
          });
      if (outcome == PulseOutcome::ConnectionLost || outcome == PulseOutcome::Unanswered) return StatusOf(outcome);
      if (answer.refused) return Status::WriteRefused;
      if (scalesMonoWrites && outcome == PulseOutcome::Done) {
        // The server chose the channels: the write tells only that it came.
        WroteByName(*target, SinkWrite());
        return Status::Done;
      }
      if (scalesMonoWrites && selector.id.empty()) return Status::UnknownDevice;
      // Gone, or perhaps of the other kind now: looked up below.
    }
    PulseDevice device;
    bool refused = false;
    const Status status = WithDevice(
        selector, &device,
        [volume, &refused](PulseConnection& connection, PulseDevice& found, SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          // Scaling the channels keeps the balance; a mono write would not on PipeWire.
          pulse.cvolume_scale(&found.volume, volume);
          PulseWriteAnswer answer{&pulse};
          pa_operation* write = found.state.kind == DeviceKind::Output
                                    ? pulse.context_set_sink_volume_by_index(connection.context(), found.index,
                                                                             &found.volume, OnWriteAnswered, &answer)
                                    : pulse.context_set_source_volume_by_index(connection.context(), found.index,
                                                                               &found.volume, OnWriteAnswered, &answer);
          const PulseOutcome outcome = AwaitWrite(connection, write, answer, deadline);
          refused = answer.refused;
          if (outcome != PulseOutcome::Done) return outcome;
          SinkWrite written;
          written.volumeKnown = true;
          written.volume = found.volume;
          Wrote(found, written);
          return PulseOutcome::Done;
        });
    return UnlessRefused(status, refused);
  }

  Status SetMute(const DeviceSelector& selector, bool muted) override {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    if (const auto target = NamedTarget(selector)) {
      PulseWriteAnswer answer{pulse};
      const PulseOutcome outcome = RunOnThreadConnection(
          *pulse, [&target, muted, &answer](PulseConnection& connection, SteadyClock::time_point deadline) {
            const PulseLibrary& library = connection.pulse();
            answer = PulseWriteAnswer{&library};
            const char* name = target->first.c_str();
            pa_operation* write =
                target->second == DeviceKind::Output
                    ? library.context_set_sink_mute_by_name(connection.context(), name, muted, OnWriteAnswered, &answer)
                    : library.context_set_source_mute_by_name(connection.context(), name, muted, OnWriteAnswered,
                                                              &answer);
            return AwaitWrite(connection, write, answer, deadline);
          });
      if (answer.refused) return Status::WriteRefused;
      if (outcome == PulseOutcome::Done) {
        SinkWrite written;
        written.muteKnown = true;
        written.muted = muted;
        WroteByName(*target, written);
      }
      if (outcome != PulseOutcome::Refused || selector.id.empty()) return StatusOf(outcome);
      // Gone, or perhaps of the other kind now: looked up below.
    }
    PulseDevice device;
    bool refused = false;
    const Status status = WithDevice(
        selector, &device,
        [muted, &refused](PulseConnection& connection, PulseDevice& found, SteadyClock::time_point deadline) {
          const PulseLibrary& pulse = connection.pulse();
          PulseWriteAnswer answer{&pulse};
          pa_operation* write = found.state.kind == DeviceKind::Output
                                    ? pulse.context_set_sink_mute_by_index(connection.context(), found.index, muted,
                                                                           OnWriteAnswered, &answer)
                                    : pulse.context_set_source_mute_by_index(connection.context(), found.index, muted,
                                                                             OnWriteAnswered, &answer);
          const PulseOutcome outcome = AwaitWrite(connection, write, answer, deadline);
          refused = answer.refused;
          if (outcome != PulseOutcome::Done) return outcome;
          SinkWrite written;
          written.muteKnown = true;
          written.muted = muted;
          Wrote(found, written);
          return PulseOutcome::Done;
        });
    return UnlessRefused(status, refused);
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

  int32_t HighestPercent() const override { return kHighestBoostPercent; }

 private:
  // Finds the device, then runs `then` on it within the same operation.
  template <typename Then>
  Status WithDevice(const DeviceSelector& selector, PulseDevice* device, Then then) {
    const PulseLibrary* pulse = Pulse();
    if (pulse == nullptr) return Status::Unavailable;
    return StatusOf(RunOnThreadConnection(
        *pulse, [&selector, device, &then](PulseConnection& connection, SteadyClock::time_point deadline) {
          PulseOutcome found = CatchUp(connection, deadline);
          if (found == PulseOutcome::Done) found = Find(connection, selector, device, deadline);
          return found == PulseOutcome::Done ? then(connection, *device, deadline) : found;
        }));
  }
};

}  // namespace

DeviceDirectory& DeviceDirectory::System() {
  // Never destroyed: a listener or watcher thread may still use it while
  // the process exits and runs the static destructors.
  static PulseDeviceDirectory* const directory = KeptForever(new PulseDeviceDirectory());
  return *directory;
}

}  // namespace volknob
