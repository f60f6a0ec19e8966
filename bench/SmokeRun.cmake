# Runs mmtimer-bench for one second, once, on a few methods, and checks that it ends well,
# prints a RESULT line for each method and writes its CSV and chart. Times are not judged.
# cmake -DBENCH=path -DOUT=dir -DMETHODS=a,b -P SmokeRun.cmake
file(MAKE_DIRECTORY ${OUT})
execute_process(
    COMMAND ${BENCH} --period-ms 10 --seconds 1 --reps 1 --only ${METHODS}
            --csv ${OUT}/samples.csv --plot ${OUT}/latency.png
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE rc)
message("${out}${err}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mmtimer-bench exited with ${rc}")
endif()
string(REPLACE "," ";" methods "${METHODS}")
foreach(method IN LISTS methods)
    if(NOT out MATCHES "RESULT method=${method} period_ms=10 instances=[0-9]+ ticks=[0-9]+ expected=[0-9]+ missed=[0-9]+ p50_us=")
        message(FATAL_ERROR "no RESULT line for ${method}")
    endif()
endforeach()
foreach(file samples.csv latency.png)
    if(NOT EXISTS ${OUT}/${file})
        message(FATAL_ERROR "mmtimer-bench wrote no ${file}")
    endif()
endforeach()
