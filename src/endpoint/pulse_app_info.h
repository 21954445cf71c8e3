// The sound server's sink inputs and clients as AppStreams, shared by the
// application directory and the watcher.
#pragma once

#include <pulse/introspect.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "endpoint/app_streams.h"
#include "endpoint/pulse_client.h"
#include "endpoint/sink_volume_grid.h"

namespace volknob {

// What names an application, from a stream's or a client's properties.
struct PulseAppProperties {
  std::string appName;  // application.name
  std::string binary;   // application.process.binary
  std::string pid;      // application.process.id
  std::string icon;     // application.icon_name
};

struct PulseClient {
  std::string name;
  PulseAppProperties properties;
};

struct PulseSinkInput {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t client = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  std::string mediaName;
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
  return {info.name != nullptr ? info.name : "", AppPropertiesOf(pulse, info.proplist)};
}

inline PulseSinkInput SinkInputOf(const PulseLibrary& pulse, const pa_sink_input_info& info) {
  PulseSinkInput input;
  input.index = info.index;
  input.client = info.client;
  input.sink = info.sink;
  input.mediaName = info.name != nullptr ? info.name : "";
  input.properties = AppPropertiesOf(pulse, info.proplist);
  input.volume = info.volume;
  input.muted = info.mute != 0;
  input.corked = info.corked != 0;
  const auto flag = [&](const char* key) { return PropertyOf(pulse, info.proplist, key) == "true"; };
  input.measures = flag("stream.monitor") || flag("pulse.peak_detect") || flag("stream.capture.sink");
  return input;
}

// The stream as the entries take it; `client` is null when it has none, or
// it is not known. The application's identity is its name, else its binary,
// each from the stream first and then its client, else the client's name.
inline AppStream StreamOf(const PulseLibrary& pulse, const PulseSinkInput& input, const PulseClient* client,
                          const std::string& sinkName) {
  static const PulseClient kNoClient;
  const PulseClient& owner = client != nullptr ? *client : kNoClient;
  const auto first = [&](std::string PulseAppProperties::*field) {
    return !(input.properties.*field).empty() ? input.properties.*field : owner.properties.*field;
  };
  AppStream stream;
  stream.key = std::to_string(input.index);
  stream.name = first(&PulseAppProperties::appName);
  stream.executable = first(&PulseAppProperties::binary);
  if (stream.name.empty()) stream.name = stream.executable;
  if (stream.name.empty()) stream.name = owner.name;
  // A stream of no client (a module's loopback, say) goes by its own name.
  if (stream.name.empty()) stream.name = input.mediaName;
  stream.appKey = stream.name;
  stream.device = sinkName;
  stream.pid = static_cast<uint32_t>(std::strtoul(first(&PulseAppProperties::pid).c_str(), nullptr, 10));
  stream.icon = first(&PulseAppProperties::icon);
  stream.level = SinkVolumeToLevel(pulse.cvolume_max(&input.volume));
  stream.muted = input.muted;
  stream.active = !input.corked;
  return stream;
}

}  // namespace volknob
