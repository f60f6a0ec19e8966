# cmake -DPREFIX= -DLIBDIR= -DINCLUDEDIR= -DCXX= -DSOURCE= -DBINARY= -P pkg_config.cmake
# Builds the consumer with nothing but the flags that pkg-config gives, then runs it; each
# installed header compiles on its own with those flags, as C++17, the oldest standard the
# package allows, and they name one include folder of ours.
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs mmtimer
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "pkg-config does not know mmtimer")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")

set(ours "")
foreach(flag IN LISTS flags)
    if(flag MATCHES "^-I(.*)")
        get_filename_component(dir "${CMAKE_MATCH_1}" REALPATH)
        get_filename_component(prefix "${PREFIX}" REALPATH)
        if(dir MATCHES "^${prefix}(/|$)")
            list(APPEND ours ${dir})
        endif()
    endif()
endforeach()
get_filename_component(expected "${PREFIX}/${INCLUDEDIR}" REALPATH)
if(NOT ours STREQUAL expected)
    message(FATAL_ERROR "pkg-config names ${ours} of the install; expected ${expected} alone")
endif()

file(GLOB headers RELATIVE ${PREFIX}/${INCLUDEDIR} ${PREFIX}/${INCLUDEDIR}/mmtimer/*.h)
foreach(header IN LISTS headers)
    file(WRITE ${BINARY}/alone.cpp "#include <${header}>\n")
    run_step("<${header}> does not compile on its own"
        ${CXX} -std=c++17 -fPIC -fsyntax-only ${BINARY}/alone.cpp ${flags})
endforeach()
file(MAKE_DIRECTORY ${BINARY})
run_step("building with pkg-config's flags failed"
    ${CXX} -std=c++17 -fPIC ${SOURCE} -o ${BINARY}/consumer ${flags})
# A shared library in a prefix the loader does not search is found as pkg-config's users find
# it, through the environment.
run_step("the consumer failed"
    ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR} ${BINARY}/consumer)
