# Which Qt the project builds with, and the few Qt CMake calls that differ between Qt 5 and 6.
# Everything else names Qt's versionless targets (Qt::Core, ...), which both majors provide.
#
# MMTIMER_QT_MAJOR: 6 (Qt 6.2 or later), 5 (Qt 5.15), or empty: the Qt a parent project has
# already found, else Qt 6 when found, else Qt 5.

set(MMTIMER_QT_MAJOR "" CACHE STRING
    "Qt major version to build with: 6, 5, or empty (a parent's Qt, else Qt 6 if found, else 5)")
set_property(CACHE MMTIMER_QT_MAJOR PROPERTY STRINGS "" 6 5)
set(_mmtimer_qt_minimum_6 6.2)
set(_mmtimer_qt_minimum_5 5.15)

if(MMTIMER_QT_MAJOR STREQUAL "")
    # Two Qt majors in one program do not link: a parent's choice is ours.
    if(TARGET Qt6::Core)
        set(_mmtimer_qt_major 6)
    elseif(TARGET Qt5::Core)
        set(_mmtimer_qt_major 5)
    else()
        find_package(Qt6 ${_mmtimer_qt_minimum_6} QUIET COMPONENTS Core)
        if(Qt6_FOUND)
            set(_mmtimer_qt_major 6)
        else()
            set(_mmtimer_qt_major 5)
        endif()
    endif()
elseif(MMTIMER_QT_MAJOR MATCHES "^[56]$")
    set(_mmtimer_qt_major ${MMTIMER_QT_MAJOR})
else()
    message(FATAL_ERROR "MMTIMER_QT_MAJOR must be empty, 5 or 6, not '${MMTIMER_QT_MAJOR}'")
endif()
# The Qt package of the build (Qt6 or Qt5), for find_package(${MMTIMER_QT} ...), the exported
# links and the installed package's own look-up.
set(MMTIMER_QT_VERSION_MAJOR ${_mmtimer_qt_major})
set(MMTIMER_QT Qt${_mmtimer_qt_major})
set(MMTIMER_QT_MINIMUM ${_mmtimer_qt_minimum_${_mmtimer_qt_major}})
find_package(${MMTIMER_QT} ${MMTIMER_QT_MINIMUM} REQUIRED COMPONENTS Core)
message(STATUS "MMTimer: building with Qt ${${MMTIMER_QT}_VERSION}")

# What qt_standard_project_setup() (Qt 6.3 and later) would set, for every Qt we build with:
# moc and uic run by themselves, and installed programs and libraries find ours beside them.
set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTOUIC ON)
file(RELATIVE_PATH _mmtimer_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${CMAKE_INSTALL_LIBDIR})
list(APPEND CMAKE_INSTALL_RPATH $ORIGIN $ORIGIN/${_mmtimer_bin_to_lib})
list(REMOVE_DUPLICATES CMAKE_INSTALL_RPATH)

# The QML module needs Qt 6's QML CMake API (qt_add_qml_module and its type registration), and
# asks for Qt 6.4 (qml/): with an older Qt, Qt 5 included, no QML module is built, nor anything
# that uses it.
if(${MMTIMER_QT}_VERSION VERSION_GREATER_EQUAL 6.4)
    set(MMTIMER_QT_HAS_QML_MODULE ON)
else()
    set(MMTIMER_QT_HAS_QML_MODULE OFF)
endif()

# mmtimer_find_qt(components...): the build's Qt, with these modules.
macro(mmtimer_find_qt)
    find_package(${MMTIMER_QT} ${MMTIMER_QT_MINIMUM} REQUIRED COMPONENTS ${ARGN})
endmacro()

# mmtimer_add_executable(NAME sources...): a program; Qt 6's own call where there is one, for
# what it finalises.
function(mmtimer_add_executable name)
    if(MMTIMER_QT STREQUAL "Qt6")
        qt_add_executable(${name} ${ARGN})
    else()
        add_executable(${name} ${ARGN})
    endif()
endfunction()

# mmtimer_add_resources(TARGET NAME PREFIX prefix [BASE dir] FILES files...): Qt resources built
# into TARGET and linked into everything that links it, so nothing initialises them by hand. A
# file's QT_RESOURCE_ALIAS property names it in the resources, else its path below BASE.
function(mmtimer_add_resources target name)
    if(MMTIMER_QT STREQUAL "Qt6")
        qt_add_resources(${target} ${name} ${ARGN})
        return()
    endif()
    # Qt 5 has no target form: a resource file, compiled into objects of their own that every
    # user of TARGET links, as Qt 6 does for a static library.
    cmake_parse_arguments(arg "" "PREFIX;BASE" "FILES" ${ARGN})
    set(entries "")
    foreach(file IN LISTS arg_FILES)
        get_filename_component(path ${file} ABSOLUTE)
        get_source_file_property(alias ${file} QT_RESOURCE_ALIAS)
        if(NOT alias)
            if(arg_BASE)
                get_filename_component(base ${arg_BASE} ABSOLUTE)
                file(RELATIVE_PATH alias ${base} ${path})
            else()
                set(alias ${file})
            endif()
        endif()
        string(APPEND entries "    <file alias=\"${alias}\">${path}</file>\n")
    endforeach()
    set(qrc ${CMAKE_CURRENT_BINARY_DIR}/${name}.qrc)
    # Written only when it changes, so an unchanged one compiles nothing again.
    file(CONFIGURE OUTPUT ${qrc} @ONLY CONTENT
         "<RCC>\n  <qresource prefix=\"${arg_PREFIX}\">\n${entries}  </qresource>\n</RCC>\n")
    qt5_add_resources(sources ${qrc} OPTIONS --name ${name})
    add_library(${name} OBJECT ${sources})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF AUTOUIC OFF)
    target_link_libraries(${name} PRIVATE Qt::Core)
    target_link_libraries(${target} INTERFACE $<TARGET_OBJECTS:${name}>)
    add_dependencies(${target} ${name})
endfunction()
