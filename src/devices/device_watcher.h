// Changes of the system's devices as they happen, whoever makes them: a
// device's volume or mute, the default output or input, a device added or
// removed, and the audio system going away and coming back. Each change
// carries the device's new state. The platform tells of changes by itself;
// nothing polls for them. (Core Audio does not tell of a restart of its
// service, so the Windows watcher checks once a second that it is served.)
//
// A platform file implements DeviceWatcher::Start(); the code above it uses
// nothing else of the platform's notifications, so it runs on a fake too.
#pragma once

#include <memory>

#include "common/change_queue.h"
#include "devices/device_directory.h"

namespace volknob {

struct DeviceChange {
  enum class Kind {
    Changed,         // the device's volume, mute or name changed
    Added,           // a device appeared
    Removed,         // a device went; `device` is its last known state
    DefaultChanged,  // `device` is now the default of its kind
    ServerLost,      // the audio system went away; no device is known
    ServerBack,      // it came back; every device's state follows as Added
  };
  Kind kind;
  DeviceState device;  // empty for ServerLost and ServerBack
};

// For a queue that merges each device's pending changes (common/change_queue.h).
inline ChangeRole RoleOf(const DeviceChange& change) {
  switch (change.kind) {
    case DeviceChange::Kind::Changed:
      return ChangeRole::Updated;
    case DeviceChange::Kind::Added:
      return ChangeRole::Added;
    case DeviceChange::Kind::Removed:
      return ChangeRole::Removed;
    case DeviceChange::Kind::DefaultChanged:
      return ChangeRole::Marked;
    case DeviceChange::Kind::ServerLost:
      return ChangeRole::ServerLost;
    case DeviceChange::Kind::ServerBack:
      return ChangeRole::ServerBack;
  }
  return ChangeRole::Marked;
}
inline bool SameSubject(const DeviceChange& a, const DeviceChange& b) {
  return a.device.kind == b.device.kind && a.device.id == b.device.id;
}

class DeviceChangeSink {
 public:
  virtual ~DeviceChangeSink() = default;
  // Watcher thread, one change at a time and in order. Must not block.
  virtual void OnChange(const DeviceChange& change) = 0;
};

class DeviceWatcher {
 public:
  // Stops the watching and waits for its thread to end. Any thread but the watcher's.
  virtual ~DeviceWatcher() = default;

  // Starts watching on a thread of its own; `sink` must outlive the watcher.
  // Returns once changes made from then on will be reported (or the audio
  // system has been found missing), within a bound. Null when no thread
  // could be started.
  static std::unique_ptr<DeviceWatcher> Start(DeviceChangeSink& sink);
};

}  // namespace volknob
