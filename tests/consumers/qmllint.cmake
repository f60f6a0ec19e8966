# cmake -DSOURCE=dir -DBINARY=dir -DCONFIGURE_ARGS=list -P qmllint.cmake
# Qt's QML tools find the module with no import path set: configures the consumer project from
# scratch and builds its all_qmllint target, which must run qmllint on the program's Main.qml and
# pass with no warning at all (an import that fails, an unknown type, property or signal, an
# unqualified name: qmllint of Qt 6.4 prints each as "Warning:"); then builds and runs the
# program, whose QML Qt's QML compiler compiled with the same import paths.
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

file(REMOVE_RECURSE ${BINARY})
run_step("configuring the consumer failed" ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} ${CONFIGURE_ARGS})
execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target all_qmllint --verbose -j 2
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
# The files linted are on qmllint's command line (Qt 6.4) or in the response file it is given
# (Qt 6.8: "qmllint @app/.rcc/qmllint/consumer.rsp"), which is read in its place.
set(linted "${output}")
string(REGEX MATCHALL "qmllint @[^\n ]+" responses "${output}")
foreach(response IN LISTS responses)
    string(REGEX REPLACE "^qmllint @" "" file "${response}")
    if(EXISTS "${file}")
        file(READ "${file}" content)
        string(REPLACE "\n" " " content "${content}")
        string(REPLACE "${response}" "qmllint ${content}" linted "${linted}")
    endif()
endforeach()
if(result OR NOT linted MATCHES "qmllint [^\n]*/app/Main\\.qml" OR output MATCHES "(^|\n)Warning: ")
    message(FATAL_ERROR "qmllint does not pass the consumer's Main.qml cleanly (result ${result}):"
                        "\n${linted}")
endif()
run_step("building the consumer failed" ${CMAKE_COMMAND} --build ${BINARY} -j 2)
run_step("the consumer failed" ${BINARY}/app/consumer)
