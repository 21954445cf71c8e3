// The Linux key source, chosen per listener from the environment. Under
// Wayland the X11 grabs would see the keys only while an X window has focus,
// so a Wayland session gets the portal even when its portal lacks global
// shortcuts: the listener then warns with what is missing instead of
// seeming to work.
#include <stdlib.h>

#include <cstring>

#include "listener/key_source_choice.h"

namespace volknob {
namespace {

bool Set(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool Is(const char* name, const char* expected) {
  const char* value = getenv(name);
  return value != nullptr && strcmp(value, expected) == 0;
}

}  // namespace

// JavaScript thread.
std::unique_ptr<KeySource> KeySource::Create() {
  if (Is("VOLKNOB_KEY_SOURCE", "portal")) return CreatePortalKeySource();
  if (Is("VOLKNOB_KEY_SOURCE", "x11")) return CreateX11KeySource();
  if (Set("WAYLAND_DISPLAY") || Is("XDG_SESSION_TYPE", "wayland")) return CreatePortalKeySource();
  return CreateX11KeySource();
}

}  // namespace volknob
