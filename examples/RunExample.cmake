# Runs an example and checks how it ended and what it printed; no time is judged.
# cmake -DPROGRAM=path [-DARGS=a;b] [-DEXPECT=regex of stdout] [-DEXIT=code, default 0]
#       [-DERROR=regex of stderr] -P RunExample.cmake
# PROGRAM may be a list: a cross build's emulator, then the program.
cmake_minimum_required(VERSION 3.22)
if(NOT DEFINED EXIT)
    set(EXIT 0)
endif()
execute_process(COMMAND ${PROGRAM} ${ARGS}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                TIMEOUT 300)
message("${out}${err}")
if(NOT rc STREQUAL "${EXIT}")
    message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with ${rc}, not ${EXIT}")
endif()
if(DEFINED EXPECT AND NOT out MATCHES "${EXPECT}")
    message(FATAL_ERROR "${PROGRAM} ${ARGS} did not print what it should:\n${EXPECT}")
endif()
if(DEFINED ERROR AND NOT err MATCHES "${ERROR}")
    message(FATAL_ERROR "${PROGRAM} ${ARGS} did not say on stderr:\n${ERROR}")
endif()
