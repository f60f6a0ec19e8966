# A Windows program finds its DLLs beside it: in a build for Windows every program and DLL of
# ours goes into one folder, bin/, and a cross build copies there what they need from the build
# machine: the compiler's C++ runtime and, with Qt, Qt's DLLs, with a qt.conf that points at its
# plugins and QML modules. A native Windows build finds those as its Qt installation says.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()
if(NOT CMAKE_CROSSCOMPILING)
    return()
endif()

set(_mmtimer_runtime "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} knows no ${dll}")
    endif()
    list(APPEND _mmtimer_runtime ${path})
endforeach()
if(NOT MMTIMER_SERVICE_ONLY)
    get_filename_component(_mmtimer_qt_prefix "${${MMTIMER_QT}_DIR}/../../.." ABSOLUTE)
    file(GLOB _mmtimer_qt_dlls ${_mmtimer_qt_prefix}/bin/*.dll)
    list(APPEND _mmtimer_runtime ${_mmtimer_qt_dlls})
    # Wine's drive Z: is the build machine's root.
    file(WRITE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/qt.conf "[Paths]\nPrefix=Z:${_mmtimer_qt_prefix}\n")
endif()
file(COPY ${_mmtimer_runtime} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
