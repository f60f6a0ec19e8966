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
if(result OR NOT output MATCHES "qmllint [^\n]*/app/Main\\.qml" OR output MATCHES "(^|\n)Warning: ")
    message(FATAL_ERROR "qmllint does not pass the consumer's Main.qml cleanly (result ${result}):"
                        "\n${output}")
endif()
run_step("building the consumer failed" ${CMAKE_COMMAND} --build ${BINARY} -j 2)
run_step("the consumer failed" ${BINARY}/app/consumer)
