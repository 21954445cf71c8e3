// How a device is described on every floor: the records that the backend
// clients fill from the audio system and the APIs above them hand on.
#pragma once

#include <string>

namespace volknob {

enum class DeviceKind { Output, Input };

struct DeviceState {
  std::string id;    // stable while the device exists: a sink or source name, an endpoint id
  std::string name;  // the human name, UTF-8
  DeviceKind kind = DeviceKind::Output;
  bool isDefault = false;
  float level = 0.0f;
  bool muted = false;
};

// One device: the one with `id`, or, with an empty id, the default of `kind`.
struct DeviceSelector {
  std::string id;
  DeviceKind kind = DeviceKind::Output;
};

}  // namespace volknob
