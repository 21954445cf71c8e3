// The devices module's entry: its registration with the host and its export
// table. It is a module of its own beside the core one, built from the same
// sources.
#include "addon/addon.h"
#include "devices/devices.h"

namespace volknob {

napi_module& ModuleRecord() {
  static napi_module record = {
      1,                               // nm_version
      0,                               // nm_flags
      "src/devices/devices_addon.cc",  // nm_filename: fixed, so no build path leaks into the binary
      RegisterExports,
      "devices",
      nullptr,
      {nullptr, nullptr, nullptr, nullptr},
  };
  return record;
}
Napi::Object InitExports(Napi::Env env, Napi::Object exports) {
  struct Entry {
    const char* name;
    Napi::Value (*handler)(const Napi::CallbackInfo&);
  };
  static constexpr Entry kExports[] = {
      {"list", ListDevices},
      {"getVolume", GetDeviceVolume},
      {"setVolume", SetDeviceVolume},
      {"getMute", GetDeviceMute},
      {"setMute", SetDeviceMute},
      {"getInputVolume", GetInputVolume},
      {"setInputVolume", SetInputVolume},
      {"getInputMute", GetInputMute},
      {"setInputMute", SetInputMute},
      {"watch", WatchDevices},
  };
  for (const Entry& entry : kExports) exports.Set(entry.name, Napi::Function::New(env, entry.handler, entry.name));
  return exports;
}

}  // namespace volknob
