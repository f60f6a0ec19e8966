# cmake -DBUILD= -DCONFIG= -DWORK= -DLIBDIR= -DWITH_APP=ON|OFF -DPUBLIC_DIR= -DQMLDIR=dir|""
#       -P check_deb.cmake
# Packs the build as a Debian package, unpacks it into a scratch root and checks what lands.
include(${CMAKE_CURRENT_LIST_DIR}/include_layout.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/root)
execute_process(COMMAND cpack -G DEB -C ${CONFIG} --config ${BUILD}/CPackConfig.cmake -B ${WORK}
    RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
    message(FATAL_ERROR "cpack failed")
endif()
file(GLOB debs ${WORK}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one package, found: ${debs}")
endif()

execute_process(COMMAND dpkg-deb -f ${debs} Depends OUTPUT_VARIABLE depends
    OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "Depends: ${depends}")
set(needed fonts-nanum)
if(WITH_APP)
    list(APPEND needed libqt6core6 libqt6gui6 libqt6widgets6)
endif()
if(QMLDIR)
    list(APPEND needed libqt6qml6)
endif()
foreach(package IN LISTS needed)
    if(NOT depends MATCHES "(^|[ ,])${package}([ ,(]|$)")
        message(FATAL_ERROR "the package does not depend on ${package}")
    endif()
endforeach()

execute_process(COMMAND dpkg -x ${debs} ${WORK}/root RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "dpkg -x failed")
endif()
set(files
    usr/include/mmtimer/MMTimer.h
    usr/include/mmtimer/TimerService.h
    usr/${LIBDIR}/cmake/MMTimer/MMTimerConfig.cmake
    usr/${LIBDIR}/cmake/MMTimer/MMTimerConfigVersion.cmake
    usr/${LIBDIR}/cmake/MMTimer/MMTimerTargets.cmake
    usr/${LIBDIR}/pkgconfig/mmtimer.pc)
file(GLOB libraries ${WORK}/root/usr/${LIBDIR}/libmmtimer.*)
if(NOT libraries)
    message(FATAL_ERROR "no libmmtimer in usr/${LIBDIR}")
endif()
if(WITH_APP)
    list(APPEND files
        usr/bin/mmtimer-demo
        usr/share/applications/mmtimer-demo.desktop
        usr/share/icons/hicolor/32x32/apps/mmtimer-demo.png)
endif()
# The QML module, where the engine looks for it under /usr.
if(QMLDIR)
    list(APPEND files
        usr/${QMLDIR}/MMTimer/qmldir
        usr/${QMLDIR}/MMTimer/libmmtimer_qmlplugin.so
        usr/${QMLDIR}/MMTimer/mmtimer_qml.qmltypes)
endif()
foreach(f IN LISTS files)
    if(NOT EXISTS ${WORK}/root/${f})
        message(FATAL_ERROR "missing from the package: /${f}")
    endif()
endforeach()
check_include_layout(${WORK}/root/usr/include ${PUBLIC_DIR})
if(WITH_APP)
    execute_process(COMMAND test -x ${WORK}/root/usr/bin/mmtimer-demo RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "/usr/bin/mmtimer-demo is not executable")
    endif()
endif()
