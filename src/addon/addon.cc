// The module's record and init, the core functions, and the way in to the
// other APIs of the one library.
#include "addon/addon.h"

#include <string>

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

// Installs on `exports` the API that its kApiProperty names, and removes
// that property.
void InstallAskedApi(Napi::Env env, Napi::Object exports) {
  const Napi::Value asked = exports.Get(kApiProperty);
  exports.Delete(kApiProperty);
  const std::string name = asked.IsString() ? asked.As<Napi::String>().Utf8Value() : std::string();
  for (const Api& api : kApis) {
    if (name == api.name) {
      api.install(env, exports);
      return;
    }
  }
  throw Napi::TypeError::New(env, "volknob: the native module has no API named \"" + name + "\"");
}

// The version text. Given an object that asks for an API by kApiProperty,
// it also installs that API there (see addon.h).
Napi::Value Version(const Napi::CallbackInfo& info) {
  if (info.Length() > 0 && info[0].IsObject() && info[0].As<Napi::Object>().HasOwnProperty(kApiProperty)) {
    InstallAskedApi(info.Env(), info[0].As<Napi::Object>());
  }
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
}

}  // namespace

napi_module& ModuleRecord() {
  static napi_module record = RecordOf("src/addon/addon.cc", "addon");
  return record;
}

Napi::Object InitExports(Napi::Env env, Napi::Object exports) {
  InstallCoreExports(env, exports);
  return exports;
}

}  // namespace volknob
