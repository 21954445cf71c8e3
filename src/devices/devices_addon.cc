// The export table of volknob/devices, which the core exports' API function
// makes for lib/devices.js (src/addon/addon.h).
#include "common/export_table.h"
#include "devices/devices.h"

namespace volknob {

void InstallDevicesExports(Napi::Env env, Napi::Object exports) {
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
}

}  // namespace volknob
