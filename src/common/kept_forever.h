// Process-wide objects that are never destroyed: threads may still use one
// as they end, after the static destructors ran. When a Worker's copy of the
// module is unloaded, the pointer to such an object goes with the module's
// data, so the leak checker of a sanitizer build is told that it is kept on
// purpose (it and what it holds), and it looks for leaks elsewhere.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace volknob {

template <typename T>
T* KeptForever(T* object) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(object);
#endif
  return object;
}

}  // namespace volknob
