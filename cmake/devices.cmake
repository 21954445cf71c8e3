# The devices module, build/Release/volknob_devices.node: every output and
# input device and a watcher of their changes, beside the core module and
# built from the same sources, with the same options. Included from the root
# CMakeLists.txt after the core module's target. A platform that has a device
# directory and watcher lists its files in VOLKNOB_DEVICES_PLATFORM_SOURCES.
if(NOT VOLKNOB_DEVICES_PLATFORM_SOURCES)
  return()
endif()

add_library(volknob_devices MODULE
  src/addon/registration.cc
  src/common/arguments.cc
  src/devices/devices_addon.cc
  src/devices/device_calls.cc
  src/devices/device_watch.cc
  ${VOLKNOB_DEVICES_PLATFORM_SOURCES}
)

# The glibc floor's replacements go with its link options.
get_target_property(VOLKNOB_CORE_SOURCES volknob SOURCES)
if("src/addon/glibc_floor.cc" IN_LIST VOLKNOB_CORE_SOURCES)
  target_sources(volknob_devices PRIVATE src/addon/glibc_floor.cc)
endif()
foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS LINK_LIBRARIES)
  get_target_property(value volknob ${property})
  if(value)
    set_property(TARGET volknob_devices PROPERTY ${property} ${value})
  endif()
endforeach()
set_target_properties(volknob_devices PROPERTIES
  PREFIX ""
  SUFFIX ".node"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  # Not beside the core module: a loader that takes the first module of
  # build/Release must find the core one.
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/devices"
)
