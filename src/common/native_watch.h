// src/common holds what every floor shares and nothing of any one API:
// argument checks, error codes, loading a system library at run time, the
// coalescing change queue and the JavaScript side of a watcher (this file).
//
// The JavaScript side of a platform watcher, shared by the watchers of the
// package's APIs. The watcher thread queues each change and wakes the
// JavaScript thread only when the queue was empty; the JavaScript thread
// then takes everything queued at once, so a burst of changes costs one
// wake-up and each subject shows its latest state (common/change_queue.h).
//
// `Traits` names the platform's Change, its Sink and its Watcher (with
// `static std::unique_ptr<Watcher> Start(Sink&)`), and gives
// `static const char* TypeName(const Change&)` and
// `static bool Subject(napi_env, const Change&, napi_value*)`, which makes
// the change's second argument (undefined where it has none) with checked
// Node-API calls, false when one fails.
#pragma once

#include <napi.h>

#include <memory>
#include <vector>

#include "common/change_queue.h"
#include "common/coded_error.h"
#include "common/pending_exception.h"

namespace volknob {

template <typename Traits>
class NativeWatch final : public Traits::Sink {
 public:
  using Change = typename Traits::Change;

  // watch(callback) -> { close(), ref(), unref() }; callback(type, subject).
  static Napi::Value Start(const Napi::CallbackInfo& info, const char* resourceName, const char* threadError) {
    Napi::Env env = info.Env();
    if (info.Length() == 0) throw CodedTypeError(env, "Not enough arguments", ErrorCause::BadArgument);
    if (!info[0].IsFunction()) throw CodedTypeError(env, "Invalid arguments", ErrorCause::BadArgument);
    auto watch = std::make_shared<NativeWatch>();
    // The function's context holds a share, given up when the host finalizes it.
    auto* share = new std::shared_ptr<NativeWatch>(watch);
    watch->tsfn_ = Tsfn::New(env, info[0].As<Napi::Function>(), resourceName, 0, 1, watch.get(),
                             [share](Napi::Env, void*, NativeWatch*) {
                               (*share)->closed_ = true;
                               (*share)->watcher_.reset();
                               delete share;
                             });
    watch->watcher_ = Traits::Watcher::Start(*watch);
    if (!watch->watcher_) {
      watch->Close();
      throw CodedError(env, threadError, ErrorCause::NoThread);
    }
    Napi::Object handle = Napi::Object::New(env);
    handle.Set("close", Napi::Function::New(env, [watch](const Napi::CallbackInfo& call) {
                 watch->Close();
                 return call.Env().Undefined();
               }));
    handle.Set("ref", Napi::Function::New(env, [watch](const Napi::CallbackInfo& call) {
                 if (!watch->closed_) watch->tsfn_.Ref(call.Env());
                 return call.Env().Undefined();
               }));
    handle.Set("unref", Napi::Function::New(env, [watch](const Napi::CallbackInfo& call) {
                 if (!watch->closed_) watch->tsfn_.Unref(call.Env());
                 return call.Env().Undefined();
               }));
    return handle;
  }

  // Watcher thread.
  void OnChange(const Change& change) override {
    if (queue_.Push(change)) tsfn_.NonBlockingCall(nullptr);
  }

 private:
  static void Deliver(Napi::Env env, Napi::Function callback, NativeWatch* watch, std::nullptr_t*);
  using Tsfn = Napi::TypedThreadSafeFunction<NativeWatch, std::nullptr_t, Deliver>;

  // JavaScript thread. Stops the watcher, whose thread the platform ends
  // and joins, and lets the function go.
  void Close() {
    if (closed_) return;
    closed_ = true;
    watcher_.reset();
    tsfn_.Release();
  }

  // Calls the callback with the change's type and subject. False when the
  // environment takes no more calls, as during its teardown: the delivery
  // then gives up quietly (see common/pending_exception.h).
  static bool Emit(napi_env env, napi_value callback, const Change& change) {
    napi_value receiver = nullptr;
    napi_value arguments[2] = {};
    const bool made =
        napi_get_undefined(env, &receiver) == napi_ok &&
        napi_create_string_utf8(env, Traits::TypeName(change), NAPI_AUTO_LENGTH, &arguments[0]) == napi_ok &&
        Traits::Subject(env, change, &arguments[1]);
    if (!made) return false;
    if (napi_call_function(env, receiver, callback, 2, arguments, nullptr) == napi_ok) return true;
    // A throwing callback is an uncaught exception, as a throwing event handler's is.
    napi_value exception = TakePendingException(env);
    if (exception == nullptr) return false;
    napi_fatal_exception(env, exception);
    return true;
  }

  // Everything but the queue and the function belongs to the JavaScript thread.
  ChangeQueue<Change> queue_;
  Tsfn tsfn_;
  std::unique_ptr<typename Traits::Watcher> watcher_;
  bool closed_ = false;
};

// JavaScript thread, once per wake-up.
template <typename Traits>
void NativeWatch<Traits>::Deliver(Napi::Env env, Napi::Function callback, NativeWatch* watch, std::nullptr_t*) {
  if (env == nullptr || watch->closed_) return;
  for (const Change& change : watch->queue_.TakeAll()) {
    if (watch->closed_) return;  // closed from inside the callback
    if (!Emit(env, callback, change)) return;
  }
}

}  // namespace volknob
