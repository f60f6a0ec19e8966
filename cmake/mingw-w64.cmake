# Cross build for 64-bit Windows with Debian's mingw-w64 (g++ with POSIX threads, which
# std::thread needs in GCC 12), its programs run under wine64. Used by the windows preset. With
# the Qt for Windows that scripts/build-qt-windows caches (MMTIMER_QT_WINDOWS, found in its cache
# folder when not given) every layer is built; without one, only the timer service
# (MMTIMER_SERVICE_ONLY=ON).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED MMTIMER_QT_WINDOWS)
    if(DEFINED ENV{MMTIMER_CACHE_DIR})
        set(_mmtimer_cache $ENV{MMTIMER_CACHE_DIR})
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(_mmtimer_cache $ENV{XDG_CACHE_HOME}/mmtimer)
    else()
        set(_mmtimer_cache $ENV{HOME}/.cache/mmtimer)
    endif()
    set(MMTIMER_QT_WINDOWS "")
    if(EXISTS ${_mmtimer_cache}/qt-mingw/stamp)
        set(MMTIMER_QT_WINDOWS ${_mmtimer_cache}/qt-mingw/qt)
    endif()
endif()
set(MMTIMER_QT_WINDOWS "${MMTIMER_QT_WINDOWS}" CACHE PATH
    "Qt for Windows (scripts/build-qt-windows); empty: the timer service alone")
if(MMTIMER_QT_WINDOWS)
    # As Qt's own toolchain file for it: its packages under the root path, its tools the host's.
    list(PREPEND CMAKE_FIND_ROOT_PATH ${MMTIMER_QT_WINDOWS})
    list(PREPEND CMAKE_PREFIX_PATH ${MMTIMER_QT_WINDOWS})
    set(QT_HOST_PATH /usr)
    file(GLOB _mmtimer_host_info /usr/lib/*/cmake/Qt6HostInfo)
    list(GET _mmtimer_host_info 0 _mmtimer_host_info)
    get_filename_component(QT_HOST_PATH_CMAKE_DIR ${_mmtimer_host_info} DIRECTORY)
else()
    set(MMTIMER_SERVICE_ONLY ON CACHE BOOL "")
endif()

# ctest runs each program through Wine, in a prefix of the build's own (cmake/run-under-wine
# says what else it sets up); MMTIMER_WINE_RUN, given a prefix, runs one for a test's script.
find_program(MMTIMER_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(MMTIMER_WINE64 NAMES wine64)
if(MMTIMER_WINE64)
    set(MMTIMER_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/run-under-wine ${MMTIMER_WINE64})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MMTIMER_WINE_RUN} ${CMAKE_BINARY_DIR}/wine)
endif()
