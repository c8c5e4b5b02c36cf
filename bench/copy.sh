#!/usr/bin/env bash
# The -c option, timed on the whole program with a large IN in the page cache:
# - the marker 100 bytes before IN's end, against what a shell user would run for the
#   same result: grep -q -F MARK IN && cp IN OUT2 && sync OUT2;
# - the marker absent, against the run without -c.
# On the file system of the scratch folder ($TMPDIR or /tmp) and, as root, on
# an XFS image (mkfs.xfs defaults: reflink on), where a copy can share IN's
# extents. Runs alternate (A B A B ...); OUT is deleted and the file system
# flushed before each. Prints each command's median and the ratio of medians.
#   bench/copy.sh [BRENVEX] [SIZE_MIB] [RUNS]
set -euo pipefail
brenvex=$(realpath "${1:-build/default/brenvex}")
size_mib=${2:-512}
runs=${3:-7}

work=$(mktemp -d)
image_mount="$work/xfs"
cleanup() {
    mountpoint -q "$image_mount" && umount "$image_mount"
    rm -rf "$work"
}
trap cleanup EXIT

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# compare DIR LABEL_A COMMAND_A LABEL_B COMMAND_B: run in DIR, alternating.
compare() {
    local dir=$1 label_a=$2 command_a=$3 label_b=$4 command_b=$5 a="" b=""
    for ((run = 0; run < runs; run++)); do
        for which in a b; do
            rm -f "$dir/out" "$dir/out2"
            sync -f "$dir"  # what the run before left in memory is not this run's to write
            local command=$command_a
            if [ $which = b ]; then command=$command_b; fi
            local start end
            start=$(date +%s%N)
            (cd "$dir" && eval "$command")
            end=$(date +%s%N)
            if [ $which = a ]; then a+="$(((end - start) / 1000)) "; else b+="$(((end - start) / 1000)) "; fi
        done
    done
    local ma mb
    ma=$(echo "$a" | median)
    mb=$(echo "$b" | median)
    awk -v la="$label_a" -v lb="$label_b" -v a="$ma" -v b="$mb" \
        'BEGIN {printf "  %-34s %8.1f ms   %-50s %8.1f ms   %5.2fx\n", la, a / 1000, lb, b / 1000, a / b}'
}

# measure DIR NAME: the two comparisons on a file system.
measure() {
    local dir=$1
    head -c $((size_mib << 20)) /dev/urandom >"$dir/in"
    printf 'THE END MARKER' >>"$dir/in"
    head -c 100 /dev/urandom >>"$dir/in"  # the marker 100 bytes before the end
    cat "$dir/in" >/dev/null  # into the page cache
    printf '%s (%s), %s MiB, %s runs each, alternating; medians and their ratio:\n' \
        "$2" "$(stat -f -c %T "$dir")" "$size_mib" "$runs"
    compare "$dir" "brenvex -c, marker near the end" "'$brenvex' in out -c 'THE END MARKER'" \
        "grep -q -F && cp && sync" "grep -q -F 'THE END MARKER' in && cp in out2 && sync out2"
    compare "$dir" "brenvex -c, marker absent" "'$brenvex' in out -c 'NOT THERE'" \
        "brenvex without -c" "'$brenvex' in out"
    rm -f "$dir/in"
}

mkdir "$work/disk"
measure "$work/disk" "the scratch folder's file system"

if [ "$(id -u)" = 0 ] && command -v mkfs.xfs >/dev/null && [ -e /dev/loop-control ]; then
    truncate -s $((3 * size_mib + 1024))M "$work/xfs.img"
    mkfs.xfs -q -f "$work/xfs.img"
    mkdir "$image_mount"
    mount -o loop "$work/xfs.img" "$image_mount"
    measure "$image_mount" "an XFS image"
else
    echo "(the XFS image needs root, loop devices and mkfs.xfs)"
fi
