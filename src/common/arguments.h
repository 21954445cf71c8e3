// Argument checks shared by the exported handlers. They test in one order:
// presence, type, conversion, then range. The core module's handlers read
// only the first argument; those that take more name the one they check.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

namespace volknob {

// Ranges compare as unsigned 32-bit values, so negative integers fail them too.
inline bool WithinRange(int32_t value, uint32_t max) { return static_cast<uint32_t>(value) <= max; }

// Argument `index` as a 32-bit integer (the host's conversion: truncated,
// NaN and infinities as 0, wrapped to the low 32 bits) within 0 to max.
int32_t ReadInt32Argument(const Napi::CallbackInfo& info, uint32_t max, const char* rangeMessage, size_t index = 0);

// Argument `index` as a whole percent from 0 to `highest`, converted as
// ReadInt32Argument does; its range message names that range.
int32_t ReadPercentArgument(const Napi::CallbackInfo& info, int32_t highest, size_t index);

// Checks that argument `index` is present and of the given type.
void RequireArgumentOfType(const Napi::CallbackInfo& info, napi_valuetype type, size_t index = 0);

}  // namespace volknob
