# cmake -DSOURCE=dir -DBINARY=dir -DCONFIGURE_ARGS=list -P build_and_run.cmake
# Configures and builds a consumer project from scratch, then runs its program.
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

file(REMOVE_RECURSE ${BINARY})
run_step("configuring the consumer failed" ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} ${CONFIGURE_ARGS})
run_step("building the consumer failed" ${CMAKE_COMMAND} --build ${BINARY} -j 2)
run_step("the consumer failed" ${BINARY}/consumer)
