// The promise of one listener: resolved with true when the listener ends.
//
// A deferred handle made by napi_create_promise is freed only by settling
// it, and a host that is tearing an environment down (a terminated Worker)
// refuses to settle anything, so its handle would leak. So the deferred is
// settled at once, with a thenable: the host hands that thenable's `then` the
// promise's own resolve function, which is kept as an ordinary reference.
// References are freed whether or not the resolve can still be called.
#pragma once

#include <node_api.h>

#include <memory>

namespace volknob {

class ListenerPromise {
 public:
  // JavaScript thread. Makes the promise; false, with an exception pending
  // or the host's error status, when the host refused.
  bool Create(napi_env env, napi_value* promise);
  // JavaScript thread, once: resolves the promise with true where the host
  // still runs JavaScript, and frees what the promise held either way.
  void Resolve(napi_env env);

 private:
  struct Settlement;
  std::shared_ptr<Settlement> settlement_;
};

}  // namespace volknob
