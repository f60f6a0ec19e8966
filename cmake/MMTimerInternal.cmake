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
