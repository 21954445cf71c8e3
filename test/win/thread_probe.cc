// Test helper for the JS tests: makes thread creation fail inside one
// loaded module, through that module's own import of the C runtime's
// thread start, so that a test can see how the module handles a thread
// that cannot start. The rest of the process is untouched.
//   refuseThreadStarts(modulePath) -> import slots redirected, a Number
//   threadStartsRefused()          -> calls refused so far, a Number
#include <windows.h>

#include <node_api.h>

#include <cerrno>
#include <cstdint>

#include "import_slots.h"

namespace {

using ThreadStart = unsigned(__stdcall*)(void*);

LONG refused = 0;

// Stands in for _beginthreadex: fails as the C runtime does when no thread
// can be made.
uintptr_t __cdecl RefuseThreadStart(void*, unsigned, ThreadStart, void*, unsigned, unsigned*) {
  InterlockedIncrement(&refused);
  errno = EAGAIN;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

napi_value RefuseThreadStarts(napi_env env, napi_callback_info info) {
  const HMODULE module = ModuleOfFirstArgument(env, info);
  const HMODULE runtime = GetModuleHandleA("msvcrt.dll");
  const void* threadStart =
      runtime == nullptr ? nullptr : reinterpret_cast<const void*>(GetProcAddress(runtime, "_beginthreadex"));
  const int changed = module == nullptr || threadStart == nullptr
                          ? 0
                          : RedirectImports(module, threadStart, reinterpret_cast<const void*>(&RefuseThreadStart));
  napi_value result;
  napi_create_int32(env, changed, &result);
  return result;
}

napi_value ThreadStartsRefused(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_int32(env, InterlockedCompareExchange(&refused, 0, 0), &result);
  return result;
}

}  // namespace

NAPI_MODULE_INIT() {
  const struct {
    const char* name;
    napi_callback callback;
  } functions[] = {{"refuseThreadStarts", RefuseThreadStarts}, {"threadStartsRefused", ThreadStartsRefused}};
  for (const auto& function : functions) {
    napi_value value;
    napi_create_function(env, function.name, NAPI_AUTO_LENGTH, function.callback, nullptr, &value);
    napi_set_named_property(env, exports, function.name, value);
  }
  return exports;
}
