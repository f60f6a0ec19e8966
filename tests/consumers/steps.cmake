# run_step(MESSAGE command args...): runs one step of a consumer check; a failure ends the
# script with MESSAGE and the step's result.
function(run_step message)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "${message}: ${result}")
    endif()
endfunction()
