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
  static napi_module record = RecordOf("src/addon/addon.cc", "addon");
  return record;
}

Napi::Object InitExports(Napi::Env env, Napi::Object exports) {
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
  return exports;
}

}  // namespace volknob
