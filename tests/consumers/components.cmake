# cmake -DSOURCE=dir -DBINARY=dir -DLIBRARY_ONLY=prefix -DFULL=prefix -DFULL_QML=ON|OFF
#       -DGENERATOR_ARGS=list -P components.cmake
# find_package(MMTimer) with components, against an install without the QML module
# (LIBRARY_ONLY) and the build's own (FULL, with the module when FULL_QML is ON): each case's
# configure must succeed or fail as listed, its output matching the pattern given.
if(FULL_QML)
    set(full_qml "FULL|REQUIRED COMPONENTS Qml|ON|MMTimer_Qml_FOUND=TRUE targets=MMTimer::mmtimer.MMTimer::qml$")
else()
    set(full_qml "FULL|REQUIRED COMPONENTS Qml|OFF|built without its QML module")
endif()
set(cases
    # prefix|find_package arguments|succeeds|output
    "${full_qml}"
    "LIBRARY_ONLY|REQUIRED COMPONENTS Qml|OFF|built without its QML module"
    "FULL|REQUIRED COMPONENTS Qml Widgets|OFF|no component 'Widgets'"
    "LIBRARY_ONLY|COMPONENTS Qml|ON|MMTimer_FOUND=0 "
    "LIBRARY_ONLY|REQUIRED OPTIONAL_COMPONENTS Qml|ON|MMTimer_FOUND=1 MMTimer_Qml_FOUND=FALSE targets=MMTimer::mmtimer$"
    "LIBRARY_ONLY|REQUIRED|ON|MMTimer_FOUND=1 MMTimer_Qml_FOUND= targets=MMTimer::mmtimer$")

set(failures "")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 prefix)
    list(GET fields 1 find_args)
    list(GET fields 2 succeeds)
    list(GET fields 3 pattern)
    separate_arguments(find_args)
    file(REMOVE_RECURSE ${BINARY})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} ${GENERATOR_ARGS}
                -DCMAKE_PREFIX_PATH=${${prefix}} "-DFIND_ARGS=${find_args}"
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REGEX MATCH "MMTimer_FOUND=[^\n]*" report "${output}")
    if(result)
        set(outcome OFF)
    else()
        set(outcome ON)
    endif()
    string(REGEX REPLACE "\n[ \t]*" " " flat "${output}")
    if(NOT outcome STREQUAL succeeds OR NOT (report MATCHES "${pattern}" OR flat MATCHES "${pattern}"))
        string(APPEND failures "\n${prefix} find_package(MMTimer 0.3 ${find_args}): "
                               "configure succeeded: ${outcome}, expected ${succeeds}, output "
                               "to match '${pattern}':\n${output}")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()
