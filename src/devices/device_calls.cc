// Reading and setting any device by id, making one the default, and the
// default input, with the core module's argument messages; a write takes
// the range of the platform's own mixer. Each cause of a failure has one
// text and one code across these calls.
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/coded_error.h"
#include "common/level.h"
#include "devices/device_directory.h"
#include "devices/devices.h"

namespace volknob {
namespace {

using Status = DeviceDirectory::Status;

constexpr char kNoDefaultInput[] = "No default audio input";
constexpr char kNoAudioSystem[] = "The audio system cannot be reached";
constexpr char kServerSilent[] = "The sound server did not answer in time";

[[noreturn]] void ThrowUnknownDevice(Napi::Env env, const std::string& id) {
  throw CodedTypeError(env, "No audio device with id \"" + id + "\"", ErrorCause::UnknownDevice);
}

// The device that the first argument names by id. No device has the empty
// id, which the directory would read as "the default output".
DeviceSelector DeviceArgument(const Napi::CallbackInfo& info) {
  // The type is checked before the conversion, so a missing or non-string argument is refused
  // before any device is looked up.
  RequireArgumentOfType(info, napi_string, 0);
  std::string id = info[0].As<Napi::String>().Utf8Value();
  if (id.empty()) ThrowUnknownDevice(info.Env(), id);
  // The kind is Output for every id, even an input device's: the id alone names the device here,
  // and the kind serves to tell the two defaults apart.
  return {std::move(id), DeviceKind::Output};
}

// The empty id selects the default of the given kind. ThrowFor also relies on it to tell this
// selector from a device named by the caller.
const DeviceSelector kDefaultInput{"", DeviceKind::Input};

// Thrown for a status other than Done: the audio system out of reach, a
// write the device refused, the default input missing, or the device asked
// for by its id.
[[noreturn]] void ThrowFor(Napi::Env env, Status status, const DeviceSelector& device) {
  if (status == Status::Unavailable) throw CodedTypeError(env, kNoAudioSystem, ErrorCause::NoServer);
  if (status == Status::WriteRefused) {
    const std::string which = device.id.empty() ? "The default audio input" : "The audio device \"" + device.id + "\"";
    throw CodedTypeError(env, which + " refused the change", ErrorCause::WriteRefused);
  }
  if (status == Status::Unanswered) throw CodedTypeError(env, kServerSilent, ErrorCause::ServerTimeout);
  if (device.id.empty()) throw CodedTypeError(env, kNoDefaultInput, ErrorCause::NoDevice);
  ThrowUnknownDevice(env, device.id);
}

// Returns a state only after Done. ThrowFor does not return, so callers use the fields without a
// check of their own.
DeviceState Read(Napi::Env env, const DeviceSelector& device) {
  DeviceState state;
  const Status status = DeviceDirectory::System().Read(device, &state);
  if (status != Status::Done) ThrowFor(env, status, device);
  return state;
}

// Takes what the platform's own mixer sets, and writes the level that reads
// back as the percent given where the platform keeps the float as it is
// (0.53f would read 52).
Napi::Value ApplyVolume(const Napi::CallbackInfo& info, const DeviceSelector& device, size_t percentIndex) {
  DeviceDirectory& directory = DeviceDirectory::System();
  const int32_t percent = ReadPercentArgument(info, directory.HighestPercent(), percentIndex);
  const Status status = directory.SetLevel(device, LevelOfWholePercent(percent));
  if (status != Status::Done) ThrowFor(info.Env(), status, device);
  return Napi::Number::New(info.Env(), percent);
}

Napi::Value ApplyMute(const Napi::CallbackInfo& info, const DeviceSelector& device, size_t mutedIndex) {
  RequireArgumentOfType(info, napi_boolean, mutedIndex);
  const bool muted = info[mutedIndex].As<Napi::Boolean>().Value();
  const Status status = DeviceDirectory::System().SetMute(device, muted);
  if (status != Status::Done) ThrowFor(info.Env(), status, device);
  return Napi::Boolean::New(info.Env(), muted);
}

}  // namespace

bool DeviceObject(napi_env env, const DeviceState& device, napi_value* object) {
  const char* kind = device.kind == DeviceKind::Output ? "output" : "input";
  napi_value values[6] = {};
  // The chain stops at the first failed call, and the object is created last, so a failure here
  // leaves no half-filled object.
  const bool made = napi_create_string_utf8(env, device.id.data(), device.id.size(), &values[0]) == napi_ok &&
                    napi_create_string_utf8(env, device.name.data(), device.name.size(), &values[1]) == napi_ok &&
                    napi_create_string_utf8(env, kind, NAPI_AUTO_LENGTH, &values[2]) == napi_ok &&
                    napi_get_boolean(env, device.isDefault, &values[3]) == napi_ok &&
                    napi_create_int32(env, LevelToPercentTruncated(device.level), &values[4]) == napi_ok &&
                    napi_get_boolean(env, device.muted, &values[5]) == napi_ok &&
                    napi_create_object(env, object) == napi_ok;
  if (!made) return false;
  // Same order as `values`: the loop pairs names and values by index, so a new property needs its
  // place in both.
  static constexpr const char* kNames[6] = {"id", "name", "kind", "isDefault", "volume", "muted"};
  for (size_t i = 0; i < 6; ++i) {
    // A failure here can leave some properties already set, so the caller must not use the object
    // after false.
    if (napi_set_named_property(env, *object, kNames[i], values[i]) != napi_ok) return false;
  }
  return true;
}

Napi::Value ListDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<DeviceState> devices;
  const Status status = DeviceDirectory::System().List(&devices);
  if (status == Status::Unanswered) throw CodedTypeError(env, kServerSilent, ErrorCause::ServerTimeout);
  if (status != Status::Done) throw CodedTypeError(env, kNoAudioSystem, ErrorCause::NoServer);
  Napi::Array list = Napi::Array::New(env, devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    napi_value device = nullptr;
    if (!DeviceObject(env, devices[i], &device)) throw Napi::Error::New(env);
    list.Set(static_cast<uint32_t>(i), device);
  }
  return list;
}

Napi::Value GetDeviceVolume(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), LevelToPercentTruncated(Read(info.Env(), DeviceArgument(info)).level));
}

Napi::Value SetDeviceVolume(const Napi::CallbackInfo& info) {
  // The id is read before the percent, so when both are wrong the error is about the id.
  const DeviceSelector device = DeviceArgument(info);
  return ApplyVolume(info, device, 1);
}

Napi::Value GetDeviceMute(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), Read(info.Env(), DeviceArgument(info)).muted);
}

Napi::Value SetDeviceMute(const Napi::CallbackInfo& info) {
  const DeviceSelector device = DeviceArgument(info);
  return ApplyMute(info, device, 1);
}

Napi::Value SetDefaultDevice(const Napi::CallbackInfo& info) {
  const DeviceSelector device = DeviceArgument(info);
  // SetDefault gets the id alone, so the selector's Output kind plays no part; the selector itself
  // is kept for ThrowFor.
  const Status status = DeviceDirectory::System().SetDefault(device.id);
  if (status != Status::Done) ThrowFor(info.Env(), status, device);
  return Napi::String::New(info.Env(), device.id);
}

Napi::Value GetInputVolume(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), LevelToPercentTruncated(Read(info.Env(), kDefaultInput).level));
}

Napi::Value SetInputVolume(const Napi::CallbackInfo& info) { return ApplyVolume(info, kDefaultInput, 0); }

Napi::Value GetInputMute(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), Read(info.Env(), kDefaultInput).muted);
}

Napi::Value SetInputMute(const Napi::CallbackInfo& info) { return ApplyMute(info, kDefaultInput, 0); }

}  // namespace volknob
