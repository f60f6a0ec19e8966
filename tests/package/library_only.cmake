# cmake -DSOURCE=dir -DBINARY=dir -DCONFIGURE_ARGS=list -DQML=ON|OFF -P library_only.cmake
# Configures the project from scratch with the arguments given (the library alone, the other
# Qt modules' packages made unfindable), builds it, installs it into a scratch prefix and checks
# what lands: the library's package, the QML module exactly when QML is ON, and no program.
include(${CMAKE_CURRENT_LIST_DIR}/../consumers/steps.cmake)

file(REMOVE_RECURSE ${BINARY})
run_step("configuring the library alone failed"
    ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY}/build ${CONFIGURE_ARGS})
run_step("building the library alone failed" ${CMAKE_COMMAND} --build ${BINARY}/build -j 2)
set(prefix ${BINARY}/prefix)
run_step("installing the library alone failed"
    ${CMAKE_COMMAND} -E env DESTDIR= ${CMAKE_COMMAND} --install ${BINARY}/build --prefix ${prefix})

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
set(expected "^include/mmtimer/MMTimer\\.h$" "/cmake/MMTimer/MMTimerConfig\\.cmake$"
             "/cmake/MMTimer/MMTimerTargets\\.cmake$" "/pkgconfig/mmtimer\\.pc$"
             "^share/doc/libmmtimer-dev/copyright$")
set(qml "/MMTimer/qmldir$" "/cmake/MMTimer/MMTimerQmlTargets\\.cmake$")
if(QML)
    list(APPEND expected ${qml})
    set(unexpected "")
else()
    set(unexpected ${qml})
endif()
# The program, its menu entry, its icon, its manual page and its documentation.
list(APPEND unexpected "^bin/" "^share/applications/" "^share/icons/" "^share/man/"
                       "^share/doc/mmtimer-demo/")
foreach(pattern IN LISTS expected)
    set(found ${installed})
    list(FILTER found INCLUDE REGEX "${pattern}")
    if(NOT found)
        message(FATAL_ERROR "nothing installed matches ${pattern}: ${installed}")
    endif()
endforeach()
foreach(pattern IN LISTS unexpected)
    set(found ${installed})
    list(FILTER found INCLUDE REGEX "${pattern}")
    if(found)
        message(FATAL_ERROR "installed, though not built: ${found}")
    endif()
endforeach()
