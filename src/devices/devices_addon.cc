// The devices module's entry: its registration with the host and its export
// table. It is a module of its own beside the core one, built from the same
// sources.
#include "addon/addon.h"
#include "devices/devices.h"

namespace volknob {

napi_module& ModuleRecord() {
  static napi_module record = RecordOf("src/devices/devices_addon.cc", "devices");
  return record;
}

Napi::Object InitExports(Napi::Env env, Napi::Object exports) {
  static constexpr ExportEntry kExports[] = {
      {"list", ListDevices},
      {"getVolume", GetDeviceVolume},
      {"setVolume", SetDeviceVolume},
      {"getMute", GetDeviceMute},
      {"setMute", SetDeviceMute},
      {"setDefault", SetDefaultDevice},
      {"getInputVolume", GetInputVolume},
      {"setInputVolume", SetInputVolume},
      {"getInputMute", GetInputMute},
      {"setInputMute", SetInputMute},
      {"watch", WatchDevices},
  };
  InstallExports(env, exports, kExports, true);
  return exports;
}

}  // namespace volknob
