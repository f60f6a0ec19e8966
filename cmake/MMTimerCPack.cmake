# The Debian packages that scripts/package builds, one per install component; top-level
# builds only. Every install() rule of the project names one of these components:
#   devel    libmmtimer-dev   headers, CMake and pkg-config files, the static libraries or the
#                             shared ones' development links
#   runtime  libmmtimer0.3    shared builds: the shared libraries and the QML module (the
#                             package is named after their SONAME version)
#   demo     mmtimer-demo     the program, its menu entry, icon and manual page
# A rule without a component puts its files in CMake's component Unspecified, in neither
# package: the debian_package test rejects it.

# dpkg wants "Name <address>" in Maintainer and in the changelog's signature. The project has no
# mail address (problems go to its repository's issue list, as the README says), so this one, in
# the reserved domain .example, only fills the form: no file presents it as a way to reach us.
set(MMTIMER_MAINTAINER "MMTimer developers <maintainers@users.noreply.c-seed-f2c820d1.example>")
set(MMTIMER_DEB_RELEASE 1)
set(MMTIMER_DEB_VERSION ${PROJECT_VERSION}-${MMTIMER_DEB_RELEASE})
set(MMTIMER_DEB_DEVEL libmmtimer-dev)
set(MMTIMER_DEB_RUNTIME libmmtimer${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(MMTIMER_DEB_DEMO mmtimer-demo)

# Each package's copyright file (machine-readable, DEP-5) and changelog, in its own folder under
# /usr/share/doc as Debian wants them. The copyright file takes LICENSE's notice and text, so
# LICENSE stays the one copy.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE _mmtimer_license)
if(NOT _mmtimer_license MATCHES "Copyright \\(c\\) ([^\n]+)")
    message(FATAL_ERROR "LICENSE has no copyright line")
endif()
set(MMTIMER_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${_mmtimer_license}" "Permission is hereby granted" _mmtimer_start)
string(SUBSTRING "${_mmtimer_license}" ${_mmtimer_start} -1 _mmtimer_license)
string(STRIP "${_mmtimer_license}" _mmtimer_license)
# DEP-5 continuation lines: indented by one space, a lone "." for an empty line.
string(REPLACE "\n\n" "\n.\n" _mmtimer_license "${_mmtimer_license}")
string(REPLACE "\n" "\n " MMTIMER_LICENSE_TEXT " ${_mmtimer_license}")

set(_mmtimer_deb_docs ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(cmake/debian/copyright.in ${_mmtimer_deb_docs}/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${_mmtimer_deb_docs}/changelog.Debian @ONLY)
# Best compression and no name or time stamp, so the package is the same on every build.
execute_process(COMMAND gzip -9n
    INPUT_FILE ${_mmtimer_deb_docs}/changelog.Debian
    OUTPUT_FILE ${_mmtimer_deb_docs}/changelog.Debian.gz
    RESULT_VARIABLE _mmtimer_result)
if(_mmtimer_result)
    message(FATAL_ERROR "gzip failed on ${_mmtimer_deb_docs}/changelog.Debian")
endif()

set(_mmtimer_deb_components devel)
if(BUILD_SHARED_LIBS)
    list(APPEND _mmtimer_deb_components runtime)
endif()
if(TARGET mmtimer-demo)
    list(APPEND _mmtimer_deb_components demo)
endif()
foreach(_mmtimer_component IN LISTS _mmtimer_deb_components)
    string(TOUPPER ${_mmtimer_component} _mmtimer_upper)
    install(FILES ${_mmtimer_deb_docs}/copyright ${_mmtimer_deb_docs}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MMTIMER_DEB_${_mmtimer_upper}}
        COMPONENT ${_mmtimer_component})
endforeach()

set(CPACK_PACKAGE_NAME mmtimer)
set(CPACK_PACKAGE_VENDOR "MMTimer developers")
set(CPACK_PACKAGE_CONTACT "${MMTIMER_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Empty on purpose: the DEB generator would put it before each package's own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships binaries without their symbol tables; CMake strips no static library.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MMTIMER_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE mmtimer)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# libmmtimer-dev: what a program needs to build with TMMTimer and MMTimer::qml. The CMake
# package finds Qt Core, and Qt Qml when it has the QML module's targets.
set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME ${MMTIMER_DEB_DEVEL})
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
if(MMTIMER_QT STREQUAL "Qt6")
    set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS qt6-base-dev)
else()
    set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS qtbase5-dev)
endif()
set(_mmtimer_devel_qml "")
set(_mmtimer_runtime_qml "")
if(TARGET mmtimer_qml)
    string(APPEND CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS ", qt6-declarative-dev")
    set(_mmtimer_devel_qml "
MMTimer::qml, the package's component Qml, brings the QML module MMTimer,
QML's Timer driven by a TMMTimer, into a program: switching a QML program
over is a one-word change.")
    set(_mmtimer_runtime_qml "
The QML module MMTimer, in Qt's QML directory, is QML's Timer driven by a
TMMTimer: switching a QML program over is a one-word change.")
endif()
set(_mmtimer_about "TMMTimer calls a handler on a Qt GUI thread on an absolute schedule kept by
a timer thread of its own: ticks never drift, none is lost or doubled, and
a handler slower than its period is called once per tick that fired since
its previous call.")
# Synopsis, then the extended description; CPack indents its lines as Debian wants.
set(CPACK_COMPONENT_DEVEL_DESCRIPTION "precise periodic timer for Qt GUI threads - development files
${_mmtimer_about}

This package holds the headers, the libraries for linking, the CMake
package MMTimer and the pkg-config module mmtimer.${_mmtimer_devel_qml}")

# libmmtimer0.3, in shared builds: the shared libraries, and the QML module in Qt's QML
# directory, whose plugin links them; so a program has one copy of the library, and one timer
# thread, whether it links the library, loads the module or both. The package declares the
# libraries (shlibs) and runs ldconfig by trigger; the other two depend on it, this exact version,
# and dpkg-shlibdeps finds them in its staging folder, beside theirs (its working folder).
if(BUILD_SHARED_LIBS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${MMTIMER_DEB_RUNTIME})
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
    string(APPEND CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS
        ", ${MMTIMER_DEB_RUNTIME} (= ${MMTIMER_DEB_VERSION})")
    set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "precise periodic timer for Qt GUI threads - shared libraries
${_mmtimer_about}

This package holds the shared libraries that programs run with.${_mmtimer_runtime_qml}")
endif()

# mmtimer-demo: the window that exercises the timer; its labels are Korean, in Nanum's glyphs.
set(CPACK_DEBIAN_DEMO_PACKAGE_NAME ${MMTIMER_DEB_DEMO})
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS fonts-nanum)
set(CPACK_COMPONENT_DEMO_DESCRIPTION "precise periodic timer for Qt GUI threads - demonstration
A small window that exercises MMTimer's TMMTimer: a slider sets the period
from 1 to 1000 ms, and every tick shows the count and redraws a picture.
The timer can be paused and resumed.")

if(BUILD_SHARED_LIBS)
    string(APPEND CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS
        ", ${MMTIMER_DEB_RUNTIME} (= ${MMTIMER_DEB_VERSION})")
endif()

include(CPack)
