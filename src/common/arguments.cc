#include "common/arguments.h"

namespace volknob {

void RequireArgumentOfType(const Napi::CallbackInfo& info, napi_valuetype type) {
  if (info.Length() == 0) throw Napi::TypeError::New(info.Env(), "Not enough arguments");
  if (info[0].Type() != type) throw Napi::TypeError::New(info.Env(), "Invalid arguments");
}

int32_t ReadInt32Argument(const Napi::CallbackInfo& info, uint32_t max, const char* rangeMessage) {
  RequireArgumentOfType(info, napi_number);
  const int32_t value = info[0].As<Napi::Number>().Int32Value();
  if (!WithinRange(value, max)) throw Napi::TypeError::New(info.Env(), rangeMessage);
  return value;
}

}  // namespace volknob
