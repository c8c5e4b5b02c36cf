# The Windows program scrambles a file and a program built against the DLL
# restores ranges of it, both under the emulator that runs this build's programs.
#   cmake -DEMULATOR= -DBRENVEX= -DCONSUMER= -DORIGINAL= -DVERSION= -DSCRATCH= -P check_windows.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
# Names relative to the working directory: the Windows programs see them as they are.
file(COPY_FILE ${ORIGINAL} ${SCRATCH}/original)
run(${EMULATOR} ${BRENVEX} original scrambled)
run(${EMULATOR} ${CONSUMER} scrambled original ${VERSION})
file(REMOVE_RECURSE ${SCRATCH})
