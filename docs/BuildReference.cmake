# cmake -DDOXYGEN=path -DQHELPGENERATOR=path|"" -DDOXYFILE=path -DOUT=dir -P BuildReference.cmake
# Makes the API reference in OUT: html/ from DOXYFILE, then, when QHELPGENERATOR is given,
# mmtimer.qch from the help project Doxygen wrote beside the pages. Fails on any warning of
# either tool, printing them all.
cmake_minimum_required(VERSION 3.22)
foreach(var DOXYGEN DOXYFILE OUT)
    if(NOT ${var})
        message(FATAL_ERROR "BuildReference.cmake needs -D${var}=")
    endif()
endforeach()

# A fresh folder each run, so a page of a class since removed cannot pass for this run's.
file(REMOVE_RECURSE ${OUT}/html ${OUT}/mmtimer.qch)
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/Doxyfile.run "@INCLUDE = ${DOXYFILE}\nOUTPUT_DIRECTORY = ${OUT}\n")
execute_process(COMMAND ${DOXYGEN} ${OUT}/Doxyfile.run
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
# Any warning fails the reference, so that a stale comment cannot ship. A Doxygen that only
# prints its warnings (exit status 0) is caught by its error output, and says so: a warning, not
# a failure of the tool.
if(NOT result STREQUAL "0")
    message(FATAL_ERROR "Doxygen failed (exit status ${result}):\n${errors}${output}")
elseif(NOT errors STREQUAL "")
    string(REGEX MATCHALL "[^\n]*[Ww]arning:[^\n]*" warnings "${errors}")
    list(LENGTH warnings count)
    message(FATAL_ERROR "Doxygen warned (${count} warning(s); warnings fail the reference):\n"
                        "${errors}")
endif()
if(NOT EXISTS ${OUT}/html/classmmtimer_1_1Timer.html OR NOT EXISTS ${OUT}/html/classTMMTimer.html)
    message(FATAL_ERROR "Doxygen made no page for mmtimer::Timer or TMMTimer in ${OUT}/html")
endif()
message(STATUS "API reference: ${OUT}/html/index.html")

if(NOT QHELPGENERATOR)
    return()
endif()
execute_process(COMMAND ${QHELPGENERATOR} ${OUT}/html/index.qhp -o ${OUT}/mmtimer.qch
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
# qhelpgenerator reports a file the project names but that is missing as a warning and goes on.
if(result OR errors MATCHES "[Ww]arning|[Ee]rror" OR output MATCHES "[Ww]arning|[Ee]rror"
   OR NOT EXISTS ${OUT}/mmtimer.qch)
    message(FATAL_ERROR "qhelpgenerator failed (${result}):\n${errors}${output}")
endif()
message(STATUS "Qt help file: ${OUT}/mmtimer.qch")
