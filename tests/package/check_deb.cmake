# cmake -DBUILD= -DCONFIG= -DWORK= -DLIBDIR= -DWITH_APP=ON|OFF -DPUBLIC_DIR= -DQMLDIR=dir|""
#       -DQT=6|5 -DSHARED=ON|OFF -DRUNTIME=name -DVERSION=x.y.z -DSOVERSION=x.y
#       -P check_deb.cmake
# Packs the build as its Debian packages, libmmtimer-dev, (SHARED) the shared libraries'
# package RUNTIME and (WITH_APP) mmtimer-demo, unpacks each into a scratch root and checks what
# lands where, the control fields, the copyright files, and that lintian finds no error in any.
cmake_minimum_required(VERSION 3.22) # if(IN_LIST)
include(${CMAKE_CURRENT_LIST_DIR}/include_layout.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND cpack -G DEB -C ${CONFIG} --config ${BUILD}/CPackConfig.cmake -B ${WORK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(output MATCHES "Install component: Unspecified")
    message(FATAL_ERROR "an install() rule names no component, so its files are in neither "
                        "package:\n${output}")
endif()
if(result)
    message(FATAL_ERROR "cpack failed:\n${output}")
endif()

set(lib libmmtimer-dev)
set(demo mmtimer-demo)
set(runtime ${RUNTIME})
set(packages ${lib})
if(SHARED)
    list(APPEND packages ${runtime})
endif()
if(WITH_APP)
    list(APPEND packages ${demo})
endif()
# One package per install component: another component's files would come as a package of
# their own.
file(GLOB debs RELATIVE ${WORK} ${WORK}/*.deb)
list(LENGTH debs count)
list(LENGTH packages expected)
if(NOT count EQUAL expected)
    message(FATAL_ERROR "expected the packages ${packages}, found: ${debs}")
endif()
foreach(package IN LISTS packages)
    file(GLOB deb ${WORK}/${package}_*.deb)
    if(NOT deb)
        message(FATAL_ERROR "no package ${package} among ${debs}")
    endif()
    set(deb_${package} ${deb})
endforeach()

# Control fields.
function(control_field package field out)
    execute_process(COMMAND dpkg-deb -f ${deb_${package}} ${field} OUTPUT_VARIABLE value
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# expect_files(PACKAGE files...): the package holds these files and no other.
function(expect_files package)
    set(expected ${ARGN})
    set(found ${files_${package}})
    list(SORT expected)
    list(SORT found)
    if(NOT found STREQUAL expected)
        message(FATAL_ERROR "${package} holds: ${found}; expected: ${expected}")
    endif()
endfunction()

# The Debian packages of the Qt the build used.
if(QT EQUAL 5)
    set(needs_${lib} qtbase5-dev)
    set(needs_${runtime} libqt5core5a)
    set(needs_${demo} fonts-nanum libqt5core5a libqt5gui5 libqt5widgets5)
else()
    set(needs_${lib} qt6-base-dev)
    # Qt Core's runtime package is libqt6core6t64 from Debian 13 on (64-bit time_t).
    set(needs_${runtime} "libqt6core6(t64)?")
    set(needs_${demo} fonts-nanum "libqt6core6(t64)?" libqt6gui6 libqt6widgets6)
endif()
if(QMLDIR)
    # The CMake package finds Qt Qml for MMTimer::qml; the shared library links Qt Qml.
    list(APPEND needs_${lib} qt6-declarative-dev)
    list(APPEND needs_${runtime} libqt6qml6)
endif()
if(SHARED)
    list(APPEND needs_${lib} ${runtime})
    list(APPEND needs_${demo} ${runtime})
endif()
foreach(package IN LISTS packages)
    control_field(${package} Package name)
    if(NOT name STREQUAL package)
        message(FATAL_ERROR "${deb_${package}} is the package '${name}'")
    endif()
    control_field(${package} Maintainer maintainer)
    if(NOT maintainer MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[a-z]+>$"
       OR maintainer MATCHES "localhost|localdomain|@example\\.(com|org)>")
        message(FATAL_ERROR "${package}: the maintainer '${maintainer}' is no real address")
    endif()
    control_field(${package} Section section)
    if(section STREQUAL "")
        message(FATAL_ERROR "${package} has no section")
    endif()
    # A synopsis of its own, then an extended description.
    control_field(${package} Description description)
    if(NOT description MATCHES "^[^\n]+\n [^\n]+" OR description MATCHES "built using CMake")
        message(FATAL_ERROR "${package}: no synopsis and extended description:\n${description}")
    endif()
    set(description_${package} "${description}")
    control_field(${package} Depends depends)
    message(STATUS "${package} depends on: ${depends}")
    foreach(needed IN LISTS needs_${package})
        if(NOT depends MATCHES "(^|[ ,])${needed}([ ,(]|$)")
            message(FATAL_ERROR "${package} does not depend on ${needed}")
        endif()
    endforeach()
    # The development links and the program need this very build of the shared libraries.
    string(FIND "${depends}" "${runtime} (= ${VERSION}-" at)
    if(SHARED AND NOT package STREQUAL runtime AND at EQUAL -1)
        message(FATAL_ERROR "${package} does not depend on ${runtime} of this very version")
    endif()
endforeach()
set(synopses "")
foreach(package IN LISTS packages)
    string(REGEX MATCH "^[^\n]+" synopsis "${description_${package}}")
    if(synopsis IN_LIST synopses)
        message(FATAL_ERROR "two packages have the synopsis '${synopsis}'")
    endif()
    list(APPEND synopses "${synopsis}")
endforeach()

# Contents.
foreach(package IN LISTS packages)
    set(root_${package} ${WORK}/${package})
    execute_process(COMMAND dpkg -x ${deb_${package}} ${root_${package}} RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "dpkg -x ${deb_${package}} failed")
    endif()
    file(GLOB_RECURSE files_${package} RELATIVE ${root_${package}} ${root_${package}}/*)

    # Each its own machine-readable copyright file naming the licence, and a changelog.
    set(doc ${root_${package}}/usr/share/doc/${package})
    if(NOT EXISTS ${doc}/changelog.Debian.gz)
        message(FATAL_ERROR "${package} has no /usr/share/doc/${package}/changelog.Debian.gz")
    endif()
    if(NOT EXISTS ${doc}/copyright)
        message(FATAL_ERROR "${package} has no /usr/share/doc/${package}/copyright")
    endif()
    file(READ ${doc}/copyright copyright)
    foreach(pattern
            "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/\n"
            "\nCopyright: [^\n]*The MMTimer developers\n"
            "\nLicense: Expat\n Permission is hereby granted")
        if(NOT copyright MATCHES "${pattern}")
            message(FATAL_ERROR "${package}'s copyright file lacks '${pattern}':\n${copyright}")
        endif()
    endforeach()
endforeach()

set(seen "")
foreach(package IN LISTS packages)
    foreach(f IN LISTS files_${package})
        if(f IN_LIST seen)
            message(FATAL_ERROR "in two packages: ${f}")
        endif()
    endforeach()
    list(APPEND seen ${files_${package}})
endforeach()

# libmmtimer-dev: the public headers, the libraries for linking (static ones, or the links to
# the shared ones), the CMake and pkg-config files; nothing of the program, no shared library
# itself and no QML module: those are what programs run with.
set(root ${root_${lib}})
set(libraries mmtimer mmtimer-platform)
if(QMLDIR)
    list(APPEND libraries mmtimer-qml)
endif()
set(files
    usr/${LIBDIR}/cmake/MMTimer/MMTimerConfig.cmake
    usr/${LIBDIR}/cmake/MMTimer/MMTimerConfigVersion.cmake
    usr/${LIBDIR}/cmake/MMTimer/MMTimerTargets.cmake
    usr/${LIBDIR}/pkgconfig/mmtimer.pc)
if(QMLDIR)
    list(APPEND files usr/${LIBDIR}/cmake/MMTimer/MMTimerQmlTargets.cmake
                      usr/${LIBDIR}/cmake/MMTimer/MMTimerQmlImportPath.cmake)
    # Without a plugin, the module's qmldir and type description are only for Qt's QML tools.
    if(NOT SHARED)
        list(APPEND files usr/${QMLDIR}/MMTimer/qmldir usr/${QMLDIR}/MMTimer/mmtimer_qml.qmltypes)
    endif()
endif()
# MMTimer::testing is static in every build: for linking tests only.
list(APPEND files usr/${LIBDIR}/libmmtimer-testing.a)
foreach(library IN LISTS libraries)
    if(SHARED)
        list(APPEND files usr/${LIBDIR}/lib${library}.so)
    else()
        list(APPEND files usr/${LIBDIR}/lib${library}.a)
    endif()
endforeach()
foreach(f IN LISTS files)
    if(NOT EXISTS ${root}/${f} AND NOT IS_SYMLINK ${root}/${f})
        message(FATAL_ERROR "missing from ${lib}: /${f}")
    endif()
endforeach()
check_include_layout(${root}/usr/include ${PUBLIC_DIR})
set(runtime_files ${files_${lib}})
if(SHARED)
    list(FILTER runtime_files INCLUDE REGEX "\\.so\\.|/MMTimer/(qmldir|.*\\.so)$")
else()
    list(FILTER runtime_files INCLUDE REGEX "\\.so\\.|/MMTimer/.*\\.so$")
endif()
if(runtime_files)
    message(FATAL_ERROR "${lib} holds what programs run with: ${runtime_files}")
endif()
set(program_files ${files_${lib}})
list(FILTER program_files INCLUDE REGEX "^usr/(bin|share/(applications|icons|man))/")
if(program_files)
    message(FATAL_ERROR "${lib} holds the program's files: ${program_files}")
endif()

# The shared libraries' package: the libraries under their SONAME, which the development links
# name, and the QML module, and nothing else; it declares the libraries (shlibs).
if(SHARED)
    set(root ${root_${runtime}})
    set(expected usr/share/doc/${runtime}/changelog.Debian.gz usr/share/doc/${runtime}/copyright)
    execute_process(COMMAND dpkg-deb -I ${deb_${runtime}} shlibs OUTPUT_VARIABLE shlibs)
    foreach(library IN LISTS libraries)
        list(APPEND expected usr/${LIBDIR}/lib${library}.so.${SOVERSION}
                             usr/${LIBDIR}/lib${library}.so.${VERSION})
        file(READ_SYMLINK ${root_${lib}}/usr/${LIBDIR}/lib${library}.so target)
        if(NOT target STREQUAL "lib${library}.so.${SOVERSION}")
            message(FATAL_ERROR "${lib}'s lib${library}.so links to '${target}', not to "
                                "lib${library}.so.${SOVERSION} in ${runtime}")
        endif()
        if(NOT shlibs MATCHES "(^|\n)lib${library} ${SOVERSION} ${runtime} ")
            message(FATAL_ERROR "${runtime} declares no lib${library} ${SOVERSION}:\n${shlibs}")
        endif()
    endforeach()
    if(QMLDIR)
        list(APPEND expected usr/${QMLDIR}/MMTimer/qmldir
                             usr/${QMLDIR}/MMTimer/libmmtimer_qmlplugin.so
                             usr/${QMLDIR}/MMTimer/mmtimer_qml.qmltypes)
    endif()
    expect_files(${runtime} ${expected})
endif()

# mmtimer-demo: the program, its menu entry, icon and manual page, and nothing else.
if(WITH_APP)
    set(expected
        usr/bin/mmtimer-demo
        usr/share/applications/mmtimer-demo.desktop
        usr/share/icons/hicolor/32x32/apps/mmtimer-demo.png
        usr/share/man/man1/mmtimer-demo.1.gz
        usr/share/doc/${demo}/changelog.Debian.gz
        usr/share/doc/${demo}/copyright)
    expect_files(${demo} ${expected})
    execute_process(COMMAND test -x ${root_${demo}}/usr/bin/mmtimer-demo RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "/usr/bin/mmtimer-demo is not executable")
    endif()
endif()

# lintian: no error (E:) in any package; its warnings are printed.
find_program(LINTIAN lintian)
if(NOT LINTIAN)
    message(WARNING "lintian is not installed (scripts/deps installs it): the packages' lintian "
                    "check is SKIPPED")
    return()
endif()
foreach(package IN LISTS packages)
    execute_process(COMMAND ${LINTIAN} ${deb_${package}}
        RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE errors)
    message(STATUS "lintian ${package}:\n${report}")
    string(REGEX MATCHALL "(^|\n)E: [^\n]*" found "${report}")
    if(found)
        message(FATAL_ERROR "lintian finds errors in ${package}:${found}")
    endif()
    if(result)
        message(FATAL_ERROR "lintian failed on ${package} (${result}):\n${report}${errors}")
    endif()
endforeach()
