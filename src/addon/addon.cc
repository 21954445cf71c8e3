// The module's record and init, the core functions, and the way in to the
// other APIs of the one library.
#include "addon/addon.h"

#include <string>

#include "apps/apps.h"
#include "common/export_table.h"
#include "devices/devices.h"
#include "endpoint/endpoint.h"
#include "listener/listener.h"
#include "volume/volume.h"

namespace volknob {
namespace {

constexpr char kVersion[] = "1.0.2";
constexpr char kCopyright[] = "Copyright \xC2\xA9 2025-2026 volknob's authors";

// The APIs a loader may ask for, beside the core one.
struct Api {
  const char* name;
  void (*install)(Napi::Env env, Napi::Object exports);
};
constexpr Api kApis[] = {
    {"devices", InstallDevicesExports},
    {"apps", InstallAppsExports},
};

// The function under kApiKey: given an API's name, a new object holding that
// API's functions.
Napi::Value ApiTable(const Napi::CallbackInfo& info) {
  const std::string name = info.Length() > 0 && info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : "";
  for (const Api& api : kApis) {
    if (name == api.name) {
      Napi::Object table = Napi::Object::New(info.Env());
      api.install(info.Env(), table);
      return table;
    }
  }
  throw Napi::TypeError::New(info.Env(), "volknob: the native module has no API named \"" + name + "\"");
}

Napi::Value Version(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kVersion, sizeof kVersion - 1);
}

Napi::Value Copyright(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kCopyright, sizeof kCopyright - 1);
}

void InstallCoreExports(Napi::Env env, Napi::Object exports) {
  static constexpr ExportEntry kExports[] = {
      {"version", Version},
      {"copyright", Copyright},
      {"startVolumeKeyListen", StartVolumeKeyListen},
      {"stopVolumeKeyListen", StopVolumeKeyListen},
      {"setVolumeStep", SetVolumeStep},
      {"getVolume", GetVolume},
      {"setVolume", SetVolume},
      {"getMute", GetMute},
      {"setMute", SetMute},
  };
  // Created without names, as the host's own exports of this kind are.
  InstallExports(env, exports, kExports, false);
  // Read-only and not enumerable, so the core table's keys stay its nine
  // functions; configurable, as the host may run this init again on an
  // object it ran before.
  exports.DefineProperty(Napi::PropertyDescriptor::Value(Napi::Symbol::For(env, kApiKey),
                                                         Napi::Function::New(env, ApiTable), napi_configurable));
}

}  // namespace

napi_module& ModuleRecord() {
  static napi_module record = RecordOf("src/addon/addon.cc", "addon");
  return record;
}

Napi::Object InitExports(Napi::Env env, Napi::Object exports) {
  // An application that loads the module well before its first call finds
  // the audio library loaded by then.
  Endpoint::System().LoadAhead();
  InstallCoreExports(env, exports);
  return exports;
}

}  // namespace volknob
