# Build-only settings of our own targets; nothing here is installed or exported.

# The source root as an include directory: how our own targets find the internal headers
# (platform/Messaging_p.h, mmtimer/MMTimer_p.h, ...), the test support and the controls.
# Consumers of the library see include/ only.
add_library(mmtimer_internal INTERFACE)
target_include_directories(mmtimer_internal INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)

# mmtimer_build_with(TARGET helpers...): builds an exported library with the usage requirements
# of build-only INTERFACE targets (mmtimer_warnings, mmtimer_internal) without linking them: a
# static library's private links are written into its exported link interface, the build
# tree's export included, where targets that are never exported must not appear.
function(mmtimer_build_with target)
    foreach(helper IN LISTS ARGN)
        foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_OPTIONS)
            set_property(TARGET ${target} APPEND PROPERTY ${property}
                         $<TARGET_PROPERTY:${helper},INTERFACE_${property}>)
        endforeach()
    endforeach()
endfunction()
