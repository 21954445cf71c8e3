# The Linux module loads on glibc 2.28 and later, whatever glibc builds it:
# - the C++ runtime is linked in, but the unwinder is the system's libgcc_s:
#   the static one calls _dl_find_object (glibc 2.35);
# - the glibc functions that got a new symbol version after 2.28 are bound to
#   their first version (src/addon/glibc_floor.cc, through --wrap);
# - unused library code is dropped, and with it std::random_device's
#   arc4random (glibc 2.36);
# - libpthread and libdl are named as needed, where glibc before 2.34 keeps
#   those first versions.
# Included from the root CMakeLists.txt after the module's target.

option(VOLKNOB_GLIBC_FLOOR "Make the module load on glibc 2.28" ON)

include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <features.h>\n#ifndef __GLIBC__\n#error not glibc\n#endif\nint main() {}"
  VOLKNOB_HAVE_GLIBC)

# The first glibc version of each architecture the package ships for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VOLKNOB_GLIBC_BASE GLIBC_2.2.5)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VOLKNOB_GLIBC_BASE GLIBC_2.17)
endif()

if(VOLKNOB_GLIBC_FLOOR AND VOLKNOB_HAVE_GLIBC AND VOLKNOB_GLIBC_BASE)
  target_sources(volknob PRIVATE src/addon/glibc_floor.cc)
  target_compile_definitions(volknob PRIVATE VOLKNOB_GLIBC_BASE="${VOLKNOB_GLIBC_BASE}")
  foreach(symbol pthread_create pthread_join pthread_sigmask dlopen dlsym dlclose __libc_single_threaded)
    target_link_options(volknob PRIVATE "-Wl,--wrap=${symbol}")
  endforeach()
  target_link_options(volknob PRIVATE -Wl,--gc-sections)
  target_link_libraries(volknob PRIVATE -Wl,--push-state,--no-as-needed -l:libpthread.so.0 -l:libdl.so.2 -Wl,--pop-state)
elseif(NOT WIN32)
  message(STATUS "volknob: no glibc 2.28 floor for this build (${CMAKE_SYSTEM_PROCESSOR})")
endif()
