# cmake -DSOURCE=dir -DBINARY=dir -DCONFIGURE_ARGS=list [-DPROGRAMS=list] -P build_and_run.cmake
# Configures and builds a consumer project from scratch, then runs its programs (consumer unless
# PROGRAMS names others).
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

file(REMOVE_RECURSE ${BINARY})
run_step("configuring the consumer failed" ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} ${CONFIGURE_ARGS})
run_step("building the consumer failed" ${CMAKE_COMMAND} --build ${BINARY} -j 2)
if(NOT PROGRAMS)
    set(PROGRAMS consumer)
endif()
foreach(program IN LISTS PROGRAMS)
    run_step("the consumer's ${program} failed" ${BINARY}/${program})
endforeach()
