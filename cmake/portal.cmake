# The volume keys through the desktop portal's global shortcuts, and the
# choice between it and the X11 grabs. Included before cmake/x11.cmake, whose tests build it too.

# Only libdbus-1's headers: the library is loaded at run time.
pkg_check_modules(DBUS REQUIRED dbus-1)
list(APPEND VOLKNOB_PLATFORM_SOURCES
  src/listener/key_source_portal.cc
  src/listener/key_source_linux.cc
)
list(APPEND VOLKNOB_PLATFORM_INCLUDES ${DBUS_INCLUDE_DIRS})
