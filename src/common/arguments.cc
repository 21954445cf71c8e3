/*
 * Each check throws at the first failure, so a returned value has passed them all; the percent
 * reader delegates to the integer reader.
 */
#include "common/arguments.h"

#include <string>

#include "common/coded_error.h"

namespace volknob {

void RequireArgumentOfType(const Napi::CallbackInfo& info, napi_valuetype type, size_t index) {
  // An explicit undefined counts towards the length, so it fails the type check instead.
  if (info.Length() <= index) throw CodedTypeError(info.Env(), "Not enough arguments", ErrorCause::BadArgument);
  if (info[index].Type() != type) throw CodedTypeError(info.Env(), "Invalid arguments", ErrorCause::BadArgument);
}

int32_t ReadInt32Argument(const Napi::CallbackInfo& info, uint32_t max, const char* rangeMessage, size_t index) {
  RequireArgumentOfType(info, napi_number, index);
  const int32_t value = info[index].As<Napi::Number>().Int32Value();
  // With max 100, 100.9 has become 100 and passes; -1 compares as 4294967295 and throws.
  if (!WithinRange(value, max)) throw CodedTypeError(info.Env(), rangeMessage, ErrorCause::BadArgument);
  return value;
}

// `highest` must not be negative: cast to unsigned, -1 would admit every value.
int32_t ReadPercentArgument(const Napi::CallbackInfo& info, int32_t highest, size_t index) {
  const std::string message = "Argument should be: 0 - " + std::to_string(highest);
  return ReadInt32Argument(info, static_cast<uint32_t>(highest), message.c_str(), index);
}

}  // namespace volknob
