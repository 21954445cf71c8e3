#include "addon/addon.h"

namespace volknob {

napi_value RegisterExports(napi_env env, napi_value exports) { return Napi::RegisterModule(env, exports, InitExports); }

napi_module RecordOf(const char* filename, const char* name) {
  return {1, 0, filename, RegisterExports, name, nullptr, {nullptr, nullptr, nullptr, nullptr}};
}

void RegisterAddon() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  napi_module_register(&ModuleRecord());
#pragma GCC diagnostic pop
}

}  // namespace volknob

// The host's other way in. A library that stays mapped after the environment
// that loaded it has ended (a thread-local object with a destructor keeps it
// there) runs no load-time initialiser at its next require(), in a Worker or
// in the main thread; the host then looks this symbol up instead.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return volknob::RegisterExports(env, exports);
}
