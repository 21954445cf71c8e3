// Argument checks shared by the exported handlers. They test in one order:
// presence, type, conversion, then range; only the first argument is read.
#pragma once

#include <napi.h>

#include <cstdint>

namespace volknob {

// Ranges compare as unsigned 32-bit values, so negative integers fail them too.
inline bool WithinRange(int32_t value, uint32_t max) { return static_cast<uint32_t>(value) <= max; }

// The first argument as a 32-bit integer (the host's conversion: truncated,
// NaN and infinities as 0, wrapped to the low 32 bits) within 0 to max.
int32_t ReadInt32Argument(const Napi::CallbackInfo& info, uint32_t max, const char* rangeMessage);

// Checks that a first argument is present and of the given type.
void RequireArgumentOfType(const Napi::CallbackInfo& info, napi_valuetype type);

}  // namespace volknob
