# The fake platform of the JS suite (VOLKNOB_BACKEND=fake): build/volknob_fake.node
# is the module's own sources and logic, linked against the endpoint, key
# source, device and application directories and watchers of test/fake/,
# which talk to the in-memory servers of test/fake/server.js, instead of the
# platform's.
# Included from the root CMakeLists.txt with VOLKNOB_BUILD_TESTS, after the
# module's target.

# The fake speaks over Unix-domain sockets and registers as an ELF module.
if(WIN32)
  return()
endif()

# Everything the module is built from except the platform's files, so a
# source added to the module is in the fake too.
get_target_property(VOLKNOB_FAKE_SOURCES volknob SOURCES)
list(REMOVE_ITEM VOLKNOB_FAKE_SOURCES ${VOLKNOB_PLATFORM_SOURCES})
get_target_property(VOLKNOB_FAKE_DEFINITIONS volknob COMPILE_DEFINITIONS)
get_target_property(VOLKNOB_FAKE_LINK_OPTIONS volknob LINK_OPTIONS)

add_library(volknob_fake MODULE
  ${VOLKNOB_FAKE_SOURCES}
  src/addon/load_posix.cc
  src/listener/clock_posix.cc
  src/listener/quit_signal_posix.cc
  test/fake/line_connection.cc
  test/fake/endpoint_fake_server.cc
  test/fake/key_source_fake_server.cc
  test/fake/device_record.cc
  test/fake/server_subscription.cc
  test/fake/device_directory_fake_server.cc
  test/fake/device_watcher_fake_server.cc
  test/fake/app_directory_fake_server.cc
  test/fake/app_watcher_fake_server.cc
)
target_include_directories(volknob_fake PRIVATE src test/fake ${NODE_API_HEADERS_DIR} ${NODE_ADDON_API_DIR})
target_compile_definitions(volknob_fake PRIVATE ${VOLKNOB_FAKE_DEFINITIONS})
target_link_options(volknob_fake PRIVATE ${VOLKNOB_FAKE_LINK_OPTIONS})
target_link_libraries(volknob_fake PRIVATE volknob_logic)
set_target_properties(volknob_fake PROPERTIES
  PREFIX ""
  SUFFIX ".node"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
)
