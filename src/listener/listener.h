// The volume-key listener's exported functions.
#pragma once

#include <napi.h>

namespace volknob {

Napi::Value SetVolumeStep(const Napi::CallbackInfo& info);
Napi::Value StartVolumeKeyListen(const Napi::CallbackInfo& info);
Napi::Value StopVolumeKeyListen(const Napi::CallbackInfo& info);

}  // namespace volknob
