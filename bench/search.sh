#!/usr/bin/env bash
# The -c search, timed on the whole program with files in the page cache:
# - worst cases, 64 MiB: over one byte repeated, markers of 20 and of 20,000
#   bytes of two shapes (a...ab defeats a search that compares forwards from
#   each place, ba...a one that compares backwards and skips), and the same
#   over "abab..." with abab...abb and bbaba...ba, where skipping ahead to a rare
#   byte of the marker cannot help either;
# - typical, SIZE_MIB: markers that are not there, over random bytes and text.
# Runs on one file alternate (A B C A B C ...) so that a noisy machine weighs
# on all alike, and the output is deleted before each. Prints each run's
# median, its ratio to the run without -c on the same file, and the ratio of
# the 20,000-byte marker to the 20-byte one of the same shape. With a second
# program (say the previous build), its runs are interleaved with the first's
# and printed beside them.
#   bench/search.sh [BRENVEX] [RUNS] [SIZE_MIB] [OTHER_BRENVEX]
set -euo pipefail
programs=("$(realpath "${1:-build/default/brenvex}")")
runs=${2:-5}
size_mib=${3:-512}
if [ -n "${4:-}" ]; then programs+=("$(realpath "$4")"); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

repeat() { local s=$1 n=$2 r=""; while ((${#r} < n)); do r+=$s; done; printf '%s' "${r:0:n}"; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A median_of  # "program label" -> microseconds

# measure FILE LABEL MARKER [LABEL MARKER ...]: an empty marker runs without -c.
measure() {
    local file=$1
    shift
    local labels=() markers=()
    while (($#)); do
        labels+=("$1")
        markers+=("$2")
        shift 2
    done
    cat "$file" >/dev/null  # into the page cache
    declare -A times=()
    for ((run = 0; run < runs; run++)); do
        for p in "${!programs[@]}"; do
            for i in "${!labels[@]}"; do
                rm -f out
                local start end
                start=$(date +%s%N)
                if [ -z "${markers[$i]}" ]; then
                    "${programs[$p]}" "$file" out
                else
                    "${programs[$p]}" "$file" out -c "${markers[$i]}"
                fi
                end=$(date +%s%N)
                times[$p $i]+="$(((end - start) / 1000)) "
            done
        done
    done
    printf '%s, %s MiB, %s runs each, alternating; medians, and ratio to the run without -c:\n' \
        "$file" "$(($(stat -c %s "$file") >> 20))" "$runs"
    for i in "${!labels[@]}"; do
        printf '  %-26s' "${labels[$i]}"
        for p in "${!programs[@]}"; do
            local m base
            m=$(echo "${times[$p $i]}" | median)
            base=$(echo "${times[$p 0]}" | median)
            median_of[$p ${labels[$i]}]=$m
            awk -v m="$m" -v b="$base" 'BEGIN {printf "  %9.1f ms %6.2fx", m / 1000, m / b}'
        done
        echo
    done
}

# shape_ratio SHORT LONG: the long marker's time over the short one's, per program.
shape_ratio() {
    printf '  %-26s' "${2%%,*}"
    for p in "${!programs[@]}"; do
        awk -v l="${median_of[$p $2]}" -v s="${median_of[$p $1]}" 'BEGIN {printf "  %19.2fx", l / s}'
    done
    echo
}

if ((${#programs[@]} > 1)); then printf 'columns: %s, then %s\n\n' "${programs[0]}" "${programs[1]}"; fi

worst_size=$((64 << 20))
repeat a 65536 >a64k
for ((i = 0; i < 1024; i++)); do cat a64k; done >a
repeat ab 65536 >ab64k
for ((i = 0; i < 1024; i++)); do cat ab64k; done >ab
rm a64k ab64k
test "$(stat -c %s a)" = "$worst_size"

measure a "without -c" "" \
    "a..ab, 20 bytes" "$(repeat a 19)b" "a..ab, 20,000 bytes" "$(repeat a 19999)b" \
    "ba..a, 20 bytes" "b$(repeat a 19)" "ba..a, 20,000 bytes" "b$(repeat a 19999)"
measure ab "without -c" "" \
    "ab..abb, 21 bytes" "$(repeat ab 20)b" "ab..abb, 20,001 bytes" "$(repeat ab 20000)b" \
    "bba..ba, 21 bytes" "b$(repeat ba 20)" "bba..ba, 20,001 bytes" "b$(repeat ba 20000)"
echo "the long marker's median over the short one's, same shape:"
shape_ratio "a..ab, 20 bytes" "a..ab, 20,000 bytes"
shape_ratio "ba..a, 20 bytes" "ba..a, 20,000 bytes"
shape_ratio "ab..abb, 21 bytes" "ab..abb, 20,001 bytes"
shape_ratio "bba..ba, 21 bytes" "bba..ba, 20,001 bytes"
rm a ab
echo

# One file at a time, so that the scratch directory never holds more than the
# input and the output.
head -c $((size_mib << 20)) /dev/urandom >random
measure random "without -c" "" "DO NOT SCRAMBLE" "DO NOT SCRAMBLE" "the marker" "the marker"
rm random

# English text: the licence texts every Debian system carries, over and over.
cat /usr/share/common-licenses/* >sample
while (($(stat -c %s sample) < (size_mib << 20))); do cat sample sample >double && mv double sample; done
head -c $((size_mib << 20)) sample >text
rm sample
if grep -q -e "DO NOT SCRAMBLE" -e "the marker" text; then echo "the text holds a marker: not a typical search"; fi
measure text "without -c" "" "DO NOT SCRAMBLE" "DO NOT SCRAMBLE" "the marker" "the marker"
