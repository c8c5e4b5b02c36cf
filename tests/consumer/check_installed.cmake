# Installs the build into a scratch prefix and builds a program against it as
# users do, once through find_package and once through pkg-config. Both
# programs, and Python's ctypes loading the installed shared library, restore
# ranges of a file that the installed brenvex command scrambled.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DSCRATCH= -DORIGINAL= -DVERSION= -DC_COMPILER= -DPYTHON= -P check_installed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${prefix}/bin/brenvex ${ORIGINAL} scrambled)
set(restore ${SCRATCH}/scrambled ${ORIGINAL} ${VERSION})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${SCRATCH}/find_package
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${SCRATCH}/find_package)
run(${SCRATCH}/find_package/restore_ranges ${restore})

file(GLOB_RECURSE pc_file ${prefix}/*/brenvex.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
execute_process(COMMAND pkg-config --cflags --libs brenvex OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND pkg-config --variable=libdir brenvex OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} ${SOURCE_DIR}/tests/consumer/restore_ranges.c ${flags} -o ${SCRATCH}/restore_ranges_pc)
# Installed outside the loader's paths, as in any scratch prefix.
set(ENV{LD_LIBRARY_PATH} "${libdir}")
run(${SCRATCH}/restore_ranges_pc ${restore})

# The README's example as a reader copies it, built with the strict C99
# standard and every warning an error, then run on the scrambled file.
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```c\n#define _FILE_OFFSET_BITS" begin)
string(SUBSTRING "${readme}" ${begin} -1 example)
string(SUBSTRING "${example}" 5 -1 example)
string(FIND "${example}" "```" end)
string(SUBSTRING "${example}" 0 ${end} example)
file(WRITE ${SCRATCH}/app.c "${example}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SCRATCH}/app.c ${flags} -o ${SCRATCH}/app)
execute_process(COMMAND ${SCRATCH}/app ${SCRATCH}/scrambled 0 OUTPUT_FILE ${SCRATCH}/app_out COMMAND_ERROR_IS_FATAL ANY)
run(cmp -n 100 ${SCRATCH}/app_out ${ORIGINAL})

file(GLOB shared_library ${libdir}/libbrenvex.so.*.*)
run(${PYTHON} ${SOURCE_DIR}/tests/consumer/restore_range.py ${shared_library} ${restore})
file(REMOVE_RECURSE ${SCRATCH})
