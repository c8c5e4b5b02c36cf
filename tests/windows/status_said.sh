#!/bin/sh
# Runs a test program under Wine (the arguments: the emulator's command and
# the program's) and, where it fails, says with what status: Wine can end a
# program before it has written a line, and ctest then shows nothing else.
"$@"
status=$?
if [ "$status" != 0 ]; then
    for last; do :; done
    echo "$(basename "$last") ended with status $status" >&2
fi
exit "$status"
