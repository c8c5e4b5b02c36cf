# run(COMMAND ARG...): runs a command in ${SCRATCH}, shows what it printed,
# and stops the script with its output when it fails.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: ${status}\n${out}${err}")
  endif()
  message(STATUS "${out}")
endfunction()
