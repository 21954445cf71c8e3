// src/volume holds the core functions getVolume, setVolume, getMute and
// setMute (this file) and the volume control they share with the listener.

#include "volume/volume.h"

#include "common/arguments.h"
#include "common/coded_error.h"
#include "volume/volume_control.h"

namespace volknob {
namespace {

ErrorCause CauseOf(Absence absence) {
  switch (absence) {
    case Absence::NoDevice:
      return ErrorCause::NoDevice;
    case Absence::NoAudioSystem:
      return ErrorCause::NoServer;
    case Absence::WriteRefused:
      return ErrorCause::WriteRefused;
    case Absence::ServerSilent:
      return ErrorCause::ServerTimeout;
  }
  return ErrorCause::NoDevice;
}

// Thrown straight into JavaScript rather than raised, so the handler returns
// normally; the caller sees the exception and never the null. One text for
// every cause; the code tells them apart.
Napi::Value ThrowNoEndpoint(Napi::Env env, Absence absence) {
  CodedTypeError(env, "No default audio endpoint", CauseOf(absence)).ThrowAsJavaScriptException();
  return env.Null();
}

}  // namespace

Napi::Value GetVolume(const Napi::CallbackInfo& info) {
  // ReadVolumePercent sets no cause itself when the device refuses the read, so the variable needs
  // a value to start from.
  Absence absence = Absence::NoDevice;
  const std::optional<int32_t> percent = ReadVolumePercent(Endpoint::System(), &absence);
  if (!percent) return ThrowNoEndpoint(info.Env(), absence);
  return Napi::Number::New(info.Env(), *percent);
}

Napi::Value SetVolume(const Napi::CallbackInfo& info) {
  // Comes before the open, so the argument is checked even when there is no device.
  const int32_t requested = ReadInt32Argument(info, 100, "Argument should be: 0 - 100");
  Absence absence = Absence::NoDevice;
  const std::optional<int32_t> applied = ApplyVolumePercent(Endpoint::System(), requested, &absence);
  if (!applied) return ThrowNoEndpoint(info.Env(), absence);
  return Napi::Number::New(info.Env(), *applied);
}

Napi::Value GetMute(const Napi::CallbackInfo& info) {
  Absence absence = Absence::NoDevice;
  const std::optional<bool> muted = ReadMute(Endpoint::System(), &absence);
  if (!muted) return ThrowNoEndpoint(info.Env(), absence);
  return Napi::Boolean::New(info.Env(), *muted);
}

Napi::Value SetMute(const Napi::CallbackInfo& info) {
  RequireArgumentOfType(info, napi_boolean);
  Absence absence = Absence::NoDevice;
  // ApplyMute calls this only once the device is open, so without a device the value is never
  // converted. It does so before returning, which keeps the captured reference valid.
  const auto requested = [&info] { return info[0].As<Napi::Boolean>().Value(); };
  const std::optional<bool> muted = ApplyMute(Endpoint::System(), requested, &absence);
  if (!muted) return ThrowNoEndpoint(info.Env(), absence);
  return Napi::Boolean::New(info.Env(), *muted);
}

}  // namespace volknob
