# mmtimer_add_test(NAME SOURCES files... [LIBS targets...] [LABELS labels...] [TIMEOUT s]
#                  [LAUNCHER command...])
# One Qt Test executable, run by ctest on the offscreen platform (through LAUNCHER if given).
# Tests may include internal headers.
function(mmtimer_add_test name)
    cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;LIBS;LABELS;LAUNCHER" ${ARGN})
    mmtimer_add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE Qt::Test ${arg_LIBS})
    mmtimer_build_settings(${name} INTERNAL PRIVATE)
    # CMake puts a cross build's emulator before a target named first, not before a path.
    if(arg_LAUNCHER)
        add_test(NAME ${name}
                 COMMAND ${arg_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${arg_TIMEOUT}
        LABELS "${arg_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${MMTIMER_SANITIZER_ENV}")
endfunction()
