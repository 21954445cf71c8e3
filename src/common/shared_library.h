// Loading a system library at run time, so that the module itself loads on
// machines that lack it and reports the missing piece instead.
#pragma once

#include <cstddef>

namespace volknob {

struct LibraryFunction {
  const char* name;
  void** slot;  // receives the function's address
};

// Opens `soname` and fills every slot. True when all of them resolved; the
// library then stays loaded for the life of the process. Otherwise it is
// closed again and the slots must not be used. Any thread.
bool LoadLibraryFunctions(const char* soname, const LibraryFunction* functions, size_t count);

}  // namespace volknob
