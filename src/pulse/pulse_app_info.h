// The sound server's sink inputs and clients as AppStreams, shared by the
// application directory and the watcher.
#pragma once

#include <pulse/introspect.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "pulse/pulse_client.h"
#include "pulse/sink_volume_grid.h"
#include "records/app_stream.h"

namespace volknob {

// What names an application, from a stream's or a client's properties.
struct PulseAppProperties {
  std::string appName;  // application.name
  std::string binary;   // application.process.binary
  std::string pid;      // application.process.id
  std::string icon;     // application.icon_name
};

struct PulseClient {
  uint32_t index = PA_INVALID_INDEX;
  std::string pipewireId;  // object.id: PipeWire's own id of the client, on PipeWire only
  PulseAppProperties properties;
};

struct PulseSinkInput {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t client = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  std::string mediaName;
  std::string role;            // media.role
  std::string pipewireClient;  // client.id: the PipeWire id of the client that made it, on PipeWire only
  PulseAppProperties properties;
  pa_cvolume volume{};
  bool muted = false;
  bool corked = false;
  // It only monitors or measures what plays (a peak meter's stream, PipeWire's
  // stream.monitor): no application's sound.
  bool measures = false;
};

// Whether the stream is an application's on a sink: PipeWire lists a new
// stream for a moment before it links it to one.
inline bool PlaysOnSink(const PulseSinkInput& input, const std::string& sinkName) {
  return !input.measures && input.sink != PA_INVALID_INDEX && !sinkName.empty();
}

// Whether `client` made the stream: the server says so, or, for a stream
// that PipeWire's pulse server reports without a client (pw-loopback's), the
// stream's `client.id` names it.
inline bool OwnedBy(const PulseSinkInput& input, const PulseClient& client) {
  if (input.client != PA_INVALID_INDEX) return input.client == client.index;
  return !input.pipewireClient.empty() && input.pipewireClient == client.pipewireId;
}

// The stream's client among `clients` (by index); null when none is known.
inline const PulseClient* OwnerOf(const PulseSinkInput& input, const std::map<uint32_t, PulseClient>& clients) {
  const auto found = clients.find(input.client);
  if (found != clients.end()) return &found->second;
  if (input.client != PA_INVALID_INDEX) return nullptr;
  for (const auto& each : clients) {
    if (OwnedBy(input, each.second)) return &each.second;
  }
  return nullptr;
}

inline std::string PropertyOf(const PulseLibrary& pulse, const pa_proplist* list, const char* key) {
  const char* value = list != nullptr ? pulse.proplist_gets(list, key) : nullptr;
  return value != nullptr ? value : "";
}

inline PulseAppProperties AppPropertiesOf(const PulseLibrary& pulse, const pa_proplist* list) {
  return {
      PropertyOf(pulse, list, PA_PROP_APPLICATION_NAME), PropertyOf(pulse, list, PA_PROP_APPLICATION_PROCESS_BINARY),
      PropertyOf(pulse, list, PA_PROP_APPLICATION_PROCESS_ID), PropertyOf(pulse, list, PA_PROP_APPLICATION_ICON_NAME)};
}

inline PulseClient ClientOf(const PulseLibrary& pulse, const pa_client_info& info) {
  return {info.index, PropertyOf(pulse, info.proplist, "object.id"), AppPropertiesOf(pulse, info.proplist)};
}

inline PulseSinkInput SinkInputOf(const PulseLibrary& pulse, const pa_sink_input_info& info) {
  PulseSinkInput input;
  input.index = info.index;
  input.client = info.client;
  input.sink = info.sink;
  input.mediaName = info.name != nullptr ? info.name : "";
  input.role = PropertyOf(pulse, info.proplist, PA_PROP_MEDIA_ROLE);
  input.pipewireClient = PropertyOf(pulse, info.proplist, "client.id");
  input.properties = AppPropertiesOf(pulse, info.proplist);
  input.volume = info.volume;
  input.muted = info.mute != 0;
  input.corked = info.corked != 0;
  const auto flag = [&](const char* key) { return PropertyOf(pulse, info.proplist, key) == "true"; };
  input.measures = flag("stream.monitor") || flag("pulse.peak_detect") || flag("stream.capture.sink");
  return input;
}

// Who a stream's application is: the key that its entry groups by, and the
// name it shows.
struct PulseAppIdentity {
  std::string key;
  std::string name;
};

// The key of an application by its name. The keys of the other kinds start
// with "#", so a name that does is written with one more.
inline std::string NamedAppKey(const std::string& name) { return !name.empty() && name[0] == '#' ? "#" + name : name; }

// `client` is null when the stream has none, or it is not known.
//  - An event sound (media.role "event") is the device's "System Sounds",
//    as Windows has them, whichever application plays it.
//  - An application is known by its name: the client's application.name,
//    which follows a client that renames itself (its streams keep a copy of
//    its properties as they were when each started); but where the client
//    is only named after its binary, as libpulse and PipeWire name a client
//    that gives no name, a name that the stream gives is the better one.
//  - A stream with no name is its process's alone ("#pid:PID"), shown by
//    its binary, else its media name, else its pid; without a pid, its
//    client's ("#client:INDEX"); without a client, its own by its media
//    name ("#stream:MEDIA"), which a module's stream keeps across restarts.
inline PulseAppIdentity IdentityOf(const PulseSinkInput& input, const PulseClient* client) {
  if (input.role == "event") return {"#system-sounds", "System Sounds"};
  static const PulseClient kNoClient;
  const PulseAppProperties& own = client != nullptr ? client->properties : kNoClient.properties;
  const PulseAppProperties& stream = input.properties;
  if (!own.appName.empty() && (own.appName != own.binary || stream.appName.empty())) {
    return {NamedAppKey(own.appName), own.appName};
  }
  if (!stream.appName.empty()) return {NamedAppKey(stream.appName), stream.appName};
  const std::string& pid = !own.pid.empty() ? own.pid : stream.pid;
  const std::string& binary = !own.binary.empty() ? own.binary : stream.binary;
  std::string name = !binary.empty() ? binary : input.mediaName;
  if (!pid.empty()) return {"#pid:" + pid, !name.empty() ? name : "pid " + pid};
  if (name.empty()) name = "sink input " + std::to_string(input.index);
  if (client != nullptr) return {"#client:" + std::to_string(client->index), name};
  if (!input.mediaName.empty()) return {"#stream:" + input.mediaName, name};
  return {"#sink-input:" + std::to_string(input.index), name};
}

// The stream as the entries take it; `client` is null when it has none, or
// it is not known. Its process is its client's, else its own.
inline AppStream StreamOf(const PulseLibrary& pulse, const PulseSinkInput& input, const PulseClient* client,
                          const std::string& sinkName) {
  static const PulseClient kNoClient;
  const PulseClient& owner = client != nullptr ? *client : kNoClient;
  const auto first = [&](std::string PulseAppProperties::*field) {
    return !(owner.properties.*field).empty() ? owner.properties.*field : input.properties.*field;
  };
  PulseAppIdentity identity = IdentityOf(input, client);
  AppStream stream;
  stream.key = std::to_string(input.index);
  stream.appKey = std::move(identity.key);
  stream.name = std::move(identity.name);
  stream.device = sinkName;
  stream.pid = static_cast<uint32_t>(std::strtoul(first(&PulseAppProperties::pid).c_str(), nullptr, 10));
  // System sounds are many applications': no one binary or icon is theirs.
  if (input.role != "event") {
    stream.executable = first(&PulseAppProperties::binary);
    stream.icon = first(&PulseAppProperties::icon);
  }
  stream.level = SinkVolumeToLevel(pulse.cvolume_max(&input.volume));
  stream.muted = input.muted;
  stream.active = !input.corked;
  return stream;
}

}  // namespace volknob
