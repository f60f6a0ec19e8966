# cmake -DSOURCE=dir -DBINARY=dir -DCONFIGURE_ARGS=list -DQML=ON|OFF -DSHARED=ON|OFF
#       -P library_only.cmake
# Configures the project from scratch with the arguments given (the library alone, the other
# Qt modules' packages made unfindable), builds it, installs it into a scratch prefix and checks
# what lands: the library's package, shared or static libraries as SHARED says, the QML module's
# package exactly when QML is ON, with the module's qmldir and type description for Qt's QML tools,
# and its plugin only when the libraries are shared too (a static build has none: programs link
# MMTimer::qml), and no program.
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
set(shared_libs "/libmmtimer\\.so\\.[0-9.]+$" "/libmmtimer-platform\\.so\\.[0-9.]+$")
set(static_libs "/libmmtimer\\.a$" "/libmmtimer-platform\\.a$")
set(qml "/cmake/MMTimer/MMTimerQmlTargets\\.cmake$" "/cmake/MMTimer/MMTimerQmlImportPath\\.cmake$"
        "/MMTimer/qmldir$" "/MMTimer/mmtimer_qml\\.qmltypes$")
set(qml_shared "/libmmtimer-qml\\.so\\.[0-9.]+$")
set(qml_static "/libmmtimer-qml\\.a$")
set(plugin "/MMTimer/libmmtimer_qmlplugin\\.so$")
if(SHARED)
    list(APPEND expected ${shared_libs})
    set(unexpected ${static_libs} ${qml_static})
else()
    list(APPEND expected ${static_libs})
    set(unexpected ${shared_libs} ${qml_shared} ${plugin})
endif()
if(QML)
    list(APPEND expected ${qml})
    if(SHARED)
        list(APPEND expected ${qml_shared} ${plugin})
    else()
        list(APPEND expected ${qml_static})
    endif()
else()
    list(APPEND unexpected ${qml} ${qml_shared} ${qml_static} ${plugin})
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
        message(FATAL_ERROR "installed, though this build makes no such file: ${found}")
    endif()
endforeach()
