#include "common/arguments.h"

namespace volknob {

void RequireArgumentOfType(const Napi::CallbackInfo& info, napi_valuetype type, size_t index) {
  if (info.Length() <= index) throw Napi::TypeError::New(info.Env(), "Not enough arguments");
  if (info[index].Type() != type) throw Napi::TypeError::New(info.Env(), "Invalid arguments");
}

int32_t ReadInt32Argument(const Napi::CallbackInfo& info, uint32_t max, const char* rangeMessage, size_t index) {
  RequireArgumentOfType(info, napi_number, index);
  const int32_t value = info[index].As<Napi::Number>().Int32Value();
  if (!WithinRange(value, max)) throw Napi::TypeError::New(info.Env(), rangeMessage);
  return value;
}

}  // namespace volknob
