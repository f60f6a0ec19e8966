# Shows that mmtimer-bench's goals can fail: each fault planted with --plant must fail the goals
# that guard against it. Every fault is large enough to fail them by construction, whatever the
# machine's load (a call read a period early is negative however late it came), so nothing here
# judges a time.
# cmake -DBENCH=path -DQML=ON|OFF -DWINDOW=ON|OFF -P PlantRun.cmake
cmake_minimum_required(VERSION 3.22)

set(faces mmtimer timer)
set(ours service servicepost mmtimer servicetimer timer lead)
if(QML)
    list(APPEND faces qmlmmtimer)
    list(APPEND ours qmlmmtimer)
endif()
if(WINDOW)
    list(APPEND ours window)
endif()

# Runs the benchmark with FAULT planted, 0.4 s per method at 1 and 10 ms, and fails unless every
# goal line "NOT met  [TAG] SUBJECT" of the list is in its output. A goal that compares with a
# peer (timerfd, QTimer, the floor) can hold by chance when a loaded machine made the peer
# itself later than the fault: up to three runs are made, and one in which every goal of the
# list failed is enough; a fault that its goals miss fails all three.
function(expect_failed fault)
    cmake_parse_arguments(RUN "" "" "ONLY;EXTRA;GOALS" ${ARGN})
    list(JOIN RUN_ONLY , only)
    foreach(attempt 1 2 3)
        execute_process(
            COMMAND ${BENCH} --plant ${fault} --period-ms 1,10 --seconds 0.4 --reps 1 --goals
                    --only ${only} ${RUN_EXTRA}
            OUTPUT_VARIABLE out
            ERROR_VARIABLE err
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${out}${err}mmtimer-bench --plant ${fault} exited with ${rc}")
        endif()
        set(held "")
        foreach(goal IN LISTS RUN_GOALS)
            string(REPLACE "|" ";" parts "${goal}")
            list(GET parts 0 tag)
            list(GET parts 1 subject)
            # Failed, and named in the closing list of the goals not met.
            if(NOT out MATCHES "\n  NOT met  \\[${tag}\\] ${subject}"
               OR NOT out MATCHES "\n  NOT met in this run: ([a-z-]+, )*${tag}[,.]")
                list(APPEND held "[${tag}] ${subject}")
            endif()
        endforeach()
        if(NOT held)
            message(STATUS "--plant ${fault}: ${RUN_GOALS}")
            return()
        endif()
        message(STATUS "--plant ${fault}, run ${attempt}: held ${held}")
    endforeach()
    message(FATAL_ERROR "${out}${err}--plant ${fault}: these goals did not fail in three runs: ${held}")
endfunction()

# Calls a period early: every method of ours is caught early at both periods.
set(goals "")
foreach(m IN LISTS ours)
    foreach(p 1 10)
        list(APPEND goals "never-early|${m} at ${p} ms")
    endforeach()
endforeach()
list(APPEND goals "never-early|instances at 10 ms x1" "never-early|coarse at mixed"
     "coarse-accuracy|coarse:")
expect_failed(early ONLY ${ours} instances coarse EXTRA --instances 1 GOALS ${goals})

# Calls half a period late and as dear: on time, near the floor, cheap, and the lead on the dot
# at a bounded spin all fail. Peers' figures bound nothing here, so only goals that a call at
# least half a period late must fail are listed (a median of a peer a period late is no bound).
set(goals "lead-on-the-dot|lead p50 at 1 ms" "lead-on-the-dot|lead p50 at 10 ms"
          "lead-held|lead's spin" "lead-beats-limit|lead p50 at 10 ms"
          "lead-beats-timerfd|lead p50 at 10 ms")
foreach(m IN LISTS faces)
    foreach(p 1 10)
        list(APPEND goals "half-timerfd|${m} p50 at ${p} ms" "cpu-timerfd|${m} CPU per call at ${p} ms"
             "near-floor|${m} p50 at ${p} ms")
    endforeach()
    list(APPEND goals "beats-qtimer|${m} p50 at 10 ms")
endforeach()
# The default on its own thread: on the dot, its tail within timerfd's, its spin's hold bounded.
foreach(p 1 10)
    list(APPEND goals "on-the-dot|timer p50 at ${p} ms" "tail-timerfd|timer p99 at ${p} ms")
    if(QML)
        list(APPEND goals "qml-on-the-dot|qmlmmtimer p50 at ${p} ms")
    endif()
endforeach()
list(APPEND goals "timer-held|timer's spin")
expect_failed(late ONLY limit floor timerfd qtimer ${faces} lead GOALS ${goals})

# The QML type alone half a period late: it falls behind the class it stands on.
if(QML)
    expect_failed(qml ONLY timer qmlmmtimer GOALS
        "qml-like-timer|qmlmmtimer p50 at 1 ms" "qml-like-timer|qmlmmtimer p50 at 10 ms"
        "qml-cpu|qmlmmtimer CPU per call at 1 ms" "qml-cpu|qmlmmtimer CPU per call at 10 ms")
endif()

# Every tenth call dropped: ticks kept, counted without drift, fairly shared, all fail.
set(goals "no-drift|timer at 1 ms" "no-drift|timer at 10 ms" "no-drift|service at 1 ms"
          "fair|with 256 timers")
foreach(m IN LISTS faces)
    foreach(p 1 10)
        list(APPEND goals "ticks-kept|${m} at ${p} ms")
    endforeach()
endforeach()
set(peers limit service qtimer)
if(QML)
    list(APPEND peers qmltimer)
    list(APPEND goals "qml-kept|qmlmmtimer at 1 ms" "qml-kept|qmlmmtimer at 10 ms")
endif()
if(WINDOW)
    list(APPEND peers window)
    list(APPEND goals "window-keeps-up|window at 1 ms")
endif()
expect_failed(merge ONLY ${peers} ${faces} instances EXTRA --instances 256 GOALS ${goals})

# Each tick costs the service thread 4 us for every timer running: many timers no longer cost
# little (a call then costs at least 1 ms).
expect_failed(crowd ONLY instances EXTRA --instances 1,256 GOALS "many-cheap|CPU per call")

# Each coarse call sleeps twice and spins 200 us: more wakes and more CPU than QTimer's alike.
expect_failed(coarse ONLY coarse qtcoarse GOALS "coarse-wakes|coarse woke" "coarse-cpu|coarse CPU")
