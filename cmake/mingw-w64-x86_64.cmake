# Cross-compiles for 64-bit Windows with mingw-w64's posix-thread g++, the
# variant whose <mutex> and <thread> node-addon-api needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VOLKNOB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VOLKNOB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOLKNOB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VOLKNOB_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${VOLKNOB_MINGW_TRIPLE}-dlltool CACHE FILEPATH "dlltool of the mingw-w64 binutils")
set(CMAKE_OBJDUMP ${VOLKNOB_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the mingw-w64 binutils")

set(CMAKE_FIND_ROOT_PATH /usr/${VOLKNOB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
