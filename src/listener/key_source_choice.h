// Which key source a Linux listener uses: the desktop portal's global
// shortcuts in a Wayland session, X11 grabs otherwise, or the one that
// VOLKNOB_KEY_SOURCE names.
#pragma once

#include <memory>

#include "listener/key_source.h"

namespace volknob {

std::unique_ptr<KeySource> CreateX11KeySource();
std::unique_ptr<KeySource> CreatePortalKeySource();

}  // namespace volknob
