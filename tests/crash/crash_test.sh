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
# With --fuse, also a file system that has no unnamed files (O_TMPFILE), a
# FUSE mount by bindfs, where the result is written under a name of its own
# until it is complete: OUT whole after status 0, untouched after a failure,
# and no temporary left by a failed run or one ended by any catchable signal.
#   tests/crash/crash_test.sh [--fuse] PROGRAM...    the command that runs brenvex
# Needs root, loop devices, mkfs.xfs, mkfs.ext4 and xfs_io (xfsprogs), and for
# --fuse bindfs. Without them it reports itself skipped (status 77), or fails
# where BRENVEX_CRASH_TEST_REQUIRED is set (CI).
set -euo pipefail
arguments=("$@")
fuse=false
if [ "${1:-}" = --fuse ]; then fuse=true; shift; fi
program=("$@")

skip() {
    echo "crash test skipped: $*"
    if [ -n "${BRENVEX_CRASH_TEST_REQUIRED:-}" ]; then exit 1; fi
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root, to mount file system images"
# The images are mounted in a mount namespace of the test's own. A namespace
# that another program makes meanwhile (a test that unshares its own, as the
# black-box tests do) copies every mount there is: a copy of ours would keep
# the file system alive after our umount, and mounting the image again would
# then find that same file system, still shut down by the last cut.
if [ -z "${BRENVEX_CRASH_TEST_OWN_MOUNTS:-}" ]; then
    command -v unshare >/dev/null || skip "needs unshare (Debian: util-linux)"
    BRENVEX_CRASH_TEST_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "${arguments[@]}"
fi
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
mnt="$work/mnt"
mkdir "$mnt"
fused="$work/fused"
# Wine's server ends with its last program, and a program started in that
# instant loses its connection to it ("wine client error: ... Connection reset
# by peer"): runs one after another get one server that stays, started once
# the server of the tests before has ended, and ended with the test.
# (PROGRAM is "env VAR=... wine64 brenvex.exe".)
wine_env=()
if $windows; then
    wine_env=("${program[@]:0:${#program[@]}-2}")
    "${wine_env[@]}" wineserver -w
    "${wine_env[@]}" wineserver -p </dev/null >/dev/null 2>&1
fi
cleanup() {
    if $windows; then "${wine_env[@]}" wineserver -k || true; fi
    mountpoint -q "$mnt" && umount "$mnt"
    mountpoint -q "$fused" && umount "$fused"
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

# What the results must be, made where no cut comes.
mkdir "$work/expect" && cd "$work/expect"
head -c $((8 << 20)) /dev/urandom >in
{ echo "keep me as I am"; head -c $((8 << 20)) /dev/urandom; } >marked
head -c $((64 << 20)) /dev/urandom >big
head -c $(((1 << 20) + 17)) /dev/urandom >small  # under the few MiB whose writeback a run starts early
printf 'old contents\n' >old
"${program[@]}" in in.bvx
"${program[@]}" small small.bvx
"${program[@]}" big big.bvx
cd "$work"

run() {  # runs brenvex in the mounted file system, expecting status 0
    (cd "$mnt" && "${program[@]}" "$@") || fail "$fs: brenvex $* ended with status $?"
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
    umount "$mnt"
    mount -o loop "$image" "$mnt"
    # A file system still shut down would fail every check below for a reason
    # that is not the run's.
    touch "$mnt/.mounted" && rm "$mnt/.mounted" || {
        echo "FAILED: $fs: the image, mounted again, is still shut down"
        exit 1
    }
}

same() { cmp -s "$1" "$2"; }
size_of() { stat -c %s "$1" 2>/dev/null || echo no; }

# A fresh file system holding IN, the marked IN and an old OUT, on disk.
fresh() {
    rm -rf "${mnt:?}"/* "$mnt"/.brenvex-*
    cp "$work/expect/in" "$work/expect/marked" "$work/expect/small" "$mnt/"
    cp "$work/expect/old" "$mnt/old"
    sync -f "$mnt"
}

# After the run "brenvex ARGS" (in WHERE, as WHO) ended with status 0 and a
# cut at once: OUT is EXPECTED.
status_0_then_cut_at_once() {  # OUT EXPECTED WHERE WHO ARGS...
    local out=$1 expected=$2 where=$3 who=$4
    shift 4
    local as=()
    if [ "$who" != root ]; then as=(setpriv --reuid="$who" --regid="$who" --clear-groups); fi
    (cd "$where" && "${as[@]}" "${program[@]}" "$@") || fail "$fs: brenvex $* ended with status $?"
    cut_at_once
    remount
    same "$mnt/$out" "$expected" ||
        fail "$fs: after status 0 and a cut at once, $out (brenvex $*) has $(size_of "$mnt/$out") bytes, not the whole result"
}

for fs in xfs ext4; do
    image="$work/$fs.img"
    truncate -s 1G "$image"
    if [ "$fs" = xfs ]; then mkfs.xfs -q -f "$image"; else mkfs.ext4 -q -F "$image"; fi
    mount -o loop "$image" "$mnt"

    # Every way a run ends with status 0, then one cut.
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
        same "$mnt/$out" "$work/expect/in.bvx" || fail "$fs: after status 0 and a cut, $out has $(stat -c %s "$mnt/$out" 2>/dev/null || echo no) bytes, not the whole result"
    done
    for out in copy copy_replaced; do
        same "$mnt/$out" "$work/expect/marked" || fail "$fs: after status 0 and a cut, the copy $out has $(stat -c %s "$mnt/$out" 2>/dev/null || echo no) bytes, not the whole copy"
    done

    # Each way a run ends with status 0, cut at once.
    fresh && status_0_then_cut_at_once new "$work/expect/in.bvx" "$mnt" root in new
    fresh && status_0_then_cut_at_once old "$work/expect/in.bvx" "$mnt" root in old
    if ! $windows; then
        fresh && status_0_then_cut_at_once copy "$work/expect/marked" "$mnt" root marked copy -c "keep me"
        fresh && status_0_then_cut_at_once old "$work/expect/marked" "$mnt" root marked old -c "keep me"
        fresh && status_0_then_cut_at_once in "$work/expect/in.bvx" "$mnt" root in in
        # Written in place: a user who may write OUT but not its folder.
        fresh && mkdir -m 777 "$mnt/work" && mkdir "$mnt/locked" && cp "$mnt/in" "$mnt/work/in" &&
            cp "$work/expect/old" "$mnt/locked/out" && chmod 666 "$mnt/locked/out" && sync -f "$mnt" &&
            status_0_then_cut_at_once locked/out "$work/expect/in.bvx" "$mnt/work" 65534 in ../locked/out
        # The -c copy is made by the kernel, committed as any result: its
        # extents shared on XFS, copied by copy_file_range on ext4.
        fresh
        (cd "$mnt" && "${traced_env[@]}" strace -qq -o "$work/copy" -e trace=ioctl,copy_file_range \
            "${program[@]}" marked copy -c "keep me") || fail "$fs: the copy under strace: status $?"
        if [ "$fs" = xfs ]; then way='^ioctl(.*FICLONE, [0-9]*) = 0'; else way='^copy_file_range(.*) = [1-9]'; fi
        grep -q "$way" "$work/copy" || fail "$fs: the copy was not made in the kernel: no $way in its trace"
        cut_at_once
        remount
        same "$mnt/copy" "$work/expect/marked" ||
            fail "$fs: after status 0 and a cut at once, the kernel's copy has $(size_of "$mnt/copy") bytes, not the whole copy"
    fi

    # A cut at each step of the commit: held right after each of its
    # flushes, links and renames, cut during the hold, at once and after
    # another program's fsync. OUT is as it was (absent when new) or whole.
    if ! $windows; then
        for out in new old; do
            fresh
            (cd "$mnt" && "${traced_env[@]}" strace -o "$work/steps" \
                -e trace=fsync,fdatasync,linkat,rename,renameat,renameat2 "${program[@]}" small "$out") || fail "$fs: brenvex small $out under strace: status $?"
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
                    same "$mnt/$out" "$work/expect/small.bvx" ||
                        fail "$fs: held after $step: $out has $(size_of "$mnt/$out") bytes, neither old nor whole"
                done
            done
            unset seen
        done
    fi

    # A cut while a run writes: OUT as it was or whole, wherever it came.
    cp "$work/expect/big" "$mnt/big"
    for delay in 0.05 0.2 0.5 1; do
        cp "$work/expect/old" "$mnt/out"
        sync -f "$mnt"
        (cd "$mnt" && exec "${program[@]}" big out) &
        sleep "$delay"
        cut
        wait $! || true
        remount
        if ! same "$mnt/out" "$work/expect/old" && ! same "$mnt/out" "$work/expect/big.bvx"; then
            fail "$fs: a cut ${delay}s into a run left OUT with $(stat -c %s "$mnt/out" 2>/dev/null || echo no) bytes, neither old nor whole"
        fi
        rm -f "$mnt"/.brenvex-*  # a name the cut caught between its making and the rename
    done
    umount "$mnt"
    rm -f "$image"
done

if $fuse; then
    fs=bindfs
    mkdir "$work/plain" "$fused"
    bindfs "$work/plain" "$fused"
    if python3 -c 'import os, sys; os.open(sys.argv[1], os.O_TMPFILE | os.O_WRONLY)' "$fused" 2>/dev/null; then
        fail "bindfs: the mount has unnamed files, so it tests nothing"
    fi
    cp "$work/expect/in" "$work/expect/big" "$fused/"
    cp "$work/expect/old" "$fused/replaced"
    (cd "$fused" && "${program[@]}" in new) || fail "bindfs: a new OUT: status $?"
    (cd "$fused" && "${program[@]}" in replaced) || fail "bindfs: an existing OUT: status $?"
    same "$fused/new" "$work/expect/in.bvx" || fail "bindfs: the new OUT is not the whole result"
    same "$fused/replaced" "$work/expect/in.bvx" || fail "bindfs: the replaced OUT is not the whole result"
    # A failure part way: the limit on file size is met after the first chunk.
    cp "$work/expect/old" "$fused/out"
    if (cd "$fused" && ulimit -f 4096 && "${program[@]}" big out); then fail "bindfs: a run past the size limit ended with status 0"; fi
    same "$fused/out" "$work/expect/old" || fail "bindfs: a failed run changed OUT"
    # Ended by a signal part way: the handler removes the named temporary,
    # for every signal that ends a process and can be caught. (A background
    # job of a script ignores INT and QUIT, and so does the run.)
    end_by() {  # SIGNAL SECONDS
        (cd "$fused" && exec "${program[@]}" big out) &
        sleep "$2"
        kill -"$1" $! 2>/dev/null || true
        wait $! 2>/dev/null || true
        if ! same "$fused/out" "$work/expect/old" && ! same "$fused/out" "$work/expect/big.bvx"; then
            fail "bindfs: ended by SIG$1 after $2s, OUT is neither old nor whole"
        fi
        cp "$work/expect/old" "$fused/out"
    }
    for delay in 0.01 0.05 0.1; do end_by TERM "$delay"; done
    for signal in HUP PIPE ALRM USR1 USR2 XCPU VTALRM PROF RTMIN; do end_by "$signal" 0.05; done
    left=$(cd "$fused" && ls -A | grep '^\.brenvex-' || true)
    [ -z "$left" ] || fail "bindfs: left behind: $left"
    umount "$fused"
fi

[ "$failures" = 0 ] || exit 1
echo "crash test: every OUT whole after status 0 and a cut, at once or after another fsync; old or whole after a cut during a run$($windows || echo " or at any step of its commit") (xfs, ext4)"
if $fuse; then echo "and on a file system without unnamed files (bindfs), whole or untouched, nothing left"; fi
