# cmake -DPREFIX= -DLIBDIR= -DCXX= -DSOURCE= -DBINARY= -P pkg_config.cmake
# Builds the consumer with nothing but the flags that pkg-config gives, then runs it.
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs mmtimer
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "pkg-config does not know mmtimer")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${BINARY})
run_step("building with pkg-config's flags failed"
    ${CXX} -std=c++20 -fPIC ${SOURCE} -o ${BINARY}/consumer ${flags})
run_step("the consumer failed" ${BINARY}/consumer)
