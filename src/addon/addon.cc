#include "addon/addon.h"

#include "listener/listener.h"
#include "volume/volume.h"

namespace volknob {
namespace {

constexpr char kVersion[] = "1.0.2";
constexpr char kCopyright[] = "Copyright \xC2\xA9 2025-2026 volknob's authors";

Napi::Value Version(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kVersion, sizeof kVersion - 1);
}

Napi::Value Copyright(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kCopyright, sizeof kCopyright - 1);
}

}  // namespace

napi_module& ModuleRecord() {
  static napi_module record = {
      1,                     // nm_version
      0,                     // nm_flags
      "src/addon/addon.cc",  // nm_filename: fixed, so no build path leaks into the binary
      RegisterExports,
      "addon",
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
  for (const Entry& entry : kExports) {
    exports.Set(entry.name, Napi::Function::New(env, entry.handler));
  }
  return exports;
}

}  // namespace volknob
