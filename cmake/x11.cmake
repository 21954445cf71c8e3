# The volume keys on X11 over XCB, and the monotonic clock; with
# VOLKNOB_BUILD_TESTS also the X11 test tools and the key source's tests.
# Included from the root CMakeLists.txt after pkg-config has been found.

# Only libxcb's and libXau's headers for the module: the libraries are
# loaded at run time.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(XAU REQUIRED xau)
set(VOLKNOB_X11_KEY_SOURCES
  src/listener/key_source_x11.cc
  src/listener/x11_authority.cc
  src/listener/x11_connection.cc
  src/listener/x11_server_wait.cc
  src/listener/x11_socket.cc
  src/listener/x11_xcb.cc
)
list(APPEND VOLKNOB_PLATFORM_SOURCES
  ${VOLKNOB_X11_KEY_SOURCES}
  src/listener/quit_signal_posix.cc
  src/listener/clock_posix.cc
)
list(APPEND VOLKNOB_PLATFORM_INCLUDES ${XCB_INCLUDE_DIRS} ${XAU_INCLUDE_DIRS})

if(VOLKNOB_BUILD_TESTS)
  pkg_check_modules(XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
  find_package(Threads REQUIRED)

  # Injects and holds the volume keys on an X server: build/xkeys. It also
  # changes the sound server right before a press, so it links libpulse.
  # Sanitized builds' suites take it from build/.
  if(NOT VOLKNOB_SANITIZE_FLAGS)
    add_executable(xkeys test/x11/xkeys.cc test/x11/sound_server.cc)
    target_include_directories(xkeys PRIVATE ${LIBPULSE_INCLUDE_DIRS})
    target_link_libraries(xkeys PRIVATE PkgConfig::XCB PkgConfig::XCB_XTEST ${LIBPULSE_LINK_LIBRARIES})
    set_target_properties(xkeys PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  endif()

  # The real key source against a private Xvfb that each test starts.
  enable_testing()
  find_package(GTest REQUIRED)
  add_executable(volknob_x11_tests
    src/common/shared_library_posix.cc
    ${VOLKNOB_X11_KEY_SOURCES}
    src/listener/quit_signal_posix.cc
    test/cpp/key_source_x11_test.cc
    # KeySource::Create, which picks the X11 source in an X session.
    src/listener/key_source_linux.cc
    src/listener/key_source_portal.cc
  )
  target_include_directories(volknob_x11_tests PRIVATE src ${XAU_INCLUDE_DIRS} ${DBUS_INCLUDE_DIRS})
  target_link_libraries(volknob_x11_tests PRIVATE
    PkgConfig::XCB PkgConfig::XCB_XTEST GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(volknob_x11_tests)
endif()
