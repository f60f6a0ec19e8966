# Cross build for 64-bit Windows with Debian's mingw-w64 (g++ with POSIX threads, which
# std::thread needs in GCC 12), its programs run under wine64. Used by the windows preset, which
# builds the timer service alone: there is no Qt for Windows on this machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C++ and threads runtimes linked in, so that Wine needs no DLLs from the cross compiler.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs each program through Wine: in a prefix of the build's own (made on the first run),
# without Wine's diagnostics and without a display, which a console program does not need.
find_program(MMTIMER_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(MMTIMER_WINE64 NAMES wine64)
if(MMTIMER_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
        WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all ${MMTIMER_WINE64})
endif()
