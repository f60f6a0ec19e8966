# Installation: the library as a CMake package and a pkg-config module (component devel, the
# Debian package libmmtimer-dev), and shared libraries for running programs (component runtime,
# the Debian package libmmtimer<version>): cmake/MMTimerCPack.cmake.
include(CMakePackageConfigHelpers)

set(MMTIMER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/MMTimer)

# The headers are the public ones in include/mmtimer/ (mmtimer_public_headers), installed under
# one include folder, the only one the package names.
install(TARGETS mmtimer mmtimer_platform EXPORT MMTimerTargets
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
# (qml/CMakeLists.txt installs it and the module).
if(TARGET mmtimer_qml)
    install(EXPORT MMTimerQmlTargets NAMESPACE MMTimer:: DESTINATION ${MMTIMER_CMAKE_DIR}
        COMPONENT devel)
    export(EXPORT MMTimerQmlTargets NAMESPACE MMTimer::
        FILE ${CMAKE_CURRENT_BINARY_DIR}/MMTimerQmlTargets.cmake)
endif()

# The package finds the Qt the library was built with, at least its major.minor.
set(MMTIMER_QT_BUILT ${${MMTIMER_QT}_VERSION_MAJOR}.${${MMTIMER_QT}_VERSION_MINOR})
configure_package_config_file(cmake/MMTimerConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/MMTimerConfig.cmake INSTALL_DESTINATION ${MMTIMER_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/MMTimerConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/MMTimerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/MMTimerConfigVersion.cmake
    DESTINATION ${MMTIMER_CMAKE_DIR} COMPONENT devel)

# pkg-config, relocatable: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH MMTIMER_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/mmtimer.pc.in ${CMAKE_CURRENT_BINARY_DIR}/mmtimer.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mmtimer.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

