# The Windows program scrambles a file and a program built against the DLL
# restores ranges of it, both under the emulator that runs this build's programs.
#   cmake -DEMULATOR= -DBRENVEX= -DCONSUMER= -DORIGINAL= -DVERSION= -DSCRATCH= -P check_windows.cmake
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: ${status}\n${out}${err}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
# Names relative to the working directory: the Windows programs see them as they are.
file(COPY_FILE ${ORIGINAL} ${SCRATCH}/original)
run(${EMULATOR} ${BRENVEX} original scrambled)
run(${EMULATOR} ${CONSUMER} scrambled original ${VERSION})
file(REMOVE_RECURSE ${SCRATCH})
