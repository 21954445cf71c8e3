// Reading and setting an application's entry by id, with the percent
// semantics, argument messages and error codes of volknob/devices. Each
// call looks the id up afresh, so an entry's streams are the ones it has now.
#include <string>
#include <vector>

#include "apps/app_directory.h"
#include "apps/apps.h"
#include "common/arguments.h"
#include "common/coded_error.h"
#include "common/level.h"

namespace volknob {
namespace {

using Status = AppDirectory::Status;

constexpr char kNoAudioSystem[] = "The audio system cannot be reached";
constexpr char kServerSilent[] = "The sound server did not answer in time";

// Turns a failed status into the JavaScript exception for it and never returns, so callers need no
// code after it. Whatever the first three tests don't match ends as the unknown-app error; Done
// would too, which is why every caller tests for failure or passes a fixed status.
[[noreturn]] void ThrowFor(Napi::Env env, Status status, const std::string& id) {
  if (status == Status::Unavailable) throw CodedTypeError(env, kNoAudioSystem, ErrorCause::NoServer);
  if (status == Status::WriteRefused) {
    throw CodedTypeError(env, "The application \"" + id + "\" refused the change", ErrorCause::WriteRefused);
  }
  if (status == Status::Unanswered) throw CodedTypeError(env, kServerSilent, ErrorCause::ServerTimeout);
  throw CodedTypeError(env, "No application with id \"" + id + "\"", ErrorCause::UnknownApp);
}

// The type is checked before the cast, because As does not convert. An empty id is reported as
// unknown here, without asking the directory.
std::string IdArgument(const Napi::CallbackInfo& info) {
  RequireArgumentOfType(info, napi_string, 0);
  std::string id = info[0].As<Napi::String>().Utf8Value();
  if (id.empty()) ThrowFor(info.Env(), Status::UnknownApp, id);
  return id;
}

// Returns only when the directory answered Done; each other status leaves as an exception, so the
// getters can use a field of the result directly.
AppState Read(Napi::Env env, const std::string& id) {
  AppState state;
  const Status status = AppDirectory::System().Read(id, &state);
  if (status != Status::Done) ThrowFor(env, status, id);
  return state;
}

// Empty text stands for unknown and becomes null in JavaScript, not an empty string. False means
// that a Node-API call failed, and the caller has to raise the error.
bool OptionalString(napi_env env, const std::string& text, napi_value* value) {
  if (text.empty()) return napi_get_null(env, value) == napi_ok;
  return napi_create_string_utf8(env, text.data(), text.size(), value) == napi_ok;
}

// With no pids this still gives an array, of length 0, so scripts can loop over it without a null
// check.
bool PidArray(napi_env env, const std::vector<uint32_t>& pids, napi_value* array) {
  if (napi_create_array_with_length(env, pids.size(), array) != napi_ok) return false;
  for (size_t i = 0; i < pids.size(); ++i) {
    napi_value pid = nullptr;
    if (napi_create_uint32(env, pids[i], &pid) != napi_ok) return false;
    if (napi_set_element(env, *array, static_cast<uint32_t>(i), pid) != napi_ok) return false;
  }
  return true;
}

}  // namespace

// Makes all nine values first and the object last; the && chain stops at the first failure. It
// reports by its result and throws nothing itself, so *object is usable only after true.
bool AppObject(napi_env env, const AppState& app, napi_value* object) {
  constexpr size_t kCount = 9;
  napi_value values[kCount] = {};
  const bool made = napi_create_string_utf8(env, app.id.data(), app.id.size(), &values[0]) == napi_ok &&
                    napi_create_string_utf8(env, app.name.data(), app.name.size(), &values[1]) == napi_ok &&
                    PidArray(env, app.pids, &values[2]) && OptionalString(env, app.executable, &values[3]) &&
                    OptionalString(env, app.icon, &values[4]) &&
                    napi_create_string_utf8(env, app.device.data(), app.device.size(), &values[5]) == napi_ok &&
                    napi_create_int32(env, LevelToPercentTruncated(app.level), &values[6]) == napi_ok &&
                    napi_get_boolean(env, app.muted, &values[7]) == napi_ok &&
                    napi_get_boolean(env, app.active, &values[8]) == napi_ok &&
                    napi_create_object(env, object) == napi_ok;
  if (!made) return false;
  // Paired with values by position: values[6], the percent, becomes "volume". A new field needs
  // its value and name at the same index, and kCount raised.
  static constexpr const char* kNames[kCount] = {"id",     "name",   "pids",  "executable", "icon",
                                                 "device", "volume", "muted", "active"};
  for (size_t i = 0; i < kCount; ++i) {
    if (napi_set_named_property(env, *object, kNames[i], values[i]) != napi_ok) return false;
  }
  return true;
}

Napi::Value ListApps(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<AppState> apps;
  const Status status = AppDirectory::System().List(&apps);
  // There is no id to name here, so ThrowFor is not used; every failure but a silent server counts
  // as an unreachable audio system.
  if (status == Status::Unanswered) throw CodedTypeError(env, kServerSilent, ErrorCause::ServerTimeout);
  if (status != Status::Done) throw CodedTypeError(env, kNoAudioSystem, ErrorCause::NoServer);
  Napi::Array list = Napi::Array::New(env, apps.size());
  for (size_t i = 0; i < apps.size(); ++i) {
    napi_value app = nullptr;
    // Error::New(env) picks up the failure that the last Node-API call left, so no other such call
    // may come between.
    if (!AppObject(env, apps[i], &app)) throw Napi::Error::New(env);
    list.Set(static_cast<uint32_t>(i), app);
  }
  return list;
}

Napi::Value GetAppVolume(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), LevelToPercentTruncated(Read(info.Env(), IdArgument(info)).level));
}

Napi::Value SetAppVolume(const Napi::CallbackInfo& info) {
  // The id is read before the percent, so when both arguments are bad the error is about the id.
  const std::string id = IdArgument(info);
  AppDirectory& directory = AppDirectory::System();
  // As volknob/devices: the mixer's range, and a level that reads back as the percent.
  const int32_t percent = ReadPercentArgument(info, directory.HighestPercent(), 1);
  const Status status = directory.SetLevel(id, LevelOfWholePercent(percent));
  if (status != Status::Done) ThrowFor(info.Env(), status, id);
  // The percent asked for, not a level read back. On Linux, Done needs just one stream to take the
  // write: if one of three refuses, this still returns normally.
  return Napi::Number::New(info.Env(), percent);
}

// Affects the calling thread alone; a Worker that wants its own listing dropped has to call this
// itself.
Napi::Value ForgetKeptApps(const Napi::CallbackInfo& info) {
  AppDirectory::System().ForgetKept();
  return info.Env().Undefined();
}

// True only when every stream of the entry is muted: with one of two muted, this gives false.
Napi::Value GetAppMute(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), Read(info.Env(), IdArgument(info)).muted);
}

Napi::Value SetAppMute(const Napi::CallbackInfo& info) {
  const std::string id = IdArgument(info);
  RequireArgumentOfType(info, napi_boolean, 1);
  const bool muted = info[1].As<Napi::Boolean>().Value();
  // Reaches all the entry's streams, so passing false also unmutes one that was muted on its own.
  const Status status = AppDirectory::System().SetMute(id, muted);
  if (status != Status::Done) ThrowFor(info.Env(), status, id);
  return Napi::Boolean::New(info.Env(), muted);
}

}  // namespace volknob
