// Load-time registration on ELF platforms: the dynamic loader runs this
// constructor while the host dlopen()s the module, and the host's own
// Node-API symbols satisfy the module's undefined references.
#include "addon/addon.h"

namespace {

__attribute__((constructor)) void RegisterAddonAtLoad() { volknob::RegisterAddon(); }

}  // namespace
