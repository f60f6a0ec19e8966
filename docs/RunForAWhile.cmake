# cmake -DPROGRAM=path -DSECONDS=n -DEXPECT=regex -DAT_LEAST=n -P RunForAWhile.cmake
# Runs a program that never ends by itself for SECONDS, then stops it, and checks that at least
# AT_LEAST of the lines it printed (standard output and error) match EXPECT. Counts, not times.
# PROGRAM may be a list: a cross build's emulator, then the program.
cmake_minimum_required(VERSION 3.22)
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err
    RESULT_VARIABLE rc TIMEOUT ${SECONDS})
if(NOT rc MATCHES "timeout")
    message(FATAL_ERROR "${PROGRAM} ended by itself (${rc}) within ${SECONDS} s:\n${out}${err}")
endif()
string(REPLACE "\n" ";" lines "${out}\n${err}")
set(count 0)
foreach(line IN LISTS lines)
    if(line MATCHES "^${EXPECT}$")
        math(EXPR count "${count} + 1")
    endif()
endforeach()
message("${PROGRAM}: ${count} lines like '${EXPECT}' in ${SECONDS} s")
if(count LESS AT_LEAST)
    message(FATAL_ERROR "expected at least ${AT_LEAST}; it printed:\n${out}${err}")
endif()
