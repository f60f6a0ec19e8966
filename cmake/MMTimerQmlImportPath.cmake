# Where Qt's QML tools find the MMTimer module, for the QML modules of a program that links
# MMTimer::qml. Included by qml/CMakeLists.txt (the source tree, by add_subdirectory or
# FetchContent) and by the package's component Qml (find_package, from an install or the build
# tree).
#
# Qt 6.4's qmllint targets (<target>_qmllint, all_qmllint) and its QML compiler take a QML
# module's import paths from the module target's QT_QML_IMPORT_PATH (qt_add_qml_module's
# IMPORT_PATH), its own build folder and Qt's QML directory; they do not follow the targets the
# module links. So, at the end of the directory where MMTimer::qml became known, after the
# program's own calls there and below, each QML module that links MMTimer::qml gets the folder
# that holds MMTimer/qmldir and the type's .qmltypes appended to that property.

# The functions keep the policies set here (IN_LIST), whatever the consumer's own; include()
# scopes the setting to this file.
cmake_policy(VERSION 3.22)

# _mmtimer_qml_resolve(NAME OUT): OUT is the target NAME stands for (an alias's target), or empty
# when NAME is no target known here.
function(_mmtimer_qml_resolve name out)
    set(resolved "")
    if(TARGET "${name}")
        get_target_property(aliased "${name}" ALIASED_TARGET)
        if(aliased)
            set(resolved "${aliased}")
        else()
            set(resolved "${name}")
        endif()
    endif()
    set(${out} "${resolved}" PARENT_SCOPE)
endfunction()

# _mmtimer_qml_links(OUT TARGET MODULE): OUT is TRUE when TARGET links MODULE, directly or through
# the targets it links. A generator expression is read through only where it wraps one name
# ($<LINK_ONLY:...>, $<BUILD_INTERFACE:...>): the rest is known only when the build is generated.
function(_mmtimer_qml_links out target module)
    set(pending "${target}")
    set(seen "")
    while(NOT pending STREQUAL "")
        list(POP_FRONT pending current)
        list(APPEND seen "${current}")
        set(items "")
        foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(linked "${current}" ${property})
            if(linked)
                list(APPEND items ${linked})
            endif()
        endforeach()
        foreach(item IN LISTS items)
            if(item MATCHES "^\\$<(LINK_ONLY|BUILD_INTERFACE):([^$<>]+)>$")
                set(item "${CMAKE_MATCH_2}")
            endif()
            if(item MATCHES "^::@" OR item MATCHES "\\$<")
                continue()
            endif()
            _mmtimer_qml_resolve("${item}" linked_target)
            if(linked_target STREQUAL module)
                set(${out} TRUE PARENT_SCOPE)
                return()
            endif()
            if(linked_target AND NOT linked_target IN_LIST seen
               AND NOT linked_target IN_LIST pending)
                list(APPEND pending "${linked_target}")
            endif()
        endforeach()
    endwhile()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

# _mmtimer_qml_add_import_path(DIR MODULE IMPORT_DIR): appends IMPORT_DIR to QT_QML_IMPORT_PATH
# of each QML module defined in the directory DIR or below it that links the target MODULE.
function(_mmtimer_qml_add_import_path dir module import_dir)
    _mmtimer_qml_resolve("${module}" module)
    set(dirs "${dir}")
    while(NOT dirs STREQUAL "")
        list(POP_FRONT dirs current)
        get_directory_property(subdirs DIRECTORY "${current}" SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        get_directory_property(targets DIRECTORY "${current}" BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(uri "${target}" QT_QML_MODULE_URI)
            if(NOT uri OR target STREQUAL module)
                continue()
            endif()
            get_target_property(paths "${target}" QT_QML_IMPORT_PATH)
            if(paths AND import_dir IN_LIST paths)
                continue()
            endif()
            _mmtimer_qml_links(links "${target}" "${module}")
            if(links)
                set_property(TARGET "${target}" APPEND PROPERTY QT_QML_IMPORT_PATH "${import_dir}")
            endif()
        endforeach()
    endwhile()
endfunction()

# mmtimer_qml_import_path_for_tools(MODULE IMPORT_DIR): at the end of the directory being
# processed, gives IMPORT_DIR, the folder that holds MMTimer/, to the QML modules there and below
# that link MODULE (MMTimer::qml). DIRECTORY, optional, names another directory still being
# processed to do it at the end of: the top one, for a target every directory sees.
function(mmtimer_qml_import_path_for_tools module import_dir)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "DIRECTORY" "")
    if(NOT arg_DIRECTORY)
        set(arg_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    # Arguments of a deferred call are read when it runs: these are written out now.
    cmake_language(EVAL CODE "
        cmake_language(DEFER DIRECTORY [==[${arg_DIRECTORY}]==]
            CALL _mmtimer_qml_add_import_path [==[${arg_DIRECTORY}]==] [==[${module}]==]
                 [==[${import_dir}]==])")
endfunction()
