// Test helper for the JS tests: puts the calling JavaScript thread into a
// COM apartment, and tells which apartment it is in, so a test can run the
// module on a thread that is already in the STA or the MTA and check that
// the module leaves the thread's COM state as it found it.
//   initialize("sta" | "mta") -> HRESULT as a Number
//   uninitialize()            -> undefined
//   apartment()               -> "none", "sta", "mta", "mainsta", "na" or "other"
#include <objbase.h>
#include <windows.h>

#include <node_api.h>

#include <cstring>

namespace {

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
  } functions[] = {{"initialize", Initialize}, {"uninitialize", Uninitialize}, {"apartment", Apartment}};
  for (const auto& function : functions) {
    napi_value value;
    napi_create_function(env, function.name, NAPI_AUTO_LENGTH, function.callback, nullptr, &value);
    napi_set_named_property(env, exports, function.name, value);
  }
  return exports;
}
