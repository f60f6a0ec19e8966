# Keeps mmtimer-bench working: short runs must end well and report what they should. Times are
# not judged.
# cmake -DBENCH=path -DOUT=dir -DMETHODS=a,b -P SmokeRun.cmake
cmake_minimum_required(VERSION 3.22)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
string(REPLACE "," ";" methods "${METHODS}")

function(run_bench)
    cmake_parse_arguments(RUN "" "DIR" "ARGS" ${ARGN})
    execute_process(
        COMMAND ${BENCH} ${RUN_ARGS}
        WORKING_DIRECTORY ${RUN_DIR}
        OUTPUT_VARIABLE out
        ERROR_VARIABLE err
        RESULT_VARIABLE rc)
    message("${out}${err}")
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "mmtimer-bench ${RUN_ARGS} exited with ${rc}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

# --help names every method the build has.
run_bench(DIR ${OUT} ARGS --help)
foreach(method IN LISTS methods)
    if(NOT out MATCHES "\n  ${method} ")
        message(FATAL_ERROR "--help does not describe ${method}")
    endif()
endforeach()

# Every method twice for half a second, with the goals, the CSV and the chart.
run_bench(DIR ${OUT} ARGS --period-ms 10 --seconds 0.5 --reps 2 --only ${METHODS} --goals
          --csv ${OUT}/samples.csv --plot ${OUT}/latency.png)
# The header names what the figures depend on: the Qt it runs with, the kernel, the compiler.
if(NOT out MATCHES "\nsystem: Qt [56]\\.[0-9]+\\.[0-9]+ \\(built with [56]\\.[0-9]+\\.[0-9]+\\), [^,\n]+ [^,\n]+, (GCC|Clang) [0-9]")
    message(FATAL_ERROR "the header does not name the Qt version, the kernel and the compiler")
endif()
foreach(method IN LISTS methods)
    if(NOT out MATCHES "RESULT method=${method} period_ms=10 instances=[0-9]+ ticks=[0-9]+ expected=[0-9]+ missed=[0-9]+ p50_us=-?[0-9.]+ p99_us=-?[0-9.]+ p999_us=-?[0-9.]+ max_us=-?[0-9.]+ min_us=-?[0-9.]+ worst_us=-?[0-9.]+ cpu_ms_per_s=[0-9.]+ cpu_us_per_call=[0-9.]+ load=0 calls=[0-9]+ early=[0-9]+ lateness_from=(due|start-stamp) [^\n]* p50_reps_us=-?[0-9.]+/-?[0-9.]+ [^\n]* missed_reps=[0-9]+/[0-9]+ ")
        message(FATAL_ERROR "no complete RESULT line, with both repetitions, for ${method}")
    endif()
endforeach()
# The peers that say no due time are measured on a grid from a stamp before their start, and
# say so; every other method against a due time.
foreach(method IN LISTS methods)
    if(method MATCHES "^(qtimer|qmltimer)$")
        set(from start-stamp)
    else()
        set(from due)
    endif()
    if(NOT out MATCHES "RESULT method=${method} [^\n]* lateness_from=${from} ")
        message(FATAL_ERROR "${method}'s lateness is not said to be taken from ${from}")
    endif()
endforeach()
# What the service promises whatever the load: no call of this project before its due time.
foreach(method IN ITEMS service servicepost mmtimer servicetimer timer lead qmlmmtimer window)
    if(method IN_LIST methods AND NOT out MATCHES "RESULT method=${method} [^\n]* early=0 ")
        message(FATAL_ERROR "a call of ${method} came before its due time")
    endif()
endforeach()
# The lead method also says how long its spin held the event loop.
if("lead" IN_LIST methods AND NOT out MATCHES "RESULT method=lead [^\n]* held_p50_us=[0-9.]+ held_p99_us=[0-9.]+ held_ms_per_s=[0-9.]+")
    message(FATAL_ERROR "the lead method's RESULT line does not say how long it held the event loop")
endif()
# The timer method also says how many calls brought its ticks and how far they stray from its
# schedule.
if("timer" IN_LIST methods AND NOT out MATCHES "RESULT method=timer [^\n]* calls=[0-9]+ [^\n]* drift_ns=[0-9]+")
    message(FATAL_ERROR "the timer method's RESULT line gives no calls or drift")
endif()
# The default timer spins on its own thread: how long, and how long it held the event loop.
if("timer" IN_LIST methods AND NOT out MATCHES "RESULT method=timer [^\n]* held_p50_us=[0-9.]+ held_p99_us=[0-9.]+ held_ms_per_s=[0-9.]+")
    message(FATAL_ERROR "the timer method's RESULT line does not say how long it held the event loop")
endif()
if(NOT out MATCHES "\nGoals ")
    message(FATAL_ERROR "--goals printed no goals")
endif()
foreach(file samples.csv latency.png latency.chart.txt)
    if(NOT EXISTS ${OUT}/${file})
        message(FATAL_ERROR "mmtimer-bench wrote no ${file}")
    endif()
endforeach()

# The chart's data: every repetition of every method a series of its own, and a chart drawn
# again from it alone is a PNG.
file(READ ${OUT}/latency.chart.txt data)
foreach(method IN LISTS methods)
    foreach(rep 1 2)
        if(NOT data MATCHES "\nseries method=${method} period_ns=10000000 instances=[0-9]+ rep=${rep} calls=[1-9][0-9]* bound=[01]\n-?[0-9]")
            message(FATAL_ERROR "the chart's data has no series with points for ${method}, repetition ${rep}")
        endif()
    endforeach()
endforeach()
function(expect_png file)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "no ${file}")
    endif()
    file(READ ${file} head LIMIT 8 HEX)
    if(NOT head STREQUAL "89504e470d0a1a0a")
        message(FATAL_ERROR "${file} is not a PNG")
    endif()
endfunction()
run_bench(DIR ${OUT} ARGS --redraw-chart ${OUT}/latency.chart.txt ${OUT}/redrawn.png)
expect_png(${OUT}/redrawn.png)
# A data file that is not one is refused, and no picture is drawn from it.
set(series "series method=mmtimer period_ns=1000000 instances=1 rep=1 calls=2 bound=0")
file(WRITE ${OUT}/orphan.chart.txt "12.5 1\n${series}\n30 0.5\n") # a point before any series
file(WRITE ${OUT}/share.chart.txt "${series}\n12.5 1\n30 2\n")   # a share above 1
file(WRITE ${OUT}/nopoints.chart.txt "${series}\n")
file(WRITE ${OUT}/empty.chart.txt "# no series\n")
foreach(bad orphan share nopoints empty missing)
    execute_process(COMMAND ${BENCH} --redraw-chart ${OUT}/${bad}.chart.txt ${OUT}/${bad}.png
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(rc EQUAL 0 OR EXISTS ${OUT}/${bad}.png OR NOT err MATCHES "${bad}.chart.txt")
        message(FATAL_ERROR "--redraw-chart of the ${bad} data file was not refused with its name (exit ${rc}): ${err}")
    endif()
endforeach()

# The coarse methods run once, their timers at periods of their own, and say the GUI thread's
# wakes and, for ours, the worst call's share of its interval; none of ours early.
run_bench(DIR ${OUT} ARGS --period-ms 1,10 --seconds 0.5 --reps 1 --only coarse,qtcoarse --goals)
foreach(method coarse qtcoarse)
    string(REGEX MATCHALL "RESULT method=${method} period_ms=mixed instances=100 [^\n]* wakes_per_s=[0-9.]+" lines "${out}")
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "${method} did not run once with its wakes per second (${count} lines)")
    endif()
endforeach()
if(NOT out MATCHES "RESULT method=coarse [^\n]* early=0 [^\n]* worst_share_of_interval_pct=[0-9.]+"
   OR NOT out MATCHES "\\[coarse-wakes\\]" OR NOT out MATCHES "\\[coarse-cpu\\]")
    message(FATAL_ERROR "coarse gave no worst share, came early, or its goals were not shown")
endif()

# Periods of no whole ms: the service methods and timer run them on an exact schedule (no
# drift), the methods built on a millisecond interval say they skip them and do.
run_bench(DIR ${OUT} ARGS --period-ms 2.5,16.666667 --seconds 0.5 --reps 1
          --only service,servicepost,mmtimer,timer)
foreach(method service servicepost timer)
    foreach(period 2.5 16.666667)
        if(NOT out MATCHES "RESULT method=${method} period_ms=${period} instances=1 ticks=[0-9]+ expected=[0-9]+ [^\n]* drift_ns=0")
            message(FATAL_ERROR "no RESULT line without drift for ${method} at ${period} ms")
        endif()
    endforeach()
endforeach()
# timer counts the ticks of its calls (expirations()) by their due times: a schedule that ran
# fast (a period rounded down: 16 ms gives 31 ticks in 0.5 s, not 29) counts more than
# expected. Fewer only when the last ticks came after the grace on a loaded machine: half
# is the floor.
foreach(period 2.5 16.666667)
    string(REPLACE "." "[.]" re ${period})
    if(NOT out MATCHES "RESULT method=timer period_ms=${re} instances=1 ticks=([0-9]+) expected=([0-9]+) ")
        message(FATAL_ERROR "no RESULT line for timer at ${period} ms")
    endif()
    math(EXPR floor "${CMAKE_MATCH_2} / 2")
    if(CMAKE_MATCH_1 GREATER CMAKE_MATCH_2 OR CMAKE_MATCH_1 LESS floor)
        message(FATAL_ERROR "timer at ${period} ms counted ${CMAKE_MATCH_1} ticks of ${CMAKE_MATCH_2} expected")
    endif()
endforeach()
if(NOT out MATCHES "at 2.5, 16.666667 ms, methods built on a millisecond interval do not run: mmtimer\n"
   OR out MATCHES "RESULT method=mmtimer")
    message(FATAL_ERROR "mmtimer was not skipped at periods of no whole ms, with a word why")
endif()
foreach(bad 0.0000001 -1 abc 0)
    execute_process(COMMAND ${BENCH} --period-ms=${bad} --seconds 0.1 --only service
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 2)
        message(FATAL_ERROR "--period-ms ${bad} was not refused (exit ${rc})")
    endif()
endforeach()

# Without --csv or --plot, in an empty folder, with one busy process: no file appears, no goals
# are shown, the load is stated, and the busy process is gone once the benchmark has ended.
set(empty ${OUT}/empty)
file(MAKE_DIRECTORY ${empty})
run_bench(DIR ${empty} ARGS --period-ms 10 --seconds 1 --reps 1 --only mmtimer,post --load 1)
file(GLOB left LIST_DIRECTORIES true "${empty}/*")
if(left)
    message(FATAL_ERROR "a run without --csv or --plot wrote ${left}")
endif()
if(out MATCHES "\nGoals ")
    message(FATAL_ERROR "goals shown without --goals")
endif()
if(NOT out MATCHES "RESULT method=post [^\n]* load=1" OR NOT out MATCHES "load: 1 busy process")
    message(FATAL_ERROR "the run does not state its load of 1")
endif()
if(NOT out MATCHES "pid\\(s\\) ([0-9]+)")
    message(FATAL_ERROR "the run names no busy process")
endif()
if(EXISTS /proc/${CMAKE_MATCH_1})
    message(FATAL_ERROR "busy process ${CMAKE_MATCH_1} outlived the benchmark or was not reaped")
endif()

# The benchmark killed mid-run takes its busy process with it (it may stay a zombie of init).
execute_process(
    COMMAND sh -c [[
"$1" --period-ms 10 --seconds 60 --reps 1 --only limit --load 1 >"$2" 2>&1 &
bench=$!
# Bounded by the clock, not by passes: on a loaded machine a pass takes longer than its sleep.
deadline=$(($(date +%s) + 60))
until grep -q 'pid(s)' "$2"; do
    if [ "$(date +%s)" -gt $deadline ]; then kill -KILL $bench; echo "the benchmark named no busy process"; exit 1; fi
    sleep 0.1
done
pid=$(sed -n 's/^load: .*pid(s) //p' "$2")
kill -KILL $bench
wait $bench
deadline=$(($(date +%s) + 60))
while [ -r /proc/$pid/stat ] && ! grep -q '^[0-9]* ([^)]*) [ZX]' /proc/$pid/stat; do
    if [ "$(date +%s)" -gt $deadline ]; then kill -KILL $pid; echo "busy process $pid outlived the killed benchmark"; exit 1; fi
    sleep 0.1
done
]] sh ${BENCH} ${OUT}/killed.txt
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${out}${err}")
endif()
