#include "volume/volume.h"

#include "common/arguments.h"
#include "volume/volume_control.h"

namespace volknob {
namespace {

// Thrown straight into JavaScript rather than raised, so the handler returns
// normally; the caller sees the exception and never the null.
Napi::Value ThrowNoEndpoint(Napi::Env env) {
  Napi::TypeError::New(env, "No default audio endpoint").ThrowAsJavaScriptException();
  return env.Null();
}

}  // namespace

Napi::Value GetVolume(const Napi::CallbackInfo& info) {
  const std::optional<int32_t> percent = ReadVolumePercent(Endpoint::System());
  if (!percent) return ThrowNoEndpoint(info.Env());
  return Napi::Number::New(info.Env(), *percent);
}

Napi::Value SetVolume(const Napi::CallbackInfo& info) {
  const int32_t requested = ReadInt32Argument(info, 100, "Argument should be: 0 - 100");
  const std::optional<int32_t> applied = ApplyVolumePercent(Endpoint::System(), requested);
  if (!applied) return ThrowNoEndpoint(info.Env());
  return Napi::Number::New(info.Env(), *applied);
}

Napi::Value GetMute(const Napi::CallbackInfo& info) {
  const std::optional<bool> muted = ReadMute(Endpoint::System());
  if (!muted) return ThrowNoEndpoint(info.Env());
  return Napi::Boolean::New(info.Env(), *muted);
}

Napi::Value SetMute(const Napi::CallbackInfo& info) {
  RequireArgumentOfType(info, napi_boolean);
  const std::optional<bool> muted =
      ApplyMute(Endpoint::System(), [&info] { return info[0].As<Napi::Boolean>().Value(); });
  if (!muted) return ThrowNoEndpoint(info.Env());
  return Napi::Boolean::New(info.Env(), *muted);
}

}  // namespace volknob
