# The Linux module loads on glibc 2.28 and later, whatever glibc builds it:
# - the C++ runtime is linked in, but the unwinder is the system's libgcc_s:
#   the static one calls _dl_find_object (glibc 2.35);
# - the glibc functions that got a new symbol version after 2.28 are bound to
#   their first version, and the two that are newer than 2.28 are built from
#   older ones (src/addon/glibc_floor.cc, through --wrap);
# - unused library code is dropped, and with it std::random_device's
#   arc4random (glibc 2.36);
# - libpthread and libdl are named as needed, where glibc before 2.34 keeps
#   those first versions.
# Included from the root CMakeLists.txt after the module's target.

option(VOLKNOB_GLIBC_FLOOR "Make the module load on glibc 2.28" ON)

include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <features.h>\n#ifndef __GLIBC__\n#error not glibc\n#endif\nint main() {}"
  VOLKNOB_HAVE_GLIBC)

# The first glibc version of each architecture the package ships for, and
# the struct stat layout number that its __fxstat takes (_STAT_VER of old
# glibc headers).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VOLKNOB_GLIBC_BASE GLIBC_2.2.5)
  set(VOLKNOB_STAT_VER 1)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VOLKNOB_GLIBC_BASE GLIBC_2.17)
  set(VOLKNOB_STAT_VER 0)
endif()

# The floor's sources, definitions and link options on `target`.
function(volknob_glibc_floor target)
  target_sources(${target} PRIVATE src/addon/glibc_floor.cc)
  target_compile_definitions(${target} PRIVATE
    VOLKNOB_GLIBC_BASE="${VOLKNOB_GLIBC_BASE}" VOLKNOB_STAT_VER=${VOLKNOB_STAT_VER})
  foreach(symbol pthread_create pthread_join pthread_sigmask pthread_attr_setstacksize pthread_cond_clockwait dlopen dlsym
          dlclose dladdr fstat __libc_single_threaded)
    target_link_options(${target} PRIVATE "-Wl,--wrap=${symbol}")
  endforeach()
  target_link_libraries(${target} PRIVATE
    -Wl,--push-state,--no-as-needed -l:libpthread.so.0 -l:libdl.so.2 -Wl,--pop-state)
endfunction()

if(VOLKNOB_GLIBC_FLOOR AND VOLKNOB_HAVE_GLIBC AND VOLKNOB_GLIBC_BASE)
  volknob_glibc_floor(volknob)
  target_link_options(volknob PRIVATE -Wl,--gc-sections)
  if(VOLKNOB_BUILD_TESTS)
    # The functions the floor builds from older ones, under the same wraps.
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_executable(volknob_glibc_floor_tests test/cpp/glibc_floor_test.cc)
    volknob_glibc_floor(volknob_glibc_floor_tests)
    target_link_libraries(volknob_glibc_floor_tests PRIVATE GTest::gtest_main)
    gtest_discover_tests(volknob_glibc_floor_tests)
  endif()
elseif(NOT WIN32)
  message(STATUS "volknob: no glibc 2.28 floor for this build (${CMAKE_SYSTEM_PROCESSOR})")
endif()
