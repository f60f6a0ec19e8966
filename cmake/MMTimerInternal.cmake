# Build-only settings of our own targets, applied to each target by name: no target of its own,
# so nothing here can clash with a parent project's targets or be exported with a library (a
# static library's private links are written into its exported link interface).

# mmtimer_build_settings(TARGET [INTERNAL PRIVATE|PUBLIC]): our warnings (errors with
# MMTIMER_WERROR) and the sanitizer of MMTIMER_SANITIZE, for TARGET's own compile and link only.
# INTERNAL adds the source root as an include directory, how our code finds the internal headers
# (platform/Messaging_p.h, mmtimer/MMTimer_p.h, ...), the test support and the controls: PRIVATE
# for TARGET's sources, PUBLIC for its users in the build tree too, when its own headers include
# internal ones. Consumers of the installed library see include/ only.
function(mmtimer_build_settings target)
    cmake_parse_arguments(arg "" "INTERNAL" "" ${ARGN})
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wconversion -Wold-style-cast -Woverloaded-virtual
        $<$<BOOL:${MMTIMER_WERROR}>:-Werror>)
    if(MMTIMER_SANITIZE STREQUAL "address")
        set(sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined
                     -fno-omit-frame-pointer)
    elseif(MMTIMER_SANITIZE STREQUAL "thread")
        set(sanitize -fsanitize=thread -fno-omit-frame-pointer)
    else()
        set(sanitize "")
    endif()
    target_compile_options(${target} PRIVATE ${sanitize})
    target_link_options(${target} PRIVATE ${sanitize})
    if(arg_INTERNAL)
        target_include_directories(${target} ${arg_INTERNAL}
                                   $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
    endif()
endfunction()

# mmtimer_export_marks(TARGET LIBRARY): the export marks of include/mmtimer/Export.h for a library
# of ours, LIBRARY naming its macro (PLATFORM, MMTIMER; QML for the QML module's library, whose
# header is not installed): exported while TARGET is built, imported by its users, none when it
# is static (MMTIMER_STATIC, for its users too). On Windows the libraries export every name
# besides, as every name is visible on Linux: our libraries and tests share the internal headers
# (platform/Messaging_p.h, mmtimer/TickCore_p.h, qml/QmlMMTimer.h, ...).
function(mmtimer_export_marks target library)
    target_compile_definitions(${target} PRIVATE MMTIMER_BUILDING_${library})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
        target_compile_definitions(${target} PUBLIC MMTIMER_STATIC)
    elseif(WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_link_options(${target} PRIVATE -Wl,--export-all-symbols)
    endif()
endfunction()

# mmtimer_public_headers(TARGET names...): the headers of an installed library, from
# include/mmtimer/. Its users find them as <mmtimer/NAME>, in the build tree from include/, once
# installed from the include folder, where cmake/MMTimerPackage.cmake installs them.
function(mmtimer_public_headers target)
    list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/include/mmtimer/ OUTPUT_VARIABLE headers)
    # Sources too, so that moc sees them.
    target_sources(${target} PRIVATE ${headers})
    set_property(TARGET ${target} APPEND PROPERTY PUBLIC_HEADER ${headers})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
endfunction()
