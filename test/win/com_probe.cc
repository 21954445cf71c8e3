// Test helper for the JS tests: puts the calling JavaScript thread into a
// COM apartment, and tells which apartment it is in, so a test can run the
// module on a thread that is already in the STA or the MTA and check that
// the module leaves the thread's COM state as it found it.
//   initialize("sta" | "mta") -> HRESULT as a Number
//   uninitialize()            -> undefined
//   apartment()               -> "none", "sta", "mta", "mainsta", "na" or "other"
// It also counts one loaded module's own calls of the COM runtime, through
// that module's imports, on every thread:
//   countComCalls(modulePath) -> import slots redirected, a Number
//   comCalls()                -> { CoInitialize, CoInitializeEx, CoUninitialize,
//                                  CoCreateInstance }: calls so far
// And it holds the default device's volume control the way a leak would,
// in the caller's apartment, so a test can see how the double counts it:
//   holdVolume()              -> HRESULT as a Number
//   releaseHeldVolume()       -> what Release gives; the pointer is kept, so
//                                a second call is a call on a released object
#include <objbase.h>
#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <node_api.h>

#include <cstring>

#include "import_slots.h"

namespace {

LONG coInitializeCalls = 0;
LONG coInitializeExCalls = 0;
LONG coUninitializeCalls = 0;
LONG coCreateInstanceCalls = 0;

// Stand-ins that count, then call the runtime's own.
HRESULT WINAPI CountedCoInitialize(LPVOID reserved) {
  InterlockedIncrement(&coInitializeCalls);
  return CoInitialize(reserved);
}
HRESULT WINAPI CountedCoInitializeEx(LPVOID reserved, DWORD model) {
  InterlockedIncrement(&coInitializeExCalls);
  return CoInitializeEx(reserved, model);
}
void WINAPI CountedCoUninitialize() {
  InterlockedIncrement(&coUninitializeCalls);
  CoUninitialize();
}
HRESULT WINAPI CountedCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  InterlockedIncrement(&coCreateInstanceCalls);
  return CoCreateInstance(clsid, outer, context, iid, object);
}

napi_value CountComCalls(napi_env env, napi_callback_info info) {
  const HMODULE module = ModuleOfFirstArgument(env, info);
  const HMODULE runtime = GetModuleHandleA("ole32.dll");
  const struct {
    const char* name;
    const void* replacement;
  } functions[] = {
      {"CoInitialize", reinterpret_cast<const void*>(&CountedCoInitialize)},
      {"CoInitializeEx", reinterpret_cast<const void*>(&CountedCoInitializeEx)},
      {"CoUninitialize", reinterpret_cast<const void*>(&CountedCoUninitialize)},
      {"CoCreateInstance", reinterpret_cast<const void*>(&CountedCoCreateInstance)},
  };
  int changed = 0;
  for (const auto& function : functions) {
    const auto* target =
        runtime == nullptr ? nullptr : reinterpret_cast<const void*>(GetProcAddress(runtime, function.name));
    if (module != nullptr && target != nullptr) changed += RedirectImports(module, target, function.replacement);
  }
  napi_value result;
  napi_create_int32(env, changed, &result);
  return result;
}

constexpr CLSID kClsidMMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIidIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIidIAudioEndpointVolume = {0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};

IAudioEndpointVolume* heldVolume = nullptr;

napi_value HoldVolume(napi_env env, napi_callback_info) {
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  HRESULT result = CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, kIidIMMDeviceEnumerator,
                                    reinterpret_cast<void**>(&enumerator));
  if (SUCCEEDED(result)) {
    result = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    enumerator->Release();
  }
  if (SUCCEEDED(result)) {
    result = device->Activate(kIidIAudioEndpointVolume, CLSCTX_INPROC_SERVER, nullptr,
                              reinterpret_cast<void**>(&heldVolume));
    device->Release();
  }
  napi_value value;
  napi_create_double(env, static_cast<double>(result), &value);
  return value;
}

napi_value ReleaseHeldVolume(napi_env env, napi_callback_info) {
  napi_value value;
  napi_create_uint32(env, heldVolume == nullptr ? 0 : heldVolume->Release(), &value);
  return value;
}

napi_value ComCalls(napi_env env, napi_callback_info) {
  const struct {
    const char* name;
    LONG* count;
  } counts[] = {
      {"CoInitialize", &coInitializeCalls},
      {"CoInitializeEx", &coInitializeExCalls},
      {"CoUninitialize", &coUninitializeCalls},
      {"CoCreateInstance", &coCreateInstanceCalls},
  };
  napi_value result;
  napi_create_object(env, &result);
  for (const auto& count : counts) {
    napi_value value;
    napi_create_int32(env, InterlockedCompareExchange(count.count, 0, 0), &value);
    napi_set_named_property(env, result, count.name, value);
  }
  return result;
}

napi_value Initialize(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  char mode[8] = "";
  size_t length = 0;
  if (argc > 0) napi_get_value_string_utf8(env, argv[0], mode, sizeof mode, &length);
  const DWORD model = std::strcmp(mode, "mta") == 0 ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED;
  napi_value result;
  napi_create_double(env, static_cast<double>(CoInitializeEx(nullptr, model)), &result);
  return result;
}

napi_value Uninitialize(napi_env env, napi_callback_info) {
  CoUninitialize();
  napi_value result;
  napi_get_undefined(env, &result);
  return result;
}

napi_value Apartment(napi_env env, napi_callback_info) {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  const char* name = "other";
  if (FAILED(CoGetApartmentType(&type, &qualifier))) {
    name = "none";
  } else if (type == APTTYPE_STA) {
    name = "sta";
  } else if (type == APTTYPE_MTA) {
    name = "mta";
  } else if (type == APTTYPE_MAINSTA) {
    name = "mainsta";
  } else if (type == APTTYPE_NA) {
    name = "na";
  }
  napi_value result;
  napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &result);
  return result;
}

}  // namespace

NAPI_MODULE_INIT() {
  const struct {
    const char* name;
    napi_callback callback;
  } functions[] = {{"initialize", Initialize},
                   {"uninitialize", Uninitialize},
                   {"apartment", Apartment},
                   {"countComCalls", CountComCalls},
                   {"comCalls", ComCalls},
                   {"holdVolume", HoldVolume},
                   {"releaseHeldVolume", ReleaseHeldVolume}};
  for (const auto& function : functions) {
    napi_value value;
    napi_create_function(env, function.name, NAPI_AUTO_LENGTH, function.callback, nullptr, &value);
    napi_set_named_property(env, exports, function.name, value);
  }
  return exports;
}
