# The benchmarks' bare clients, the floors that `npm run bench` measures the
# module beside: build/bench/. Included from the root CMakeLists.txt with
# VOLKNOB_BUILD_TESTS on Linux, after cmake/x11.cmake.
enable_language(C)
pkg_check_modules(LIBPULSE_CLIENT REQUIRED IMPORTED_TARGET libpulse)

add_library(volknob_bench_floor_client STATIC bench/floor_client.c)
target_include_directories(volknob_bench_floor_client PUBLIC bench)
target_link_libraries(volknob_bench_floor_client PUBLIC PkgConfig::LIBPULSE_CLIENT)

# Device operations on one kept connection, served from stdin.
add_executable(pulse_floor bench/pulse_floor.c)
target_link_libraries(pulse_floor PRIVATE volknob_bench_floor_client)

# The by-id device operations of volknob/devices on one named sink or source.
add_executable(device_floor bench/device_floor.c)
target_link_libraries(device_floor PRIVATE volknob_bench_floor_client)

# The requests of volknob/apps for one application's streams on one sink.
add_executable(app_floor bench/app_floor.c)
target_link_libraries(app_floor PRIVATE volknob_bench_floor_client)

# A process's first read: libpulse loaded at run time, a connect, one read.
add_executable(first_call_floor bench/first_call_floor.c)
target_include_directories(first_call_floor PRIVATE ${LIBPULSE_CLIENT_INCLUDE_DIRS})
target_link_libraries(first_call_floor PRIVATE ${CMAKE_DL_LIBS})

# One client that plays silence on many streams, the apps benchmark's applications.
add_executable(stream_player bench/stream_player.c)
target_link_libraries(stream_player PRIVATE volknob_bench_floor_client)

# A volume-key grab that makes one device write per press.
add_executable(key_write_floor bench/key_write_floor.c)
target_link_libraries(key_write_floor PRIVATE volknob_bench_floor_client PkgConfig::XCB PkgConfig::XCB_XTEST)

# The watcher benchmarks' subscriber, to sinks or to sink inputs.
add_executable(pulse_subscriber bench/pulse_subscriber.c)
target_link_libraries(pulse_subscriber PRIVATE volknob_bench_floor_client)

# When a write acknowledged on one connection shows on another one.
add_executable(visibility_lag bench/visibility_lag.c bench/lag_trial.c)
target_link_libraries(visibility_lag PRIVATE volknob_bench_floor_client)

# Whether a request that the server acknowledges only after a sync makes another connection's write show.
add_executable(synced_read bench/synced_read.c bench/lag_trial.c)
target_link_libraries(synced_read PRIVATE volknob_bench_floor_client)

set_target_properties(pulse_floor first_call_floor device_floor app_floor stream_player key_write_floor pulse_subscriber visibility_lag synced_read PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")

# A bare client of the desktop portal's global shortcuts, timing each Activated.
add_executable(portal_floor bench/portal_floor.c)
target_include_directories(portal_floor PRIVATE ${DBUS_INCLUDE_DIRS})
target_link_libraries(portal_floor PRIVATE ${DBUS_LINK_LIBRARIES})
set_target_properties(portal_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
