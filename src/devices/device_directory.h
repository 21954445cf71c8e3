// Every output and input device of the system, each by a stable id: its list,
// and the volume and mute of any one of them.
//
// A platform file implements DeviceDirectory and DeviceDirectory::System();
// the code above it uses nothing else of the platform's audio system, so it
// runs unchanged on a fake. Levels are scalars, written from 0.0 up to
// HighestPercent() and read as the system holds them (Linux: above 1.0 for a
// software boost), with
// the same mapping as the default device's (Linux: the sound server's grid,
// where whole percents read exactly).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/device_state.h"

namespace volknob {

class DeviceDirectory {
 public:
  enum class Status {
    Done,
    UnknownDevice,  // no device has that id (or there is no default of that kind)
    WriteRefused,   // the device is there, but refused the write
    Unavailable,    // the audio system cannot be reached
    Unanswered,     // the sound server is there but did not answer in time
  };

  virtual ~DeviceDirectory() = default;
  // Any thread. Outputs first, then inputs, each in the system's order.
  virtual Status List(std::vector<DeviceState>* devices) = 0;
  // Any thread. A platform may leave isDefault false for a device read by id.
  virtual Status Read(const DeviceSelector& device, DeviceState* state) = 0;
  // Any thread. The balance between channels is kept. Levels go up to
  // HighestPercent().
  virtual Status SetLevel(const DeviceSelector& device, float level) = 0;
  // Any thread.
  virtual Status SetMute(const DeviceSelector& device, bool muted) = 0;
  // Any thread. Makes the device with `id` the default of its kind; it is
  // the default when this returns Done.
  virtual Status SetDefault(const std::string& id) = 0;
  // The highest percent a write takes: as far as the platform's own mixer
  // goes (Linux: 153, a software boost; Windows: 100).
  virtual int32_t HighestPercent() const = 0;

  // The platform's directory; defined by the platform file that the build picks.
  static DeviceDirectory& System();
};

}  // namespace volknob
