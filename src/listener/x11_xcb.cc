#include "listener/x11_xcb.h"

#include <iterator>

#include "common/shared_library.h"

namespace volknob {

const XcbFunctions* LoadXcb() {
  static XcbFunctions library;
  static const bool loaded = [] {
#define VOLKNOB_SLOT(name) {"xcb_" #name, reinterpret_cast<void**>(&library.name)},
    const LibraryFunction functions[] = {VOLKNOB_XCB_FUNCTIONS(VOLKNOB_SLOT)};
#undef VOLKNOB_SLOT
    return LoadLibraryFunctions("libxcb.so.1", functions, std::size(functions));
  }();
  return loaded ? &library : nullptr;
}

}  // namespace volknob
