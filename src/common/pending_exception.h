// For the paths that run from a thread-safe function's callback: those use
// Node-API directly and check each status, since during the teardown of an
// environment every call into JavaScript fails with no exception to show for
// it, and the wrapper's error classes would then end the process trying to
// build one.
#pragma once

#include <node_api.h>

namespace volknob {

// An exception that a call left pending, taken off the environment; null
// when there is none, or it cannot be taken.
inline napi_value TakePendingException(napi_env env) {
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return nullptr;
  return exception;
}

}  // namespace volknob
