#!/usr/bin/env python3
"""What a replaced OUT keeps, and what a run leaves beside it, on real ext4
and XFS file systems in loop images, on Linux, as root.

acl_not_inherited (XFS):
    A folder with a default ACL, an OUT without an ACL: OUT is replaced and
    has no ACL after, as getfacl and getfattr show (XFS lists an inherited
    ACL under a second name too, and removing one removes both).
inode_flags:
    An OUT with no atime updates and no dump (chattr +A +d) is replaced and
    keeps them; an immutable or append-only OUT (+i, +a) is refused and left
    as it was.
inode_flags_refused_on_the_result:
    Where the result cannot be given them (its FS_IOC_SETFLAGS made to fail,
    by strace), OUT is written in place and keeps them.
append_only_folder:
    An append-only folder (chattr +a), which lets no name be removed: an
    existing OUT there is written in place, a new one made, and nothing else
    is left in it: as it is, where /proc is hidden (a mount namespace of the
    test's own), and reached through bindfs, which shows no flags.
full_disk:
    An OUT of two names, with room for the result once but not twice: on ext4
    the run fails with every name of OUT as it was, its time and the room it
    takes too (the reservation that failed gives back what it took); XFS
    shares the staged result's extents with OUT, which then needs no room of
    its own, and the run succeeds. Nothing is left beside OUT.
sparse_copy:
    A sparse IN copied by -c (the marker found), from OUT's file system and
    from a tmpfs: a new copy keeps IN's holes, as cp keeps them, ending in a
    hole too; an OUT of two names with old bytes under IN's holes is written
    into exactly.
copy_past_a_full_disk:
    -c where the pass cannot write all of its result: IN longer than the
    room left. Where the marker is at IN's end, the copy is made and the run
    succeeds: on XFS it shares IN's extents (random bytes), on ext4 it keeps
    IN's holes (a sparse IN); where it is absent, the pass's write failure is
    the run's, and nothing is left.
shared_copy_not_written_back (XFS):
    Where the -c copy shares IN's extents and costs only its flush: with the
    marker in the first quarter of IN, while the search reads which the pass
    holds its result back, none of the scrambled result the search throws
    away was sent to the disk (no sync_file_range, as strace shows), and the
    copy is IN.

private_copy_folders (ext4):
    As a user who may write OUT but not its folder, the whole result is made
    first where TMPDIR says, or in /tmp where TMPDIR is missing, closed or
    short of room (a relative TMPDIR from the current folder), as strace
    shows; a folder that runs out of room part way is named in the log.
no_room_through_fuse:
    Through bindfs, which reserves no room: an OUT of two names over a folder
    short of room for the result fails with every name as it was.

    tests/filesystems/filesystems_test.py PROGRAM [--sanitized]

--sanitized: the program is built with sanitizers, which need /proc, and
whose leak check cannot run under strace: append_only_folder without /proc is left out, and
the leak check is off for the runs under strace.

Needs root, loop devices, mkfs.ext4, mkfs.xfs, chattr, lsattr, setfacl,
getfacl, getfattr, strace, unshare and bindfs. Without them it says so and is skipped
(tests/files.py).
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from files import exit_status, fail, left_out, read, scrambled, skip, skip_test, write  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SANITIZED = "--sanitized" in sys.argv[2:]
# LeakSanitizer cannot run under ptrace.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
MIB = 1 << 20
TOOLS = ("mkfs.ext4", "mkfs.xfs", "chattr", "lsattr", "setfacl", "getfacl", "getfattr", "strace", "unshare", "bindfs")
# mkfs.xfs makes nothing smaller than 300 MiB; the images are sparse. ext4's
# takes the room reserved for sparse_copy's 64 MiB written into OUT, XFS's
# copy_past_a_full_disk's IN and the room left beside it.
IMAGE_SIZES = {"ext4": 128 * MIB, "xfs": 384 * MIB}

DATA = random.Random(20240701).randbytes(256 * 1024 + 17)
OLD = b"old contents\n"


def shell(command, cwd):
    return subprocess.run(command, cwd=cwd, shell=True, check=True, capture_output=True, text=True).stdout


def run(cwd, *args, prefix=()):
    """The program's status, and its log."""
    status = subprocess.run([*prefix, PROGRAM, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                            env=TRACED_ENV if prefix[:1] == ("strace",) else None).returncode
    return status, read(os.path.join(cwd, "brenvex.log"))


# The program where /proc is hidden: a mount namespace of its own, /proc
# covered by an empty tmpfs.
WITHOUT_PROC = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$0" "$@"')


def refusing_setflags(cwd, *args):
    """strace's options that make the run's first FS_IOC_SETFLAGS fail, as
    a file system that cannot set a flag does."""
    trace = os.path.join(cwd, "..", "setflags.trace")
    subprocess.run(["strace", "-o", trace, "-e", "trace=ioctl", PROGRAM, *args], cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, capture_output=True, env=TRACED_ENV)
    with open(trace) as f:
        calls = [line for line in f if line.startswith("ioctl(")]
    os.unlink(trace)
    nth = next(i for i, line in enumerate(calls, 1) if "FS_IOC_SETFLAGS" in line)
    return ("strace", "-o", "/dev/null", "-e", f"inject=ioctl:error=EPERM:when={nth}")


def flags(path):
    return shell(f"lsattr -d '{path}'", None).split()[0]


def carried(path):
    """What OUT carries besides its bytes: owner, group and mode, its ACL,
    its extended attributes and its inode flags."""
    st = os.stat(path)
    name = os.path.basename(path)
    folder = os.path.dirname(path)
    return {"owner": (st.st_uid, st.st_gid, oct(st.st_mode)), "getfacl": shell(f"getfacl -c '{name}'", folder),
            "getfattr": shell(f"getfattr -d -m - '{name}'", folder), "lsattr": flags(path)}


def expect_replaced(case, folder, before, result, status, log):
    """OUT (folder/out) is the result, a new file carrying what OUT did."""
    out = os.path.join(folder, "out")
    if status != 0 or log != b"":
        fail(f"{case}: status {status}, log {log!r}")
        return
    if read(out) != result:
        fail(f"{case}: OUT does not hold the result, log {log!r}")
    after = carried(out)
    for what in before["carried"]:
        if after[what] != before["carried"][what]:
            fail(f"{case}: {what} shows {after[what]!r}, before {before['carried'][what]!r}")
    if os.stat(out).st_ino == before["inode"]:
        fail(f"{case}: written in place, not replaced")


def old_out(folder, setup):
    """An old OUT in folder, given what setup (shell commands run there) gives
    it: what it carries and its inode."""
    os.makedirs(folder, exist_ok=True)
    write(os.path.join(folder, "out"), OLD)
    shell(setup, folder)
    out = os.path.join(folder, "out")
    return {"carried": carried(out), "inode": os.stat(out).st_ino}


def acl_not_inherited(fs, mnt, result):
    case = f"{fs}: an OUT without an ACL in a folder with a default ACL"
    folder = os.path.join(mnt, "a")
    os.mkdir(folder)
    shell("setfacl -d -m u:nobody:rw .", folder)
    write(os.path.join(mnt, "in"), DATA)
    before = old_out(folder, "setfacl -b out")
    status, log = run(mnt, "in", "a/out")
    expect_replaced(case, folder, before, result, status, log)


# chattr's flags on OUT: whether OUT is replaced keeping them, or refused.
FLAG_CASES = {"+A +d": True, "+i": False, "+a": False}


def inode_flags(fs, mnt, result):
    write(os.path.join(mnt, "in"), DATA)
    for flag, kept in FLAG_CASES.items():
        case = f"{fs}: an OUT with chattr {flag}"
        folder = os.path.join(mnt, "b" + flag.replace(" ", "").replace("+", "_"))
        before = old_out(folder, f"chattr {flag} out")
        try:
            status, log = run(mnt, "in", os.path.relpath(folder, mnt) + "/out")
            if kept:
                expect_replaced(case, folder, before, result, status, log)
                continue
            out = os.path.join(folder, "out")
            refused = f"crypt: error: opening: {os.path.relpath(out, mnt)}  : Unknown error 1\n".encode()
            if status != 1 or log != refused:
                fail(f"{case}: status {status}, log {log!r}, not 1 and {refused!r}")
            if read(out) != OLD or os.stat(out).st_ino != before["inode"] or flags(out) != before["carried"]["lsattr"]:
                fail(f"{case}: OUT changed, log {log!r}")
            if sorted(os.listdir(folder)) != ["out"]:
                fail(f"{case}: left {sorted(os.listdir(folder))} in OUT's folder, log {log!r}")
        finally:
            shell("chattr -i -a out", folder)


def inode_flags_refused_on_the_result(fs, mnt, result):
    case = f"{fs}: an OUT with chattr +A +d, the flags refused on the result"
    folder = os.path.join(mnt, "b_refused")
    write(os.path.join(mnt, "in"), DATA)
    old_out(folder, "chattr +A +d out")
    prefix = refusing_setflags(mnt, "in", "b_refused/out")
    shutil.rmtree(folder)
    before = old_out(folder, "chattr +A +d out")
    status, log = run(mnt, "in", "b_refused/out", prefix=prefix)
    out = os.path.join(folder, "out")
    if status != 0 or log != b"" or read(out) != result:
        fail(f"{case}: status {status}, log {log!r}, OUT {'whole' if read(out) == result else 'not whole'}")
    if os.stat(out).st_ino != before["inode"] or flags(out) != before["carried"]["lsattr"]:
        fail(f"{case}: replaced, flags {flags(out)}, not written in place keeping {before['carried']['lsattr']}")


def append_only_folder(fs, mnt, result):
    write(os.path.join(mnt, "in"), DATA)
    folder = os.path.join(mnt, "c")
    fused = os.path.join(mnt, "..", f"{fs}-fused")
    os.makedirs(fused, exist_ok=True)
    ways = {"": ("c", ()), ", /proc hidden": ("c", WITHOUT_PROC), ", through bindfs": (os.path.relpath(fused, mnt), ())}
    if SANITIZED:
        del ways[", /proc hidden"]
        left_out(f"{fs}: OUT in an append-only folder, /proc hidden", "the sanitizers need /proc")
    for way, (place, prefix) in ways.items():
        for out in ("out", "new"):
            case = f"{fs}: {'an' if out == 'out' else 'a new'} OUT in an append-only folder{way}"
            before = old_out(folder, "chattr +a .")
            if way.endswith("bindfs"):
                shell(f"bindfs '{folder}' '{fused}'", None)
            try:
                status, log = run(mnt, "in", f"{place}/{out}", prefix=prefix)
                if status != 0 or log != b"":
                    fail(f"{case}: status {status}, log {log!r}")
                if read(os.path.join(folder, out)) != result:
                    fail(f"{case}: OUT does not hold the result, log {log!r}")
                if out == "out" and os.stat(os.path.join(folder, out)).st_ino != before["inode"]:
                    fail(f"{case}: replaced, not written in place")
                if sorted(os.listdir(folder)) != sorted({"out", out}):
                    fail(f"{case}: the folder holds {sorted(os.listdir(folder))}, log {log!r}")
            finally:
                if way.endswith("bindfs"):
                    subprocess.run(["umount", fused], check=False)
                shell("chattr -a . && rm -f -- *", folder)


def full_disk(fs, mnt, result):
    case = f"{fs}: an OUT of two names, room for the result once"
    folder = os.path.join(mnt, "d")
    os.mkdir(folder)
    big = random.Random(20261214).randbytes(8 * MIB)
    outside = os.path.join(mnt, "..", "big")  # on another file system
    write(outside, big)
    write(os.path.join(folder, "out"), OLD)
    os.link(os.path.join(folder, "out"), os.path.join(folder, "other"))
    free = os.statvfs(mnt).f_bavail * os.statvfs(mnt).f_frsize
    shell(f"fallocate -l {free - 12 * MIB} filler", mnt)
    shares_extents = fs == "xfs"
    was = os.stat(os.path.join(folder, "out"))
    try:
        status, log = run(folder, outside, "out")
        expected = (0, b"", scrambled(PROGRAM, big)) if shares_extents else (
            1, b"crypt: error: writing: out : No space left on device\n", OLD)
        if (status, log) != expected[:2]:
            fail(f"{case}: status {status}, log {log!r}")
        if read(os.path.join(folder, "out")) != expected[2] or read(os.path.join(folder, "other")) != expected[2]:
            fail(f"{case}: OUT is not {'whole' if shares_extents else 'as it was'}: "
                 f"{len(read(os.path.join(folder, 'out')))} bytes")
        now = os.stat(os.path.join(folder, "out"))
        # A block more may stay: the index of the extents the reservation made.
        grown = (now.st_blocks - was.st_blocks) * 512
        if not shares_extents and (grown > os.statvfs(mnt).f_bsize or now.st_mtime_ns != was.st_mtime_ns):
            fail(f"{case}: OUT takes {now.st_blocks * 512} bytes of disk (was {was.st_blocks * 512}), "
                 f"modified {now.st_mtime_ns} (was {was.st_mtime_ns})")
        if sorted(os.listdir(folder)) != ["brenvex.log", "other", "out"]:
            fail(f"{case}: the folder holds {sorted(os.listdir(folder))}, log {log!r}")
    finally:
        os.unlink(os.path.join(mnt, "filler"))
        os.unlink(outside)


# Where IN is (on OUT's file system, or on a tmpfs: a copy across two) and
# what OUT is: a new file, or one of two names, written into, with old bytes
# where IN has holes.
SPARSE_COPIES = [("same", "new"), ("tmpfs", "new"), ("tmpfs", "two names")]


def sparse_copy(fs, mnt, result):
    tmpfs = os.path.join(mnt, "..", f"{fs}-tmpfs")
    os.makedirs(tmpfs, exist_ok=True)
    shell(f"mount -t tmpfs -o size=64m none '{tmpfs}'", None)
    block = random.Random(20261217).randbytes(MIB)
    try:
        for where, what in SPARSE_COPIES:
            case = f"{fs}: -c, a sparse IN of 64 MiB {'on a tmpfs' if where == 'tmpfs' else 'beside OUT'}, {what} OUT"
            in_path = os.path.join(tmpfs if where == "tmpfs" else mnt, "sparse")
            out, other = os.path.join(mnt, "copy"), os.path.join(mnt, "other")
            # Data at its start and in its middle, a hole at its end.
            with open(in_path, "wb") as f:
                f.write(block)
                f.seek(30 * MIB)
                f.write(block + MARKER)
                f.truncate(64 * MIB)
            if what == "two names":
                with open(out, "wb") as f:
                    for at in (4 * MIB, 40 * MIB):
                        f.seek(at)
                        f.write(block)
                os.link(out, other)
            status, log = run(mnt, in_path, "copy", "-c", "marker")
            names = (out, other) if what == "two names" else (out,)
            same = all(os.path.exists(name) and same_bytes(in_path, name) for name in names)
            if status != 0 or log != b"" or not same:
                fail(f"{case}: status {status}, log {log!r}, the copy {'right' if same else 'wrong'}")
            # Written into, OUT has its room reserved for the whole result.
            # XFS may keep some room it gave ahead of the writes.
            elif what == "new" and os.stat(out).st_blocks * 512 > 8 * MIB:
                fail(f"{case}: the copy takes {os.stat(out).st_blocks * 512 // 1024} KiB of disk")
            for path in (in_path, *names):
                if os.path.exists(path):
                    os.unlink(path)
    finally:
        subprocess.run(["umount", tmpfs], check=False)


def shared_copy_not_written_back(fs, mnt, result):
    case = f"{fs}: -c, the marker 22 MiB into 96 MiB on a file system that shares extents"
    data = random.Random(20261215).randbytes(22 * MIB) + b"the marker" + random.Random(1).randbytes(74 * MIB)
    write(os.path.join(mnt, "in"), data)
    trace = os.path.join(mnt, "..", "writeback.trace")
    status, log = run(mnt, "in", "copy", "-c", "marker",
                      prefix=("strace", "-f", "-o", trace, "-e", "trace=sync_file_range"))
    with open(trace) as f:
        started = [line for line in f if "sync_file_range(" in line]
    if status != 0 or log != b"" or read(os.path.join(mnt, "copy")) != data:
        fail(f"{case}: status {status}, log {log!r}")
    if started:
        fail(f"{case}: the result thrown away was sent to the disk: {started[0].strip()} and "
             f"{len(started) - 1} more")
    for name in ("in", "copy", os.path.join("..", "writeback.trace")):
        os.unlink(os.path.join(mnt, name))


# IN longer than the room left on its disk: (file system, IN's length, how
# much of it is random bytes, from its start, the rest a hole, whether the
# marker ends it, the room left). The search reads far more than the pass
# writes before the disk is full, so the pass fails first.
PAST_A_FULL_DISK = [
    ("xfs", 208 * MIB, 208 * MIB, True, 30 * MIB),
    ("ext4", 512 * MIB, MIB, True, 16 * MIB),
    ("ext4", 512 * MIB, MIB, False, 16 * MIB),
]
MARKER = b"the marker"


def same_bytes(a, b):
    """Whether two files hold the same bytes, read a few MiB at a time."""
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            chunk = x.read(16 * MIB)
            if chunk != y.read(16 * MIB):
                return False
            if not chunk:
                return True


def copy_past_a_full_disk(fs, mnt, result):
    for _, length, data, marked, room in (row for row in PAST_A_FULL_DISK if row[0] == fs):
        case = (f"{fs}: -c, IN of {length // MIB} MiB, {data // MIB} MiB of it data, the marker "
                f"{'at its end' if marked else 'absent'}, {room // MIB} MiB free")
        in_path, copy, filler = (os.path.join(mnt, name) for name in ("in", "copy", "filler"))
        block = random.Random(20261216).randbytes(16 * MIB)
        with open(in_path, "wb") as f:
            for at in range(0, data, len(block)):
                f.write(block[:data - at])
            f.truncate(length)
            if marked:
                f.seek(length - len(MARKER))
                f.write(MARKER)
            # On disk and out of the cache: the search reads it from the disk,
            # and the pass, meeting the full disk, has only its own result to flush.
            f.flush()
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        free = os.statvfs(mnt).f_bavail * os.statvfs(mnt).f_frsize
        shell(f"fallocate -l {free - room} filler", mnt)
        before = set(os.listdir(mnt)) | {"brenvex.log"}
        try:
            status, log = run(mnt, "in", "copy", "-c", "marker")
            if marked:
                same = os.path.exists(copy) and same_bytes(in_path, copy)
                if status != 0 or log != b"" or not same:
                    fail(f"{case}: status {status}, log {log!r}, the copy {'right' if same else 'wrong or missing'}")
                elif os.stat(copy).st_blocks * 512 > data + MIB:
                    fail(f"{case}: the copy takes {os.stat(copy).st_blocks * 512} bytes of disk")
            elif (status, log) != (1, b"crypt: error: writing: copy : No space left on device\n"):
                fail(f"{case}: status {status}, log {log!r}")
            left = set(os.listdir(mnt)) - before - ({"copy"} if marked else set())
            if left:
                fail(f"{case}: left {sorted(left)} beside OUT, log {log!r}")
        finally:
            for path in (in_path, copy, filler):
                if os.path.exists(path):
                    os.unlink(path)


def staged_where(trace):
    """The folder where the run made its private file (the first unnamed
    file it opened for reading and writing), from strace -y; None if none."""
    with open(trace) as f:
        for line in f:
            made = re.search(r'O_RDWR\|O_CLOEXEC\|O_TMPFILE, 0600\) = [0-9]+<(.*)/#[0-9]+', line)
            if made:
                return made.group(1)
    return None


def private_copy_folders(fs, mnt, result):
    """As a user who may write OUT but not its folder: the whole result is
    made in $TMPDIR, or in /tmp where $TMPDIR is missing, closed to the user
    or short of room for IN, and a relative $TMPDIR is taken from the
    current folder; never written into OUT as the run goes. Where the folder
    reports room but runs out (a piped IN, whose length is not known), the
    failure names that folder and OUT is as it was."""
    what = f"{fs}: OUT in a folder the user may not write"
    work = os.path.join(mnt, "g")
    if subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", mnt]).returncode:
        return skip(what, f"another user cannot reach {mnt}")
    locked = os.path.join(work, "locked")
    small = os.path.join(work, "small")
    for folder, mode in ((work, 0o777), (locked, 0o755), (small, 0o777), (os.path.join(work, "closed"), 0o700),
                         (os.path.join(work, "rel"), 0o777)):
        os.mkdir(folder)
        os.chmod(folder, mode)
    shell(f"mount -t tmpfs -o size=1m,mode=1777 none '{small}'", None)
    data = random.Random(20261216).randbytes(2 * MIB)  # more than the small folder holds
    write(os.path.join(work, "in"), data)
    result = scrambled(PROGRAM, data)
    tmp = os.path.realpath("/tmp")
    # TMPDIR, where the result is made, the status and the log.
    rows = [("missing", os.path.join(work, "missing"), tmp, 0, b""),
            ("closed to the user", os.path.join(work, "closed"), tmp, 0, b""),
            ("relative", "rel", os.path.join(work, "rel"), 0, b""),
            ("short of room", small, tmp, 0, b""),
            ("short of room, IN piped", small, small, 1,
             f"crypt: error: writing the whole result for ../g/locked/out in {small} : No space left on device\n"
             .encode())]
    trace = os.path.join(mnt, "..", "staged.trace")
    try:
        for how, tmpdir, where, status, log in rows:
            case = f"{what}, TMPDIR {how}"
            write(os.path.join(locked, "out"), OLD)
            os.chmod(os.path.join(locked, "out"), 0o666)
            piped = how.endswith("piped")
            # A pipe of the user's own, which the run may open again as /dev/stdin.
            run = ["sh", "-c", 'cat in | exec "$0" /dev/stdin ../g/locked/out', PROGRAM] if piped else [
                PROGRAM, "in", "../g/locked/out"]
            got = subprocess.run(["strace", "-f", "-y", "-o", trace, "-e", "trace=openat", "-u", "nobody", "env",
                                  f"TMPDIR={tmpdir}", *run], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                                 env=TRACED_ENV).returncode
            made = staged_where(trace)
            out = read(os.path.join(locked, "out"))
            if (got, read(os.path.join(work, "brenvex.log"))) != (status, log):
                fail(f"{case}: status {got}, log {read(os.path.join(work, 'brenvex.log'))!r}")
            if made != where:
                fail(f"{case}: the whole result made in {made or 'no private file'}, not in {where}")
            if out != (result if status == 0 else OLD):
                fail(f"{case}: OUT is {'as it was' if out == OLD else 'neither as it was nor whole'}")
    finally:
        subprocess.run(["umount", small], check=False)
        os.unlink(trace)
        shutil.rmtree(work)


def no_room_through_fuse(fs, mnt, result):
    """An OUT of two names reached through bindfs, which reserves no room,
    over a folder with less free room than the result: the run fails before
    OUT's first byte changes, every name as it was, nothing left."""
    case = f"{fs}: an OUT of two names through bindfs, short of room"
    small, fused = os.path.join(mnt, "..", f"{fs}-small"), os.path.join(mnt, "..", f"{fs}-small-fused")
    os.makedirs(small, exist_ok=True)
    os.makedirs(fused, exist_ok=True)
    shell(f"mount -t tmpfs -o size=4m none '{small}' && bindfs '{small}' '{fused}'", None)
    try:
        write(os.path.join(mnt, "in"), random.Random(3).randbytes(8 * MIB))
        write(os.path.join(fused, "out"), OLD)
        os.link(os.path.join(fused, "out"), os.path.join(fused, "out2"))
        status, log = run(fused, os.path.join(mnt, "in"), "out")
        if (status, log) != (1, b"crypt: error: writing: out : No space left on device\n"):
            fail(f"{case}: status {status}, log {log!r}")
        if read(os.path.join(fused, "out")) != OLD or read(os.path.join(fused, "out2")) != OLD:
            fail(f"{case}: OUT changed: {len(read(os.path.join(fused, 'out')))} bytes")
        if sorted(os.listdir(fused)) != ["brenvex.log", "out", "out2"]:
            fail(f"{case}: the folder holds {sorted(os.listdir(fused))}")
    finally:
        subprocess.run(["umount", fused], check=False)
        subprocess.run(["umount", small], check=False)
        os.unlink(os.path.join(mnt, "in"))


# Each part, and the file systems it is made on.
PARTS = {acl_not_inherited: ("xfs",), inode_flags: ("ext4", "xfs"), inode_flags_refused_on_the_result: ("ext4", "xfs"),
         append_only_folder: ("ext4", "xfs"), full_disk: ("ext4", "xfs"), sparse_copy: ("ext4", "xfs"),
         shared_copy_not_written_back: ("xfs",), copy_past_a_full_disk: ("ext4", "xfs"),
         private_copy_folders: ("ext4",), no_room_through_fuse: ("ext4",)}


def main():
    test = "filesystems test"
    if not sys.platform.startswith("linux"):
        skip_test(test, "Linux only")
    if os.geteuid() != 0:
        skip_test(test, "needs root, to mount file system images")
    if not os.path.exists("/dev/loop-control"):
        skip_test(test, "needs loop devices (/dev/loop-control)")
    for tool in TOOLS:
        if shutil.which(tool) is None:
            skip_test(test, f"needs {tool} (Debian: e2fsprogs, xfsprogs, acl, attr)")
    work = tempfile.mkdtemp(prefix="brenvex_filesystems_")
    os.chmod(work, 0o711)  # so that a run as another user reaches the images
    try:
        result = scrambled(PROGRAM, DATA)
        for fs, size in IMAGE_SIZES.items():
            image, mnt = os.path.join(work, f"{fs}.img"), os.path.join(work, fs)
            with open(image, "wb") as f:
                f.truncate(size)
            os.mkdir(mnt)
            # ext4 without blocks kept for root: the room a part leaves is the
            # room the run, as root, has.
            subprocess.run([f"mkfs.{fs}", "-q", *(("-F", "-m", "0") if fs == "ext4" else ("-f",)), image], check=True,
                           capture_output=True)
            mounted = subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True, text=True)
            if mounted.returncode != 0:
                skip(f"{fs}: every part", f"cannot mount an image: {mounted.stderr.strip()}")
                continue
            try:
                for part, file_systems in PARTS.items():
                    if fs in file_systems:
                        part(fs, mnt, result)
            finally:
                subprocess.run(["umount", mnt], check=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return exit_status(test)


if __name__ == "__main__":
    sys.exit(main())
