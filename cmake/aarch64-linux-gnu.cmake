# Cross-compiles for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
# The module only includes libpulse's and libxcb's headers, which are the
# same on every architecture: the cross compiler searches /usr/include after
# its own sysroot, so the host's -dev packages serve. The libraries
# themselves are loaded at run time on the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VOLKNOB_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VOLKNOB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VOLKNOB_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${VOLKNOB_CROSS_TRIPLE}-strip CACHE FILEPATH "strip of the aarch64 binutils")
set(CMAKE_OBJDUMP ${VOLKNOB_CROSS_TRIPLE}-objdump CACHE FILEPATH "objdump of the aarch64 binutils")

set(CMAKE_FIND_ROOT_PATH /usr/${VOLKNOB_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
