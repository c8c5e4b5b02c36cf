#!/usr/bin/env bash
# The machine goes down right after a run, or during one. On real XFS and ext4
# file systems in loop images, each cut the way the file systems' own crash
# tests cut them: the file system's shutdown without a log flush, either just
# after an unrelated program's fsync has committed the journal (as any
# program, or the journal's timer, does within seconds), or at once, where
# only the run's own flushes can have put anything on disk. After the file
# system is mounted again, every OUT of a run that ended with status 0 must be
# whole, and an OUT being written when the cut came must be as it was or
# whole. Natively, the run is also held (by strace) right after each flush,
# link and rename of its commit and cut during the hold.
# With --fuse, also a file system that has no unnamed files (O_TMPFILE) and
# shows no flags, a FUSE mount by bindfs, where OUT is written in place from a
# result made whole apart: OUT whole after status 0, untouched after a
# failure, old or whole after any catchable signal, and nothing left beside it.
#   tests/crash/crash_test.sh [--fuse] PROGRAM...    the command that runs brenvex
# BRENVEX_CRASH_FS (default "xfs ext4") names the file systems to cut, and
# BRENVEX_CRASH_ONLY, an extended regular expression, the checks to make, by
# the start of what each prints when it fails (e.g. 'ext4: after status 0 and
# a cut at once, copy'), to run one again and again. A failed check prints
# the run's log and where OUT first differs from what it should hold.
# Needs root, loop devices, mkfs.xfs, mkfs.ext4 and xfs_io (xfsprogs), and for
# --fuse bindfs. Without them it says so and is skipped, by the rules of the
# script tests (tests/files.py): status 77, or a failure where
# BRENVEX_TOOLS_REQUIRED=1 (CI).
set -euo pipefail
# The file systems are mounted in a mount namespace of the test's own. A
# namespace that another program makes meanwhile (a test run in one of its
# own, a container) copies every mount there is, and such a copy of a cut
# file system keeps it alive after it is unmounted here: mounted again, the
# image gives back that same dead instance, where every read fails, rather
# than one recovered from its log. Nor can a program that walks the
# temporary folder step into the mounts and keep them busy.
if [ "$(id -u)" = 0 ] && [ -z "${BRENVEX_CRASH_OWN_MOUNTS:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
    BRENVEX_CRASH_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
# The namespace was made with copies of the mounts of others, the images and
# FUSE mounts of tests like this one in the temporary folder among them: let
# go at once, so that this test keeps none of theirs alive either.
if [ -n "${BRENVEX_CRASH_OWN_MOUNTS:-}" ]; then
    findmnt -rn -o TARGET,SOURCE,FSTYPE |
        awk -v tmp="${TMPDIR:-/tmp}/" 'index($1, tmp) == 1 || index($1, "/tmp/") == 1 {
                if ($2 ~ "^/dev/loop" || $3 ~ "^fuse") print $1 }' |
        while read -r target; do umount -l "$(printf '%b' "$target")" 2>/dev/null || true; done
fi
# How a temporary beside OUT begins, as the program itself names it.
temporary=$(PYTHONPATH="$(dirname "$0")/.." python3 -c 'import files; print(files.TEMPORARY_PREFIX)')
[ -n "$temporary" ] || { echo "crash test: no TEMPORARY_PREFIX in src/temporary.hpp"; exit 1; }
fuse=false
if [ "${1:-}" = --fuse ]; then fuse=true; shift; fi
program=("$@")

skip() {
    echo "crash test skipped: $*"
    if [ "${BRENVEX_TOOLS_REQUIRED:-}" = 1 ]; then
        echo "a skip fails the test where BRENVEX_TOOLS_REQUIRED=1"
        exit 1
    fi
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root, to mount file system images"
[ -e /dev/loop-control ] || skip "needs loop devices (/dev/loop-control)"
windows=false
case "${program[-1]}" in *.exe) windows=true ;; esac
tools=(mkfs.xfs mkfs.ext4 xfs_io)
if $windows; then tools+=(wineserver); else tools+=(strace setpriv); fi
if $fuse; then tools+=(bindfs); fi
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || skip "needs $tool (Debian: xfsprogs, e2fsprogs, strace, util-linux, bindfs)"
done

work=$(mktemp -d)
chmod 711 "$work"  # so that a run as another user reaches a TMPDIR on the images
mnt="$work/mnt"
mkdir "$mnt"
fused="$work/fused"
# Under Wine the runs get a prefix of their own, whose server is started
# here, in this test's mount namespace: a server started outside it (the
# suite's) cannot see the file systems mounted below. Wine's server ends with
# its last program, and a program started in that instant loses its
# connection to it: runs one after another get one server that stays, ended
# with the test. (PROGRAM is "env VAR=... WINEPREFIX=... wine64 brenvex.exe".)
wine_env=()
if $windows; then
    mkdir "$work/wine-prefix"
    for i in "${!program[@]}"; do
        case ${program[i]} in WINEPREFIX=*) program[i]="WINEPREFIX=$work/wine-prefix" ;; esac
    done
    wine_env=("${program[@]:0:${#program[@]}-2}")
    "${wine_env[@]}" wineserver -p </dev/null >/dev/null 2>&1
fi
# A mount that something on the machine (another test, a program walking
# the temporary folder) happens to be in for a moment is busy: tried again
# for a few seconds, then left, saying who holds it.
unmount() {  # DIR
    local tries=0
    until umount "$1" 2>"$work/umount"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 100 ] || ! grep -q busy "$work/umount"; then
            cat "$work/umount"
            fuser -vm "$1" 2>&1 | grep -v '^Cannot stat' || true
            return 1
        fi
        sleep 0.1
    done
    if [ "$tries" -gt 0 ]; then echo "note: $1 was busy, unmounted after $tries tries"; fi
}
cleanup() {
    if $windows; then
        if "${wine_env[@]}" wineserver -k; then "${wine_env[@]}" wineserver -w || true; fi
    fi
    if mountpoint -q "$mnt"; then unmount "$mnt" || return; fi
    if mountpoint -q "$fused"; then unmount "$fused" || return; fi
    rm -rf "$work"
}
trap cleanup EXIT

# LeakSanitizer cannot run under ptrace: off for the sanitized build's traced runs.
traced_env=(env "ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0")

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

wanted() { [[ "$1" =~ ${BRENVEX_CRASH_ONLY:-.} ]]; }

# Each run's log, kept off the file system that is cut.
mkdir "$work/logs"
keep_log() {  # WHERE NAME
    cp "$1/brenvex.log" "$work/logs/$2" 2>/dev/null || echo "(no brenvex.log in $1)" >"$work/logs/$2"
}
show_log() {  # NAME
    if [ -s "$work/logs/$1" ]; then
        echo "  brenvex.log of that run:"
        sed 's/^/    /' "$work/logs/$1"
    else
        echo "  brenvex.log of that run: empty"
    fi
}

# A failed check says what OUT holds: where it first differs from what it
# should be (zeros, other bytes, or the end), and the run's log.
fail_unlike() {  # OUT EXPECTED LOG MESSAGE
    fail "$4"
    echo "  $(cmp "$2" "$1" 2>&1 | head -n 1)"
    if [ -f "$1" ]; then
        cmp -l "$2" "$1" 2>/dev/null | awk '
            NR <= 4 { printf "  byte %d: %03o expected, %03o found\n", $1, $2, $3 }
            { last = $1 }
            END { if (NR > 0) printf "  %d of the bytes both hold differ, the last at byte %d\n", NR, last }' || true
    fi
    show_log "$3"
}

# What the results must be, made where no cut comes.
mkdir "$work/expect" && cd "$work/expect"
head -c $((8 << 20)) /dev/urandom >in
{ echo "keep me as I am"; head -c $((8 << 20)) /dev/urandom; } >marked
head -c $(((65 << 20) + 17)) /dev/urandom >big  # past a whole number of the steps a run starts its writeback in
head -c $(((1 << 20) + 17)) /dev/urandom >small  # under the few MiB whose writeback a run starts early
head -c $((9 << 20)) /dev/urandom >long          # longer than any result here
printf 'old contents\n' >old
"${program[@]}" in in.bvx
"${program[@]}" small small.bvx
"${program[@]}" big big.bvx
cd "$work"

run() {  # runs brenvex in the mounted file system, expecting status 0; its log is kept under OUT's name
    local status=0
    (cd "$mnt" && "${program[@]}" "$@") || status=$?
    keep_log "$mnt" "$2"
    if [ "$status" != 0 ]; then
        fail "$fs: brenvex $* ended with status $status"
        show_log "$2"
    fi
}

# The cut: another file's fsync commits the journal, then the file system
# stops without flushing its log, as at a power cut.
cut() {
    head -c 4096 /dev/urandom >"$mnt/unrelated"
    xfs_io -c fsync "$mnt/unrelated"
    xfs_io -x -c shutdown "$mnt"
}

# The cut with nothing before it.
cut_at_once() { xfs_io -x -c shutdown "$mnt"; }

remount() {
    unmount "$mnt" || exit 1
    mount -o loop "$image" "$mnt"
    # A file system still shut down would fail every check below for a reason
    # that is not the run's.
    if ! { touch "$mnt/.mounted" && rm "$mnt/.mounted"; }; then
        echo "FAILED: $fs: mounted again, the file system is still the one that was cut: held by another mount namespace?"
        exit 1
    fi
}

same() { cmp -s "$1" "$2"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo no; }

# A fresh file system holding IN, the marked IN and an old OUT, on disk.
fresh() {
    rm -rf "${mnt:?}"/* "${mnt:?}/$temporary"*
    cp "$work/expect/in" "$work/expect/marked" "$work/expect/small" "$mnt/"
    cp "$work/expect/old" "$mnt/old"
    sync -f "$mnt"
}

# After the run "brenvex ARGS" (in WHERE, as WHO, with the environment's
# TMPDIR) ended with status 0 and a cut at once: OUT is EXPECTED.
status_0_then_cut_at_once() {  # OUT EXPECTED WHERE WHO ARGS...
    local out=$1 expected=$2 where=$3 who=$4
    shift 4
    local check="$fs: after status 0 and a cut at once, $out (brenvex $*${TMPDIR:+, TMPDIR=$TMPDIR})"
    wanted "$check" || return 0
    local as=()
    if [ "$who" != root ]; then as=(setpriv --reuid="$who" --regid="$who" --clear-groups); fi
    local status=0
    (cd "$where" && "${as[@]}" "${program[@]}" "$@") || status=$?
    keep_log "$where" at_once
    if [ "$status" != 0 ]; then
        fail "$check: status $status"
        show_log at_once
    fi
    cut_at_once
    remount
    same "$mnt/$out" "$expected" ||
        fail_unlike "$mnt/$out" "$expected" at_once "$check: $out has $(size_of "$mnt/$out") bytes, not the whole result"
    # A name the run removed before status 0 does not come back.
    local left
    left=$(find "$mnt" -name "$temporary*" -printf '%P ')
    [ -z "$left" ] || fail "$check: the cut brought back $left"
}

for fs in ${BRENVEX_CRASH_FS:-xfs ext4}; do
    image="$work/$fs.img"
    truncate -s 1G "$image"
    if [ "$fs" = xfs ]; then mkfs.xfs -q -f "$image"; else mkfs.ext4 -q -F "$image"; fi
    mount -o loop "$image" "$mnt"

    # Every way a run ends with status 0, then one cut.
    if wanted "$fs: after status 0 and a cut, "; then
        cp "$work/expect/in" "$work/expect/marked" "$mnt/"
        cp "$work/expect/in" "$mnt/secret"
        cp "$work/expect/in" "$mnt/in_place"
        cp "$work/expect/old" "$mnt/replaced"
        cp "$work/expect/old" "$mnt/copy_replaced"
        sync -f "$mnt"
        run in new
        run in replaced
        run marked copy -c "keep me"
        run marked copy_replaced -c "keep me"
        run in_place in_place
        run secret secret.bvx && rm "$mnt/secret"
        cut
        remount
        for out in new replaced in_place secret.bvx; do
            same "$mnt/$out" "$work/expect/in.bvx" || fail_unlike "$mnt/$out" "$work/expect/in.bvx" "$out" \
                "$fs: after status 0 and a cut, $out has $(size_of "$mnt/$out") bytes, not the whole result"
        done
        for out in copy copy_replaced; do
            same "$mnt/$out" "$work/expect/marked" || fail_unlike "$mnt/$out" "$work/expect/marked" "$out" \
                "$fs: after status 0 and a cut, the copy $out has $(size_of "$mnt/$out") bytes, not the whole copy"
        done
    fi

    # Each way a run ends with status 0, cut at once.
    fresh && status_0_then_cut_at_once new "$work/expect/in.bvx" "$mnt" root in new
    fresh && status_0_then_cut_at_once old "$work/expect/in.bvx" "$mnt" root in old
    if ! $windows; then
        fresh && status_0_then_cut_at_once copy "$work/expect/marked" "$mnt" root marked copy -c "keep me"
        fresh && status_0_then_cut_at_once old "$work/expect/marked" "$mnt" root marked old -c "keep me"
        fresh && status_0_then_cut_at_once in "$work/expect/in.bvx" "$mnt" root in in
        # Two names: written into from a result named beside it, whose name goes before status 0.
        fresh && ln "$mnt/old" "$mnt/old2" && status_0_then_cut_at_once old "$work/expect/in.bvx" "$mnt" root in old
        # Written in place: a user who may write OUT but not its folder. The
        # result is made whole apart first, in the temporary folder; where
        # that is closed to the user too, OUT is written as the run goes.
        for tmpdir in /tmp "$mnt/locked"; do
            fresh && mkdir -m 777 "$mnt/work" && mkdir "$mnt/locked" && cp "$mnt/in" "$mnt/work/in" &&
                cp "$work/expect/old" "$mnt/locked/out" && chmod 666 "$mnt/locked/out" && sync -f "$mnt" &&
                TMPDIR=$tmpdir status_0_then_cut_at_once locked/out "$work/expect/in.bvx" "$mnt/work" 65534 in ../locked/out
        done
        # The -c copy is made by the kernel, committed as any result: its
        # extents shared on XFS, copied by copy_file_range on ext4.
        if wanted "$fs: the kernel's copy"; then
            fresh
            status=0
            (cd "$mnt" && "${traced_env[@]}" strace -qq -o "$work/copy" -e trace=ioctl,copy_file_range \
                "${program[@]}" marked copy -c "keep me") || status=$?
            keep_log "$mnt" copy
            if [ "$status" != 0 ]; then
                fail "$fs: the kernel's copy under strace: status $status"
                show_log copy
            fi
            if [ "$fs" = xfs ]; then way='^ioctl(.*FICLONE, [0-9]*) = 0'; else way='^copy_file_range(.*) = [1-9]'; fi
            grep -q "$way" "$work/copy" || fail "$fs: the kernel's copy was not made in the kernel: no $way in its trace"
            cut_at_once
            remount
            same "$mnt/copy" "$work/expect/marked" || fail_unlike "$mnt/copy" "$work/expect/marked" copy \
                "$fs: the kernel's copy, after status 0 and a cut at once, has $(size_of "$mnt/copy") bytes, not the whole copy"
        fi
    fi

    # A cut at each step of the commit: held right after each of its
    # flushes, links and renames, cut during the hold, at once and after
    # another program's fsync. OUT is as it was (absent when new) or whole.
    if ! $windows && wanted "$fs: held after"; then
        for out in new old; do
            fresh
            status=0
            (cd "$mnt" && "${traced_env[@]}" strace -o "$work/steps" \
                -e trace=fsync,fdatasync,linkat,rename,renameat,renameat2 "${program[@]}" small "$out") || status=$?
            keep_log "$mnt" steps
            if [ "$status" != 0 ]; then
                fail "$fs: held after each step: brenvex small $out under strace: status $status"
                show_log steps
            fi
            mapfile -t calls < <(sed -n 's/^\([a-z0-9]*\)(.*/\1/p' "$work/steps")
            [ "${#calls[@]}" -ge 3 ] || fail "$fs: the commit of brenvex small $out made only ${#calls[*]} steps"
            declare -A seen=()
            for call in "${calls[@]}"; do
                seen[$call]=$((${seen[$call]:-0} + 1))
                for how in cut_at_once cut; do
                    fresh
                    (cd "$mnt" && exec "${traced_env[@]}" strace -o /dev/null \
                        -e inject="$call":delay_exit=2000000:when="${seen[$call]}" "${program[@]}" small "$out") &
                    sleep 1
                    $how
                    wait $! || true
                    remount
                    step="the ${seen[$call]}. $call of brenvex small $out, then $how"
                    if [ "$out" = new ] && [ ! -e "$mnt/new" ]; then continue; fi
                    if [ "$out" = old ] && same "$mnt/old" "$work/expect/old"; then continue; fi
                    keep_log "$mnt" held  # what of it the cut left
                    same "$mnt/$out" "$work/expect/small.bvx" || fail_unlike "$mnt/$out" "$work/expect/small.bvx" held \
                        "$fs: held after $step: $out has $(size_of "$mnt/$out") bytes, neither old nor whole"
                done
            done
            unset seen
        done
    fi

    # Written into rather than replaced (an OUT of several names, IN as OUT of
    # several names, the -c copy into one, an OUT whose folder the user may
    # not write), over an OUT longer and shorter than the result: held right
    # after the first call that changes OUT, then ended by SIGINT or SIGTERM
    # (which wait until OUT is whole), SIGKILL or a cut, at once or after
    # the system wrote OUT's own new pages back and committed its journal (as
    # it does on its own within seconds).
    # Every name of OUT is then old or whole, or the whole result is left
    # as the temporary, and the log says where (a cut finds that line on
    # disk); after SIGINT or SIGTERM, the log is empty. A result of several
    # calls into OUT (big) is held part written.
    if ! $windows; then
        for case in linked same copy locked big; do
            for size in longer shorter; do
                [ "$case" = same ] && [ "$size" = shorter ] && continue  # IN is OUT: the result has its length
                [ "$case" = big ] && [ "$size" = longer ] && continue  # no OUT here is longer than big
                old=$work/expect/long
                [ "$size" = shorter ] && old=$work/expect/old
                where=$mnt as=() as_user=() names=(out out2) expected=$work/expect/small.bvx tmpdir=${TMPDIR:-}
                case $case in
                    linked) args=(small out) ;;
                    same) args=(f f) names=(f f2) old=$work/expect/small ;;
                    copy) args=(marked out -c "keep me") expected=$work/expect/marked ;;
                    big) args=(big out) expected=$work/expect/big.bvx ;;
                    locked)
                        args=(in ../locked/out) names=(locked/out) where=$mnt/work tmpdir=$mnt/tmp
                        as=(-u nobody) as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
                        ;;
                esac
                wanted_endings=()
                for ending in INT TERM KILL cut writeback; do
                    wanted "$fs: written into, brenvex ${args[*]} over a $size OUT, then $ending" &&
                        wanted_endings+=("$ending")
                done
                [ "${#wanted_endings[@]}" -gt 0 ] || continue
                into_setup() {
                    fresh
                    if [ "$case" = locked ]; then
                        mkdir -m 777 "$mnt/work" && mkdir "$mnt/locked" && mkdir -m 1777 "$mnt/tmp"
                        cp "$mnt/small" "$mnt/work/in" && cp "$old" "$mnt/locked/out" && chmod 666 "$mnt/locked/out"
                    else
                        cp "$old" "$mnt/${names[0]}" && ln "$mnt/${names[0]}" "$mnt/${names[1]}"
                    fi
                    if [ "$case" = big ]; then cp "$work/expect/big" "$mnt/big"; fi
                    sync -f "$mnt"
                }
                # The first call that changes OUT, and how many of that call came before it.
                into_setup
                (cd "$where" && TMPDIR=$tmpdir "${traced_env[@]}" strace "${as[@]}" -y -o "$work/into" \
                    -e trace=write,pwrite64,copy_file_range,ioctl,ftruncate,fallocate "${program[@]}" "${args[@]}") ||
                    fail "$fs: written into, brenvex ${args[*]} under strace failed"
                first=$(awk -v out="<$mnt/${names[0]}>" '
                    { call = substr($0, 1, index($0, "(") - 1); seen[call]++
                      split($0, arg, ", "); fd = call == "copy_file_range" ? arg[3] : substr(arg[1], length(call) + 2)
                      if (call != "fallocate" && index(fd, out) > 0 && $0 !~ / = -1 /) { print call, seen[call]; exit } }' \
                    "$work/into")
                if [ -z "$first" ]; then
                    fail "$fs: written into, brenvex ${args[*]}: no call in its trace changes ${names[0]}"
                    continue
                fi
                read -r call n <<<"$first"
                for ending in "${wanted_endings[@]}"; do
                    check="$fs: written into, brenvex ${args[*]} over a $size OUT, then $ending (held after the $n. $call)"
                    into_setup
                    (cd "$where" && TMPDIR=$tmpdir exec 2>/dev/null "${traced_env[@]}" strace "${as[@]}" -o /dev/null \
                        -e inject="$call":delay_exit=60000000:when="$n" "${program[@]}" "${args[@]}") &
                    tracer=$!
                    run_pid=
                    for _ in $(seq 600); do
                        run_pid=$(pgrep -P "$tracer" || true)
                        [ -n "$run_pid" ] && ! same "$mnt/${names[0]}" "$old" && break
                        sleep 0.05
                    done
                    case $ending in
                        cut) cut_at_once && kill -KILL "$run_pid" ;;
                        writeback)  # OUT's new pages, and then the journal, on disk
                            xfs_io -c "sync_range -w -a 0 0" "$mnt/${names[0]}"
                            cut && kill -KILL "$run_pid"
                            ;;
                        *) kill -"$ending" "$run_pid" ;;
                    esac
                    # The tracer gone, the run goes on from where it was held.
                    kill -KILL "$tracer" 2>/dev/null || true
                    wait "$tracer" 2>/dev/null || true
                    while kill -0 "$run_pid" 2>/dev/null; do sleep 0.05; done
                    case $ending in cut | writeback) remount ;; esac
                    keep_log "$where" into 2>/dev/null || true
                    # Where the log says the whole result is.
                    said=$(sed -n 's/^The whole result is in \(.*\); write it into OUT to finish\.\r\{0,1\}$/\1/p' \
                        "$work/logs/into" | tail -n 1)
                    kept=$(find "$mnt" -maxdepth 2 -name "$temporary*" 2>/dev/null)
                    whole_kept=false
                    for file in $kept; do same "$file" "$expected" && whole_kept=true; done
                    state=
                    for name in "${names[@]}"; do
                        if same "$mnt/$name" "$expected"; then state+=" whole"
                        elif same "$mnt/$name" "$old"; then state+=" old"
                        else state+=" mixed"; fi
                    done
                    case $ending:$state in
                        INT:*mixed* | INT:*old* | TERM:*mixed* | TERM:*old*)
                            fail_unlike "$mnt/${names[0]}" "$expected" into "$check: OUT is$state, not whole" ;;
                        INT:* | TERM:*)
                            [ -z "$kept" ] || fail "$check: OUT whole, but left behind: $kept"
                            [ ! -s "$work/logs/into" ] || { fail "$check: OUT whole, but the log is not empty"; show_log into; } ;;
                        *mixed*)
                            $whole_kept || fail_unlike "$mnt/${names[0]}" "$expected" into \
                                "$check: OUT is$state, and no whole result is left beside it (${kept:-none})"
                            if [ -z "$said" ] || ! same "$said" "$expected"; then
                                fail "$check: OUT is$state, and the log does not say where the whole result is (${said:-no path})"
                                show_log into
                            elif [ "$ending" = KILL ]; then
                                # A later run into that OUT says so before it changes OUT.
                                (cd "$where" && TMPDIR=$tmpdir "${as_user[@]}" "${program[@]}" "${args[@]}") || true
                                keep_log "$where" again
                                grep -qxF "An earlier run was cut short writing into OUT: its whole result is in $said." \
                                    "$work/logs/again" || { fail "$check: a later run does not say where the earlier whole result is"; show_log again; }
                            fi ;;
                        *" whole old"* | *" old whole"*)
                            fail "$check: the names of OUT differ:$state" ;;
                    esac
                done
            done
        done
    fi

    # A cut while a run writes: OUT as it was or whole, wherever it came.
    cp "$work/expect/big" "$mnt/big"
    for delay in 0.05 0.2 0.5 1; do
        wanted "$fs: a cut ${delay}s into a run" || continue
        cp "$work/expect/old" "$mnt/out"
        sync -f "$mnt"
        (cd "$mnt" && exec "${program[@]}" big out) &
        sleep "$delay"
        cut
        wait $! || true
        remount
        keep_log "$mnt" during  # what of it the cut left
        if ! same "$mnt/out" "$work/expect/old" && ! same "$mnt/out" "$work/expect/big.bvx"; then
            fail_unlike "$mnt/out" "$work/expect/big.bvx" during \
                "$fs: a cut ${delay}s into a run left OUT with $(size_of "$mnt/out") bytes, neither old nor whole"
        fi
        rm -f "$mnt/$temporary"*  # a name the cut caught between its making and the rename
    done
    unmount "$mnt"
    rm -f "$image"
done

if $fuse && wanted bindfs; then
    fs=bindfs
    mkdir "$work/plain" "$fused"
    bindfs "$work/plain" "$fused"
    if python3 -c 'import os, sys; os.open(sys.argv[1], os.O_TMPFILE | os.O_WRONLY)' "$fused" 2>/dev/null; then
        fail "bindfs: the mount has unnamed files, so it tests nothing"
    fi
    cp "$work/expect/in" "$work/expect/big" "$fused/"
    cp "$work/expect/old" "$fused/replaced"
    for out in new replaced; do
        status=0
        (cd "$fused" && "${program[@]}" in "$out") || status=$?
        keep_log "$fused" "$out"
        if [ "$status" != 0 ]; then
            fail "bindfs: brenvex in $out: status $status"
            show_log "$out"
        fi
        same "$fused/$out" "$work/expect/in.bvx" ||
            fail_unlike "$fused/$out" "$work/expect/in.bvx" "$out" "bindfs: $out is not the whole result"
    done
    # A failure part way: the limit on file size is met after the first chunk.
    cp "$work/expect/old" "$fused/out"
    status=0
    (cd "$fused" && ulimit -f 4096 && "${program[@]}" big out) || status=$?
    keep_log "$fused" limited
    if [ "$status" = 0 ]; then
        fail "bindfs: a run past the size limit ended with status 0"
        show_log limited
    fi
    same "$fused/out" "$work/expect/old" || fail_unlike "$fused/out" "$work/expect/old" limited "bindfs: a failed run changed OUT"
    # Ended by a signal part way, every signal that ends a process and can be
    # caught: before OUT is written into, or after it is whole. (A background
    # job of a script ignores INT and QUIT, and so does the run.)
    end_by() {  # SIGNAL SECONDS
        (cd "$fused" && exec "${program[@]}" big out) &
        sleep "$2"
        kill -"$1" $! 2>/dev/null || true
        wait $! 2>/dev/null || true
        keep_log "$fused" ended
        if ! same "$fused/out" "$work/expect/old" && ! same "$fused/out" "$work/expect/big.bvx"; then
            fail_unlike "$fused/out" "$work/expect/big.bvx" ended "bindfs: ended by SIG$1 after $2s, OUT is neither old nor whole"
        fi
        cp "$work/expect/old" "$fused/out"
    }
    for delay in 0.01 0.05 0.1; do end_by TERM "$delay"; done
    for signal in HUP PIPE ALRM USR1 USR2 XCPU VTALRM PROF RTMIN; do end_by "$signal" 0.05; done
    left=$(find "$fused" -mindepth 1 -maxdepth 1 -name "$temporary*" -printf '%f\n')
    [ -z "$left" ] || fail "bindfs: left behind: $left"
    unmount "$fused"
fi

[ "$failures" = 0 ] || exit 1
echo "crash test: every OUT whole after status 0 and a cut, at once or after another fsync; old or whole after a cut during a run$($windows || echo " or at any step of its commit") (xfs, ext4)"
if $fuse; then echo "and on a file system without unnamed files (bindfs), whole or untouched, nothing left"; fi
