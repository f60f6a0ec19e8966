# cmake -DINCLUDE_DIR= -DPUBLIC_DIR= -P check_install.cmake
# The staged install's include folder holds the public headers only, under mmtimer/.
include(${CMAKE_CURRENT_LIST_DIR}/../package/include_layout.cmake)
check_include_layout(${INCLUDE_DIR} ${PUBLIC_DIR})
