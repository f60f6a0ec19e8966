# cmake -DSOURCE=dir -DBINARY=dir -DCONFIGURE_ARGS=list -P subdirectory.cmake
# A parent project that adds ours with add_subdirectory: builds and runs its program, and checks
# that ours leaves the parent alone: the parent's build type stays what the parent set (empty
# when none), its build tree gets no CPack configuration, and installing the parent installs
# only its own program. Then, with MMTIMER_INSTALL=ON, it installs our package too, still
# with no CPack configuration.
include(${CMAKE_CURRENT_LIST_DIR}/steps.cmake)

set(expected_build_type "")
foreach(arg IN LISTS CONFIGURE_ARGS)
    if(arg MATCHES "^-DCMAKE_BUILD_TYPE(:[A-Z]+)?=(.*)$")
        set(expected_build_type "${CMAKE_MATCH_2}")
    endif()
endforeach()

# check_parent(OUT): checks the configured parent, builds and runs it, installs it into a fresh
# prefix and sets OUT to the files installed, relative to the prefix.
function(check_parent out)
    file(STRINGS ${BINARY}/CMakeCache.txt line REGEX "^CMAKE_BUILD_TYPE:")
    string(REGEX REPLACE "^[^=]*=" "" build_type "${line}")
    if(NOT build_type STREQUAL expected_build_type)
        message(FATAL_ERROR
            "the parent's build type is '${build_type}'; it set '${expected_build_type}'")
    endif()
    file(GLOB_RECURSE cpack ${BINARY}/CPack*Config.cmake)
    if(cpack)
        message(FATAL_ERROR "CPack configuration in the parent's build tree: ${cpack}")
    endif()

    run_step("building the consumer failed" ${CMAKE_COMMAND} --build ${BINARY} -j 2)
    run_step("the consumer failed" ${BINARY}/consumer)

    set(prefix ${BINARY}/prefix)
    file(REMOVE_RECURSE ${prefix})
    run_step("installing the parent failed"
        ${CMAKE_COMMAND} -E env DESTDIR= ${CMAKE_COMMAND} --install ${BINARY} --prefix ${prefix})
    file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
    set(${out} ${installed} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${BINARY})
run_step("configuring the consumer failed"
    ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} ${CONFIGURE_ARGS})
check_parent(installed)
if(NOT installed STREQUAL "bin/consumer")
    message(FATAL_ERROR "installing the parent installed more than its program: ${installed}")
endif()

run_step("configuring the consumer with MMTIMER_INSTALL=ON failed"
    ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DMMTIMER_INSTALL=ON)
check_parent(installed)
foreach(pattern IN ITEMS "^bin/consumer$" "^include/mmtimer/MMTimer\\.h$"
                         "/cmake/MMTimer/MMTimerConfig\\.cmake$" "/pkgconfig/mmtimer\\.pc$")
    set(found ${installed})
    list(FILTER found INCLUDE REGEX "${pattern}")
    if(NOT found)
        message(FATAL_ERROR "with MMTIMER_INSTALL=ON, nothing installed matches ${pattern}: "
                            "${installed}")
    endif()
endforeach()
