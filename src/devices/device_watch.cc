// The watcher's JavaScript side. The watcher thread queues each change and
// wakes the JavaScript thread only when the queue was empty; the JavaScript
// thread then takes everything queued at once, so a burst of changes costs
// one wake-up and each device shows its latest state.
#include <memory>
#include <vector>

#include "common/coded_error.h"
#include "common/pending_exception.h"
#include "devices/change_queue.h"
#include "devices/devices.h"
#include "endpoint/device_watcher.h"

namespace volknob {
namespace {

struct Watch;
void DeliverChanges(Napi::Env env, Napi::Function callback, Watch* watch, std::nullptr_t*);
using WatchTsfn = Napi::TypedThreadSafeFunction<Watch, std::nullptr_t, DeliverChanges>;

const char* TypeName(DeviceChange::Kind kind) {
  switch (kind) {
    case DeviceChange::Kind::Changed:
      return "changed";
    case DeviceChange::Kind::Added:
      return "added";
    case DeviceChange::Kind::Removed:
      return "removed";
    case DeviceChange::Kind::DefaultChanged:
      return "default";
    case DeviceChange::Kind::ServerLost:
      return "disconnected";
    case DeviceChange::Kind::ServerBack:
      return "reconnected";
  }
  return "changed";
}

// One watch(). Shared by its three JavaScript methods and its thread-safe
// function; everything but the queue and the function belongs to the
// JavaScript thread.
struct Watch final : DeviceChangeSink {
  ChangeQueue queue;
  WatchTsfn tsfn;
  std::unique_ptr<DeviceWatcher> watcher;
  bool closed = false;

  // Watcher thread.
  void OnChange(const DeviceChange& change) override {
    if (queue.Push(change)) tsfn.NonBlockingCall(nullptr);
  }

  // JavaScript thread. Stops the watcher, whose thread the platform ends
  // and joins, and lets the function go.
  void Close() {
    if (closed) return;
    closed = true;
    watcher.reset();
    tsfn.Release();
  }
};

// Calls the callback with the change's type and its device, if any. False
// when the environment takes no more calls, as during its teardown: the
// delivery then gives up quietly (see common/pending_exception.h).
bool Emit(napi_env env, napi_value callback, const DeviceChange& change) {
  const bool hasDevice = change.kind != DeviceChange::Kind::ServerLost && change.kind != DeviceChange::Kind::ServerBack;
  napi_value receiver = nullptr;
  napi_value arguments[2] = {};
  const bool made =
      napi_get_undefined(env, &receiver) == napi_ok &&
      napi_create_string_utf8(env, TypeName(change.kind), NAPI_AUTO_LENGTH, &arguments[0]) == napi_ok &&
      (hasDevice ? DeviceObject(env, change.device, &arguments[1]) : napi_get_undefined(env, &arguments[1]) == napi_ok);
  if (!made) return false;
  if (napi_call_function(env, receiver, callback, 2, arguments, nullptr) == napi_ok) return true;
  // A throwing callback is an uncaught exception, as a throwing event handler's is.
  napi_value exception = TakePendingException(env);
  if (exception == nullptr) return false;
  napi_fatal_exception(env, exception);
  return true;
}

// JavaScript thread, once per wake-up.
void DeliverChanges(Napi::Env env, Napi::Function callback, Watch* watch, std::nullptr_t*) {
  if (env == nullptr || watch->closed) return;
  for (const DeviceChange& change : watch->queue.TakeAll()) {
    if (watch->closed) return;  // closed from inside the callback
    if (!Emit(env, callback, change)) return;
  }
}

}  // namespace

Napi::Value WatchDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() == 0) throw CodedTypeError(env, "Not enough arguments", ErrorCause::BadArgument);
  if (!info[0].IsFunction()) throw CodedTypeError(env, "Invalid arguments", ErrorCause::BadArgument);
  auto watch = std::make_shared<Watch>();
  // The function's context holds a share, given up when the host finalizes it.
  auto* share = new std::shared_ptr<Watch>(watch);
  watch->tsfn = WatchTsfn::New(env, info[0].As<Napi::Function>(), "volknob devices watch", 0, 1, watch.get(),
                               [share](Napi::Env, void*, Watch*) {
                                 (*share)->closed = true;
                                 (*share)->watcher.reset();
                                 delete share;
                               });
  watch->watcher = DeviceWatcher::Start(*watch);
  if (!watch->watcher) {
    watch->Close();
    throw CodedError(env, "volknob: cannot start the device watcher thread", ErrorCause::NoThread);
  }
  Napi::Object handle = Napi::Object::New(env);
  handle.Set("close", Napi::Function::New(env, [watch](const Napi::CallbackInfo& call) {
               watch->Close();
               return call.Env().Undefined();
             }));
  handle.Set("ref", Napi::Function::New(env, [watch](const Napi::CallbackInfo& call) {
               if (!watch->closed) watch->tsfn.Ref(call.Env());
               return call.Env().Undefined();
             }));
  handle.Set("unref", Napi::Function::New(env, [watch](const Napi::CallbackInfo& call) {
               if (!watch->closed) watch->tsfn.Unref(call.Env());
               return call.Env().Undefined();
             }));
  return handle;
}

}  // namespace volknob
