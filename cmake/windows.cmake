# Windows realisations of the platform interfaces, and the binding to the
# host: every Node-API function is a delayed import of "node.exe", which the
# module's delay-load hook points at the host process's own executable.

set(VOLKNOB_PLATFORM_SOURCES
  src/addon/load_win.cc
  src/endpoint/endpoint_win.cc
  src/listener/key_source_win.cc
  src/listener/clock_win.cc
  src/core_audio/core_audio_win.cc
  src/devices/device_directory_win.cc
  src/devices/device_watcher_win.cc
  src/core_audio/core_audio_sessions_win.cc
  src/apps/app_directory_win.cc
  src/apps/app_watcher_win.cc
)

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()

# Delay-import library of the host's Node-API functions.
set(VOLKNOB_NODE_API_DEF "${NODE_API_HEADERS_DIR}/../def/node_api.def")
set(VOLKNOB_NODE_DELAY_LIB "${CMAKE_BINARY_DIR}/libnode_delay.a")
add_custom_command(
  OUTPUT "${VOLKNOB_NODE_DELAY_LIB}"
  COMMAND "${CMAKE_DLLTOOL}" -d "${VOLKNOB_NODE_API_DEF}" -D node.exe -y "${VOLKNOB_NODE_DELAY_LIB}"
  DEPENDS "${VOLKNOB_NODE_API_DEF}"
  WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
  COMMENT "Delay-import library for node.exe"
  VERBATIM)
add_custom_target(volknob_node_delay DEPENDS "${VOLKNOB_NODE_DELAY_LIB}")
add_library(volknob_node_api STATIC IMPORTED GLOBAL)
set_target_properties(volknob_node_api PROPERTIES IMPORTED_LOCATION "${VOLKNOB_NODE_DELAY_LIB}")
add_dependencies(volknob_node_api volknob_node_delay)

set(VOLKNOB_PLATFORM_LIBS
  volknob_node_api
  ole32
  user32
  kernel32
  # Link options ride along here: the root adds its own only off Windows.
  # A static runtime, so the module needs no mingw DLL next to it, and no
  # automatic exports: _register_addon_ is the one export it declares.
  # Stripped: the prebuild ships without its symbol table. No link time in
  # the PE header, so two builds of the same sources are the same bytes.
  -static
  -static-libgcc
  -static-libstdc++
  -Wl,--exclude-all-symbols
  -Wl,--no-insert-timestamp
  -s
)
