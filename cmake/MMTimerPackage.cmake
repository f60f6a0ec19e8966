# Installation: the library as a CMake package and a pkg-config module (component devel, the
# Debian package libmmtimer-dev), and shared libraries for running programs (component runtime,
# the Debian package libmmtimer<version>): cmake/MMTimerCPack.cmake.
include(CMakePackageConfigHelpers)

set(MMTIMER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/MMTimer)

# The headers are the public ones in include/mmtimer/ (mmtimer_public_headers), installed under
# one include folder, the only one the package names. MMTimer::testing, virtual time for users'
# tests, is a static library in either build, so it is only ever for linking (component devel).
install(TARGETS mmtimer mmtimer_platform mmtimer_virtualtime EXPORT MMTimerTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mmtimer COMPONENT devel
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT MMTimerTargets NAMESPACE MMTimer:: DESTINATION ${MMTIMER_CMAKE_DIR}
    COMPONENT devel)
# The build tree is a package folder too, beside the configuration files below: a consumer may
# point MMTimer_DIR at it.
export(EXPORT MMTimerTargets NAMESPACE MMTimer::
    FILE ${CMAKE_CURRENT_BINARY_DIR}/MMTimerTargets.cmake)
# The QML module's backing library, MMTimer::qml, the package's component Qml
# (qml/CMakeLists.txt installs it and the module), with what gives the module's import directory
# to Qt's QML tools in a consumer's build.
set(_mmtimer_path_vars "")
if(TARGET mmtimer_qml)
    install(EXPORT MMTimerQmlTargets NAMESPACE MMTimer:: DESTINATION ${MMTIMER_CMAKE_DIR}
        COMPONENT devel)
    export(EXPORT MMTimerQmlTargets NAMESPACE MMTimer::
        FILE ${CMAKE_CURRENT_BINARY_DIR}/MMTimerQmlTargets.cmake)
    install(FILES cmake/MMTimerQmlImportPath.cmake DESTINATION ${MMTIMER_CMAKE_DIR}
        COMPONENT devel)
    configure_file(cmake/MMTimerQmlImportPath.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/MMTimerQmlImportPath.cmake COPYONLY)
    set(_mmtimer_path_vars PATH_VARS MMTIMER_QML_IMPORT_DIR)
endif()

# The package finds the Qt the library was built with, at least its major.minor. Its
# configuration comes twice: installed, where the QML module is under the prefix, and in the
# build tree, where it is in the build.
set(MMTIMER_QT_BUILT ${${MMTIMER_QT}_VERSION_MAJOR}.${${MMTIMER_QT}_VERSION_MINOR})
if(TARGET mmtimer_qml)
    set(MMTIMER_QML_IMPORT_DIR ${MMTIMER_INSTALL_QMLDIR})
endif()
configure_package_config_file(cmake/MMTimerConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/install/MMTimerConfig.cmake
    INSTALL_DESTINATION ${MMTIMER_CMAKE_DIR} ${_mmtimer_path_vars})
if(TARGET mmtimer_qml)
    get_target_property(MMTIMER_QML_IMPORT_DIR mmtimer_qml QT_QML_MODULE_OUTPUT_DIRECTORY)
    cmake_path(GET MMTIMER_QML_IMPORT_DIR PARENT_PATH MMTIMER_QML_IMPORT_DIR)
endif()
configure_package_config_file(cmake/MMTimerConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/MMTimerConfig.cmake
    INSTALL_DESTINATION ${CMAKE_CURRENT_BINARY_DIR} INSTALL_PREFIX ${CMAKE_CURRENT_BINARY_DIR}
    ${_mmtimer_path_vars})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/MMTimerConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/MMTimerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/MMTimerConfigVersion.cmake
    DESTINATION ${MMTIMER_CMAKE_DIR} COMPONENT devel)

# pkg-config, relocatable: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH MMTIMER_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
# Static libraries' users mark no import (include/mmtimer/Export.h).
set(MMTIMER_PC_CFLAGS "")
if(NOT BUILD_SHARED_LIBS)
    set(MMTIMER_PC_CFLAGS " -DMMTIMER_STATIC")
endif()
configure_file(cmake/mmtimer.pc.in ${CMAKE_CURRENT_BINARY_DIR}/mmtimer.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mmtimer.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

