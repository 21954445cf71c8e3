/*
 * Resolves the promise from whichever side comes second: the host calling `then` with the resolve
 * function, or the listener ending. Create settles the deferred with a thenable at once, and the
 * host calls its `then` later, as a job of its own. The two sides meet in the shared Settlement,
 * which needs no lock because both run on the JavaScript thread.
 */
#include "listener/listener_promise.h"

namespace volknob {

// Owned jointly with the `then` function, so a `then` that runs after the ListenerPromise is
// destroyed still finds `ended`.
struct ListenerPromise::Settlement {
  napi_ref resolve = nullptr;  // the promise's resolve function, once `then` has run
  bool ended = false;          // the listener has ended: resolve at once
};

namespace {

void CallResolve(napi_env env, napi_value resolve) {
  napi_value undefined = nullptr;
  napi_value done = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok || napi_get_boolean(env, true, &done) != napi_ok) return;
  napi_call_function(env, undefined, resolve, 1, &done, nullptr);
}

}  // namespace

bool ListenerPromise::Create(napi_env env, napi_value* promise) {
  settlement_ = std::make_shared<Settlement>();
  napi_deferred deferred = nullptr;
  napi_value thenable = nullptr;
  napi_value then = nullptr;
  // The `then` function owns a share of the settlement until the host collects it.
  auto* share = new std::shared_ptr<Settlement>(settlement_);
  const auto onThen = [](napi_env env, napi_callback_info info) -> napi_value {
    size_t argc = 1;
    napi_value resolve = nullptr;
    void* data = nullptr;
    if (napi_get_cb_info(env, info, &argc, &resolve, nullptr, &data) != napi_ok || argc < 1) return nullptr;
    Settlement& settlement = **static_cast<std::shared_ptr<Settlement>*>(data);
    // Resolve has already run and found no function to call, so the promise is resolved here.
    if (settlement.ended) {
      CallResolve(env, resolve);
    } else if (settlement.resolve == nullptr) {
      napi_create_reference(env, resolve, 1, &settlement.resolve);
    }
    return nullptr;
  };
  const auto deleteShare = [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<Settlement>*>(data); };
  if (napi_create_function(env, "then", NAPI_AUTO_LENGTH, onThen, share, &then) != napi_ok) {
    delete share;
    return false;
  }
  if (napi_add_finalizer(env, then, share, deleteShare, nullptr, nullptr) != napi_ok) {
    delete share;
    return false;
  }
  // From here the finalizer owns the share: a failure below must not delete it by hand.
  return napi_create_object(env, &thenable) == napi_ok &&
         napi_set_named_property(env, thenable, "then", then) == napi_ok &&
         napi_create_promise(env, &deferred, promise) == napi_ok &&
         napi_resolve_deferred(env, deferred, thenable) == napi_ok;
}

void ListenerPromise::Resolve(napi_env env) {
  if (!settlement_) return;
  // Set before the early return, for a `then` still to come.
  settlement_->ended = true;
  if (settlement_->resolve == nullptr) return;
  napi_value resolve = nullptr;
  if (napi_get_reference_value(env, settlement_->resolve, &resolve) == napi_ok && resolve != nullptr) {
    CallResolve(env, resolve);
  }
  napi_delete_reference(env, settlement_->resolve);
  settlement_->resolve = nullptr;
}

}  // namespace volknob
