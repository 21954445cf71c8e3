// The export table of volknob/apps, which the core exports' API function
// makes for lib/apps.js (src/addon/addon.h).
#include "apps/apps.h"
#include "common/export_table.h"

namespace volknob {

void InstallAppsExports(Napi::Env env, Napi::Object exports) {
  static constexpr ExportEntry kExports[] = {
      {"list", ListApps},      {"getVolume", GetAppVolume}, {"setVolume", SetAppVolume},    {"getMute", GetAppMute},
      {"setMute", SetAppMute}, {"watch", WatchApps},        {"forgetKept", ForgetKeptApps},
  };
  InstallExports(env, exports, kExports, true);
}

}  // namespace volknob
