// volknob/devices' watch(): the platform's device watcher, delivered to
// JavaScript through the shared watch plumbing (common/native_watch.h).
#include "common/native_watch.h"
#include "devices/device_watcher.h"
#include "devices/devices.h"

namespace volknob {
namespace {

// Ties the device watcher to the shared plumbing: WatchDevices instantiates NativeWatch with these
// types and with the two conversions that turn a change into its JavaScript type string and
// subject.
struct DeviceWatchTraits {
  using Change = DeviceChange;
  using Sink = DeviceChangeSink;
  using Watcher = DeviceWatcher;

  // The strings are what JavaScript sees, and some differ from the enumerators: ServerLost becomes
  // "disconnected", DefaultChanged "default".
  static const char* TypeName(const DeviceChange& change) {
    switch (change.kind) {
      case DeviceChange::Kind::Changed:
        return "changed";
      case DeviceChange::Kind::Added:
        return "added";
      case DeviceChange::Kind::Removed:
        return "removed";
      case DeviceChange::Kind::DefaultChanged:
        return "default";
      case DeviceChange::Kind::ServerLost:
        return "disconnected";
      case DeviceChange::Kind::ServerBack:
        return "reconnected";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "changed";
  }

  // ServerLost and ServerBack carry an empty device, so their subject is undefined; a Removed
  // change still yields an object, built from the last known state. False means the value could
  // not be made.
  static bool Subject(napi_env env, const DeviceChange& change, napi_value* subject) {
    const bool hasDevice =
        change.kind != DeviceChange::Kind::ServerLost && change.kind != DeviceChange::Kind::ServerBack;
    return hasDevice ? DeviceObject(env, change.device, subject) : napi_get_undefined(env, subject) == napi_ok;
  }
};

}  // namespace

// The call's arguments go on to Start as they came; nothing is read from them here.
Napi::Value WatchDevices(const Napi::CallbackInfo& info) {
  return NativeWatch<DeviceWatchTraits>::Start(info, "volknob devices watch",
                                               "volknob: cannot start the device watcher thread");
}

}  // namespace volknob
