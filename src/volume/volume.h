// getVolume, setVolume, getMute and setMute: the JavaScript side.
#pragma once

#include <napi.h>

namespace volknob {

Napi::Value GetVolume(const Napi::CallbackInfo& info);
Napi::Value SetVolume(const Napi::CallbackInfo& info);
Napi::Value GetMute(const Napi::CallbackInfo& info);
Napi::Value SetMute(const Napi::CallbackInfo& info);

}  // namespace volknob
