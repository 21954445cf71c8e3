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

// The host keeps a pointer to this record, so it lives for the whole process.
napi_module addonRecord = {
    1,                     // nm_version
    0,                     // nm_flags
    "src/addon/addon.cc",  // nm_filename: fixed, so no build path leaks into the binary
    RegisterExports,
    "addon",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

napi_value RegisterExports(napi_env env, napi_value exports) { return Napi::RegisterModule(env, exports, InitExports); }

void RegisterAddon() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  napi_module_register(&addonRecord);
#pragma GCC diagnostic pop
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

// The host's other way in. A library that stays mapped after the environment
// that loaded it has ended (a thread-local object with a destructor keeps it
// there) runs no load-time initialiser at its next require(), in a Worker or
// in the main thread; the host then looks this symbol up instead.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return volknob::RegisterExports(env, exports);
}
