/*
 * Fills a table of function pointers from a library opened at run time, all or nothing: the first
 * name that does not resolve closes it.
 */
#include <dlfcn.h>

#include "common/shared_library.h"

namespace volknob {

bool LoadLibraryFunctions(const char* soname, const LibraryFunction* functions, size_t count) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    *functions[i].slot = dlsym(handle, functions[i].name);
    if (*functions[i].slot == nullptr) {
      dlclose(handle);
      return false;
    }
  }
  return true;
}

}  // namespace volknob
