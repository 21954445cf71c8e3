// libxcb, loaded at run time: the module loads on machines without it, and
// the listener then fails its registration like any other missing display.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

namespace volknob {

// Every libxcb function the X key source calls.
// clang-format off
#define VOLKNOB_XCB_FUNCTIONS(X) \
  X(parse_display) X(connect_to_fd) X(disconnect) X(connection_has_error) X(get_file_descriptor) X(get_setup) \
  X(setup_roots_iterator) X(screen_next) X(flush) X(poll_for_event) X(poll_for_reply) \
  X(wait_for_reply) X(request_check) X(get_input_focus) X(get_keyboard_mapping) \
  X(get_keyboard_mapping_keysyms) X(get_keyboard_mapping_keysyms_length) \
  X(get_modifier_mapping) X(get_modifier_mapping_keycodes) X(grab_key_checked) \
  X(ungrab_key)
// clang-format on

struct XcbFunctions {
// The argument is a name, not an expression, so it takes no parentheses.
#define VOLKNOB_DECLARE(name) decltype(&::xcb_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  VOLKNOB_XCB_FUNCTIONS(VOLKNOB_DECLARE)
#undef VOLKNOB_DECLARE
};

// Any thread. The loaded library, or null where it is missing; loaded once and kept.
const XcbFunctions* LoadXcb();

// Any thread, only once LoadXcb has succeeded, which any connection proves.
inline const XcbFunctions& Xcb() { return *LoadXcb(); }

}  // namespace volknob
