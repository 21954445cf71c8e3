// Every output and input device of the system, each by a stable id: its list,
// and the volume and mute of any one of them.
//
// A platform file implements DeviceDirectory and DeviceDirectory::System();
// the code above it uses nothing else of the platform's audio system, so it
// runs unchanged on a fake. Levels are scalars, written from 0.0 to 1.0 and
// read as the system holds them (Linux: above 1.0 for a software boost), with
// the same mapping as the default device's (Linux: the sound server's grid,
// where whole percents read exactly).
#pragma once

#include <string>
#include <vector>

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

class DeviceDirectory {
 public:
  enum class Status {
    Done,
    UnknownDevice,  // no device has that id (or there is no default of that kind)
    Unavailable,    // the audio system cannot be reached
    Unanswered,     // the sound server is there but did not answer in time
  };

  virtual ~DeviceDirectory() = default;
  // Any thread. Outputs first, then inputs, each in the system's order.
  virtual Status List(std::vector<DeviceState>* devices) = 0;
  // Any thread. A platform may leave isDefault false for a device read by id.
  virtual Status Read(const DeviceSelector& device, DeviceState* state) = 0;
  // Any thread. The balance between channels is kept.
  virtual Status SetLevel(const DeviceSelector& device, float level) = 0;
  // Any thread.
  virtual Status SetMute(const DeviceSelector& device, bool muted) = 0;
  // Any thread. Makes the device with `id` the default of its kind; it is
  // the default when this returns Done.
  virtual Status SetDefault(const std::string& id) = 0;

  // The platform's directory; defined by the platform file that the build picks.
  static DeviceDirectory& System();
};

}  // namespace volknob
