// A sink's or source's description from the sound server as a DeviceState,
// shared by the device directory and the watcher.
#pragma once

#include <pulse/introspect.h>

#include "pulse/pulse_client.h"
#include "pulse/sink_volume_grid.h"
#include "records/device_state.h"

namespace volknob {

// pa_sink_info or pa_source_info.
template <typename Info>
DeviceState DeviceStateOf(const PulseLibrary& pulse, const Info& info, DeviceKind kind) {
  DeviceState state;
  state.id = info.name != nullptr ? info.name : "";
  state.name = info.description != nullptr && info.description[0] != '\0' ? info.description : state.id;
  state.kind = kind;
  state.level = SinkVolumeToLevel(pulse.cvolume_max(&info.volume));
  state.muted = info.mute != 0;
  return state;
}

// A sink's monitor source is not a device the user picks.
inline bool IsMonitor(const pa_source_info& info) { return info.monitor_of_sink != PA_INVALID_INDEX; }

}  // namespace volknob
