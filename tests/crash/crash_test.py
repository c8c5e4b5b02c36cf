#!/usr/bin/env python3
"""The machine goes down right after a run, or during one.

On real XFS and ext4 file systems in loop images, each cut the way the file
systems' own crash tests cut them: the file system's shutdown without a log
flush, either just after an unrelated program's fsync has committed the
journal (as any program, or the journal's timer, does within seconds), or at
once, where only the run's own flushes can have put anything on disk. Each
part starts on a fresh file system.

after_status_0_and_a_cut:
    Every way a run ends with status 0 (a new OUT, a replaced one, the -c
    copy new and replacing, IN as OUT, IN removed after), then one cut: every
    OUT whole.
status_0_then_cut_at_once:
    Each way a run ends with status 0, cut at once: OUT whole, and no name
    the run removed comes back. Natively also the -c copy, IN as OUT, an OUT
    of two names, and an OUT whose folder the user may not write (its result
    made whole in TMPDIR first, or, where TMPDIR is closed to the user too,
    written as the run goes).
kernels_copy (Linux):
    The -c copy is made by the kernel (its extents shared on XFS,
    copy_file_range on ext4, as strace shows) and is whole after a cut at once.
held_after_each_step (Linux):
    The run held (by strace) right after each flush, link and rename of its
    commit, then cut, at once or after another program's fsync: OUT is as it
    was (absent when new) or whole.
written_into (Linux):
    OUT written into rather than replaced (of two names, IN as OUT, the -c
    copy into one, an OUT whose folder the user may not write, a result of
    several calls), over an OUT longer or shorter than the result: held right
    after the first call that changes OUT, then ended by SIGINT or SIGTERM
    (which wait until OUT is whole), SIGKILL or a cut, at once or after the
    system wrote OUT's own new pages back and committed its journal. Every
    name of OUT is then old or whole, or the whole result is left where the
    log's "The whole result is in PATH; write it into OUT to finish." says (a
    cut finds that line on disk), and after SIGKILL a later run into that OUT
    says where it is; after SIGINT or SIGTERM OUT is whole, the log empty and
    nothing left.
cut_during_a_run:
    A cut once a run has written a quarter, half, three quarters and all of
    its result (seen through /proc): OUT as it was or whole.

fuse_signals (Linux, --fuse):
    A folder reached through FUSE (bindfs), which has no unnamed files and
    whose OUT is written in place from a result made whole apart: a run past
    the file-size limit fails with OUT as it was, and a run held while it
    makes its result (IN a FIFO the test feeds) dies by each ending signal
    sent, OUT as it was, nothing left beside it or in TMPDIR. (What a run
    that succeeds there leaves, and one short of room, tests/filesystems
    holds, through bindfs too.)

    tests/crash/crash_test.py [--fuse] PROGRAM...    the command that runs brenvex

BRENVEX_CRASH_FS (default "xfs ext4") names the file systems to cut, and
BRENVEX_CRASH_ONLY, a regular expression, the checks to make, by what each
prints when it fails (e.g. 'ext4: after status 0 and a cut at once, copy'),
to run one again and again. A failed check prints the run's log and where
OUT first differs from what it should hold. The Windows build (a PROGRAM
ending in .exe, run under Wine) makes the parts that need no strace.

Needs root, loop devices, mkfs.xfs, mkfs.ext4 and xfs_io (xfsprogs); natively
strace and setpriv, under Wine wineserver, and with --fuse bindfs. Without
them it says so and is skipped (tests/files.py).
"""
import errno
import fcntl
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import namedtuple

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from files import TEMPORARY_PREFIX, fail, read, run_parts, skip_test, write  # noqa: E402

TEST = "crash test"
FUSE = sys.argv[1:2] == ["--fuse"]
PROGRAM = sys.argv[2:] if FUSE else sys.argv[1:]
PROGRAM[-1:] = [os.path.abspath(word) for word in PROGRAM[-1:]]  # the runs start in folders of their own
WINDOWS = bool(PROGRAM) and PROGRAM[-1].endswith(".exe")
FILE_SYSTEMS = os.environ.get("BRENVEX_CRASH_FS", "xfs ext4").split()
ONLY = re.compile(os.environ.get("BRENVEX_CRASH_ONLY", "."))
# Every wait for a state a run shows ends within this, however loaded the
# machine.
BOUND = 60
MIB = 1 << 20
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
# LeakSanitizer cannot run under ptrace: off for the sanitized build's traced runs.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
QUIET = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}

# The files the runs read, and what the results must be (made where no cut
# comes, by the program itself).
FILES = {
    "in": random.Random(1).randbytes(8 * MIB),
    "marked": b"keep me as I am\n" + random.Random(2).randbytes(8 * MIB),
    "big": random.Random(3).randbytes(65 * MIB + 17),  # past a whole number of the steps a run starts its writeback in
    "small": random.Random(4).randbytes(MIB + 17),  # under the few MiB whose writeback a run starts early
    "long": random.Random(5).randbytes(9 * MIB),  # longer than any result here
    "old": b"old contents\n",
}
MARKER = ["-c", "keep me"]


def wanted(check):
    return ONLY.search(check) is not None


class Broken(Exception):
    """The test cannot go on: a file system that cannot be mounted again."""


class Stuck(Exception):
    """A run that did not reach the state waited for."""


def wait_for(state, child):
    """state()'s first true value, polled until the run shows it."""
    deadline = time.monotonic() + BOUND
    while True:
        value = state()
        if value:
            return value
        if child.poll() is not None:
            raise Stuck(f"the run ended with status {child.returncode} first")
        if time.monotonic() > deadline:
            raise Stuck(f"not within {BOUND} s")
        time.sleep(0.001)


def show_log(log):
    if log is None:
        print("  no brenvex.log from that run")
    elif log:
        print("  brenvex.log of that run:")
        for line in log.decode(errors="replace").splitlines():
            print(f"    {line}")
    else:
        print("  brenvex.log of that run: empty")


def fail_unlike(found, expected, log, message):
    """A failed check that says where OUT first differs from what it should
    hold (zeros, other bytes, or the end), and the run's log."""
    fail(message)
    if found is None:
        print("  no such file")
        return show_log(log)
    common = min(len(found), len(expected))
    xor = (int.from_bytes(found[:common], "big") ^ int.from_bytes(expected[:common], "big")).to_bytes(common, "big")
    differing = [m.start() for m in re.finditer(rb"[^\x00]", xor)][:4] if xor.strip(b"\0") else []
    if differing:
        count = common - xor.count(0)
        for at in differing:
            print(f"  byte {at + 1}: {expected[at]:03o} expected, {found[at]:03o} found")
        print(f"  {count} of the bytes both hold differ, the last at byte {len(xor.rstrip(bytes(1)))}")
    if len(found) != len(expected):
        print(f"  {len(found)} bytes, where the whole result has {len(expected)}")
    show_log(log)


def size_of(data):
    return "no" if data is None else len(data)


def syncfs(path):
    subprocess.run(["sync", "-f", path], check=True)


def unmount(folder):
    """A mount that something on the machine happens to be in for a moment is
    busy: tried again for a few seconds, then left, saying who holds it."""
    for tries in range(100):
        done = subprocess.run(["umount", folder], capture_output=True, text=True)
        if done.returncode == 0:
            if tries:
                print(f"note: {folder} was busy, unmounted after {tries} tries")
            return True
        if "busy" not in done.stderr:
            break
        time.sleep(0.1)
    print(done.stderr, end="")
    holders = subprocess.run(["fuser", "-vm", folder], capture_output=True, text=True)
    print("".join(line for line in (holders.stdout + holders.stderr).splitlines(True)
                  if not line.startswith("Cannot stat")), end="")
    return False


class Disk:
    """A fresh file system of its kind in a loop image, mounted while the
    part runs."""

    def __init__(self, work, fs):
        self.fs = fs
        self.image = os.path.join(work, f"{fs}.img")
        self.mnt = os.path.join(os.path.realpath(work), fs)  # as /proc and strace -y show it

    def __enter__(self):
        os.mkdir(self.mnt)
        with open(self.image, "wb") as f:
            f.truncate(1 << 30)
        subprocess.run([f"mkfs.{self.fs}", "-q", "-F" if self.fs == "ext4" else "-f", self.image], check=True)
        subprocess.run(["mount", "-o", "loop", self.image, self.mnt], check=True)
        return self

    def __exit__(self, *exception):
        if os.path.ismount(self.mnt) and not unmount(self.mnt):
            fail(f"{self.fs}: the image could not be unmounted")
            subprocess.run(["umount", "-l", self.mnt], check=False)
        os.unlink(self.image)
        try:
            os.rmdir(self.mnt)
        except OSError as e:
            print(f"{self.mnt} left: {e}")

    def path(self, *names):
        return os.path.join(self.mnt, *names)

    def cut(self):
        """Another file's fsync commits the journal, then the file system
        stops without flushing its log, as at a power cut."""
        write(self.path("unrelated"), random.randbytes(4096))
        subprocess.run(["xfs_io", "-c", "fsync", self.path("unrelated")], check=True)
        self.cut_at_once()

    def cut_at_once(self):
        subprocess.run(["xfs_io", "-x", "-c", "shutdown", self.mnt], check=True)

    def remount(self):
        if not unmount(self.mnt):
            raise Broken(f"{self.fs}: the cut file system could not be unmounted")
        subprocess.run(["mount", "-o", "loop", self.image, self.mnt], check=True)
        # A file system still shut down would fail every check after for a
        # reason that is not the run's.
        try:
            write(self.path(".mounted"), b"")
            os.unlink(self.path(".mounted"))
        except OSError:
            raise Broken(f"{self.fs}: mounted again, the file system is still the one that was cut: held by another "
                         "mount namespace?") from None

    def fresh(self):
        """The file system holding IN, the marked IN, the small IN and an old
        OUT, on disk, and nothing else."""
        for name in os.listdir(self.mnt):
            if name != "lost+found":
                path = self.path(name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
        for name in ("in", "marked", "small", "old"):
            write(self.path(name), FILES[name])
        syncfs(self.mnt)

    def left(self, depth=None):
        """The names under the mount that a temporary of the program's has."""
        found = []
        for folder, dirs, names in os.walk(self.mnt):
            found += [os.path.join(folder, name) for name in dirs + names if name.startswith(TEMPORARY_PREFIX)]
            if depth is not None and folder.count(os.sep) - self.mnt.count(os.sep) >= depth - 1:
                dirs.clear()
        return sorted(found)


def run(cwd, args, prefix=(), tmpdir=None, env=None):
    """The program run in cwd: its status and its log."""
    env = dict(env or os.environ)
    if tmpdir:
        env["TMPDIR"] = tmpdir
    status = subprocess.run([*prefix, *PROGRAM, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL).returncode
    return status, read(os.path.join(cwd, "brenvex.log"))


def expected_results(work):
    os.chmod(work, 0o711)  # so that a run as another user reaches a TMPDIR on the images
    folder = os.path.join(work, "expect")
    os.mkdir(folder)
    for name in ("in", "small", "big"):
        write(os.path.join(folder, name), FILES[name])
        status, log = run(folder, [name, name + ".bvx"])
        if status != 0:
            raise Broken(f"brenvex {name} {name}.bvx, where nothing is cut: status {status}, log {log!r}")
        FILES[name + ".bvx"] = read(os.path.join(folder, name + ".bvx"))
    shutil.rmtree(folder)


def after_status_0_and_a_cut(disk):
    fs = disk.fs
    if not wanted(f"{fs}: after status 0 and a cut, "):
        return
    for name, given in (("in", "in"), ("marked", "marked"), ("secret", "in"), ("in_place", "in"),
                        ("replaced", "old"), ("copy_replaced", "old")):
        write(disk.path(name), FILES[given])
    syncfs(disk.mnt)
    # (the command, OUT, what OUT must hold, how the check names it)
    runs = [(["in", "new"], "in.bvx", ""), (["in", "replaced"], "in.bvx", ""),
            (["marked", "copy", *MARKER], "marked", "the copy "),
            (["marked", "copy_replaced", *MARKER], "marked", "the copy "),
            (["in_place", "in_place"], "in.bvx", ""), (["secret", "secret.bvx"], "in.bvx", "")]
    logs = {}
    for args, _, _ in runs:
        status, logs[args[1]] = run(disk.mnt, args)
        if status != 0:
            fail(f"{fs}: brenvex {' '.join(args)} ended with status {status}")
            show_log(logs[args[1]])
    os.unlink(disk.path("secret"))
    disk.cut()
    disk.remount()
    for args, expected, what in runs:
        out = read(disk.path(args[1]))
        if out != FILES[expected]:
            fail_unlike(out, FILES[expected], logs[args[1]],
                        f"{fs}: after status 0 and a cut, {what}{args[1]} has {size_of(out)} bytes, not the whole "
                        f"{'copy' if what else 'result'}")


def locked_folder(disk):
    """OUT in a folder the user may not write, the run's folder open to all."""
    os.mkdir(disk.path("work"))
    os.chmod(disk.path("work"), 0o777)
    os.mkdir(disk.path("locked"))
    write(disk.path("work", "in"), FILES["in"])
    write(disk.path("locked", "out"), FILES["old"])
    os.chmod(disk.path("locked", "out"), 0o666)


def second_name(disk):
    os.link(disk.path("old"), disk.path("old2"))


# Each way a run ends with status 0, then a cut at once: OUT, the command,
# what OUT must hold, what is set up beside the fresh files (and how the check
# names it), the run's folder, whether another user runs it, TMPDIR (under the
# mount where it does not start with "/"), and whether the Windows build
# makes it too.
AtOnce = namedtuple("AtOnce", "out args expected setup said where as_nobody tmpdir windows",
                    defaults=("in.bvx", None, "", "", False, None, False))
AT_ONCE = [
    AtOnce("new", ["in", "new"], windows=True),
    AtOnce("old", ["in", "old"], windows=True),
    AtOnce("copy", ["marked", "copy", *MARKER], expected="marked"),
    AtOnce("old", ["marked", "old", *MARKER], expected="marked"),
    AtOnce("in", ["in", "in"]),
    # Two names: written into from a result named beside it, whose name goes before status 0.
    AtOnce("old", ["in", "old"], setup=second_name, said=", OUT of two names"),
    # Written in place: a user who may write OUT but not its folder. The
    # result is made whole apart first, in the temporary folder; where that
    # is closed to the user too, OUT is written as the run goes.
    AtOnce("locked/out", ["in", "../locked/out"], setup=locked_folder, said=", TMPDIR=/tmp", where="work",
           as_nobody=True, tmpdir="/tmp"),
    AtOnce("locked/out", ["in", "../locked/out"], setup=locked_folder, said=", TMPDIR=<mount>/locked",
           where="work", as_nobody=True, tmpdir="locked"),
]


def status_0_then_cut_at_once(disk):
    fs = disk.fs
    for row in AT_ONCE:
        if WINDOWS and not row.windows:
            continue
        tmpdir = "" if row.tmpdir or not os.environ.get("TMPDIR") else f", TMPDIR={os.environ['TMPDIR']}"
        check = f"{fs}: after status 0 and a cut at once, {row.out} (brenvex {' '.join(row.args)}{row.said}{tmpdir})"
        if not wanted(check):
            continue
        disk.fresh()
        if row.setup is not None:
            row.setup(disk)
            syncfs(disk.mnt)
        status, log = run(disk.path(row.where), row.args, prefix=AS_NOBODY if row.as_nobody else (),
                          tmpdir=row.tmpdir and disk.path(row.tmpdir))
        if status != 0:
            fail(f"{check}: status {status}")
            show_log(log)
        disk.cut_at_once()
        disk.remount()
        found = read(disk.path(row.out))
        if found != FILES[row.expected]:
            fail_unlike(found, FILES[row.expected], log,
                        f"{check}: {row.out} has {size_of(found)} bytes, not the whole result")
        # A name the run removed before status 0 does not come back.
        left = [os.path.relpath(path, disk.mnt) for path in disk.left()]
        if left:
            fail(f"{check}: the cut brought back {' '.join(left)}")


def kernels_copy(disk):
    """The -c copy is made by the kernel, committed as any result: its extents
    shared on XFS, copied by copy_file_range on ext4."""
    fs = disk.fs
    if not wanted(f"{fs}: the kernel's copy"):
        return
    disk.fresh()
    trace = os.path.join(disk.mnt, "..", "copy.trace")
    status, log = run(disk.mnt, ["marked", "copy", *MARKER], env=TRACED_ENV,
                      prefix=["strace", "-qq", "-o", trace, "-e", "trace=ioctl,copy_file_range"])
    if status != 0:
        fail(f"{fs}: the kernel's copy under strace: status {status}")
        show_log(log)
    way = r"^ioctl\(.*FICLONE, [0-9]*\) = 0" if fs == "xfs" else r"^copy_file_range\(.*\) = [1-9]"
    with open(trace) as f:
        if not re.search(way, f.read(), re.MULTILINE):
            fail(f"{fs}: the kernel's copy was not made in the kernel: no {way} in its trace")
    os.unlink(trace)
    disk.cut_at_once()
    disk.remount()
    found = read(disk.path("copy"))
    if found != FILES["marked"]:
        fail_unlike(found, FILES["marked"], log,
                    f"{fs}: the kernel's copy, after status 0 and a cut at once, has {size_of(found)} bytes, not the "
                    "whole copy")


def calls_in(trace):
    """The system calls a trace holds, in order, by name."""
    with open(trace) as f:
        return [m.group(1) for m in re.finditer(r"^([a-z0-9_]+)\(", f.read(), re.MULTILINE)]


class Held:
    """A run held by strace right after the nth `call` it makes: started at
    once, and waited for with wait() until it is held there."""

    def __init__(self, cwd, args, call, nth, trace, user=(), tmpdir=None):
        self.trace = trace
        if os.path.exists(trace):
            os.unlink(trace)  # what an earlier run left there is not this run's hold
        env = dict(TRACED_ENV)
        if tmpdir is not None:
            env["TMPDIR"] = tmpdir
        # -D: the run is this process, its tracer a process apart, whose end lets it go on.
        self.run = subprocess.Popen(["strace", "-D", *user, "-o", trace,
                                     "-e", f"trace={call}", "-e", f"inject={call}:delay_exit=60000000:when={nth}",
                                     *PROGRAM, *args], cwd=cwd, env=env, **QUIET)

    def held(self):
        try:
            with open(self.trace) as f:
                return "(DELAYED)" in f.read()
        except FileNotFoundError:
            return False

    def wait(self):
        wait_for(self.held, self.run)

    def let_go(self):
        """The tracer ended, the run goes on from where it was held, to its end."""
        try:
            with open(f"/proc/{self.run.pid}/status") as f:
                tracer = int(re.search(r"^TracerPid:\s*(\d+)", f.read(), re.MULTILINE).group(1))
            if tracer:
                os.kill(tracer, signal.SIGKILL)
        except (OSError, AttributeError):
            pass  # the run has ended
        try:
            return self.run.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.run.kill()
            return self.run.wait()


def held_after_each_step(disk):
    """A cut at each step of the commit: held right after each of its
    flushes, links and renames, cut during the hold, at once and after
    another program's fsync. OUT is as it was (absent when new) or whole."""
    fs = disk.fs
    if not wanted(f"{fs}: held after"):
        return
    trace = os.path.join(disk.mnt, "..", "steps.trace")
    for out in ("new", "old"):
        disk.fresh()
        status, log = run(disk.mnt, ["small", out], env=TRACED_ENV, prefix=[
            "strace", "-o", trace, "-e", "trace=fsync,fdatasync,linkat,rename,renameat,renameat2"])
        if status != 0:
            fail(f"{fs}: held after each step: brenvex small {out} under strace: status {status}")
            show_log(log)
        calls = calls_in(trace)
        if len(calls) < 3:
            fail(f"{fs}: the commit of brenvex small {out} made only {len(calls)} steps")
        for i, call in enumerate(calls):
            nth = calls[:i + 1].count(call)
            for how in ("cut_at_once", "cut"):
                step = f"the {nth}. {call} of brenvex small {out}, then {how}"
                if not wanted(f"{fs}: held after {step}"):
                    continue
                disk.fresh()
                held = Held(disk.mnt, ["small", out], call, nth, trace)
                try:
                    held.wait()
                except Stuck as e:
                    fail(f"{fs}: held after {step}: {e}")
                    held.let_go()
                    continue
                getattr(disk, how)()
                held.let_go()
                disk.remount()
                found = read(disk.path(out))
                if found in ((None,) if out == "new" else (FILES["old"],)) or found == FILES["small.bvx"]:
                    continue
                fail_unlike(found, FILES["small.bvx"], read(disk.path("brenvex.log")),
                            f"{fs}: held after {step}: {out} has {size_of(found)} bytes, neither old nor whole")
    os.unlink(trace)


# OUT written into rather than replaced: the case, the command, OUT's names,
# what OUT must become, the OUTs it is written over (longer or shorter than
# the result: the file whose bytes they hold), the run's folder, whether
# another user runs it, and TMPDIR (under the mount).
Into = namedtuple("Into", "case args names expected olds where as_nobody tmpdir", defaults=(
    ("out", "out2"), "small.bvx", {"longer": "long", "shorter": "old"}, "", False, None))
INTO = [
    Into("linked", ["small", "out"]),
    Into("same", ["f", "f"], names=("f", "f2"), olds={"longer": "small"}),  # IN is OUT: the result has its length
    Into("copy", ["marked", "out", *MARKER], expected="marked"),
    Into("locked", ["in", "../locked/out"], names=("locked/out",), where="work", as_nobody=True, tmpdir="tmp"),
    Into("big", ["big", "out"], expected="big.bvx", olds={"shorter": "old"}),  # no OUT here is longer than big
]


def into_setup(disk, row, old):
    disk.fresh()
    if row.case == "locked":
        for folder, mode in (("work", 0o777), ("locked", 0o755), ("tmp", 0o1777)):
            os.mkdir(disk.path(folder))
            os.chmod(disk.path(folder), mode)
        write(disk.path("work", "in"), FILES["small"])
        write(disk.path("locked", "out"), FILES[old])
        os.chmod(disk.path("locked", "out"), 0o666)
    else:
        write(disk.path(row.names[0]), FILES[old])
        os.link(disk.path(row.names[0]), disk.path(row.names[1]))
    if row.case == "big":
        write(disk.path("big"), FILES["big"])
    syncfs(disk.mnt)


def first_change(trace, out):
    """The first call in the trace (strace -y) that changes the file `out`,
    and how many calls of its kind came before it and it: (call, n), or None."""
    seen = {}
    with open(trace) as f:
        for line in f:
            call = line[:line.find("(")]
            seen[call] = seen.get(call, 0) + 1
            args = line[len(call) + 1:].split(", ")
            fd = args[2] if call == "copy_file_range" and len(args) > 2 else args[0]
            if call != "fallocate" and f"<{out}>" in fd and " = -1 " not in line:
                return call, seen[call]
    return None


ENDINGS = ("INT", "TERM", "KILL", "cut", "writeback")
WHOLE_RESULT_IS = re.compile(r"^The whole result is in (.*); write it into OUT to finish\.\r?$", re.MULTILINE)


def written_into(disk):
    fs = disk.fs
    trace = os.path.join(disk.mnt, "..", "into.trace")
    for row in INTO:
        args = " ".join(row.args)
        where = disk.path(row.where)
        tmpdir = disk.path(row.tmpdir) if row.tmpdir else None
        user = ["-u", "nobody"] if row.as_nobody else []
        out = disk.path(row.names[0])
        for size, old in row.olds.items():
            endings = [ending for ending in ENDINGS
                       if wanted(f"{fs}: written into, brenvex {args} over a {size} OUT, then {ending}")]
            if not endings:
                continue
            into_setup(disk, row, old)
            env = dict(TRACED_ENV, **({"TMPDIR": tmpdir} if tmpdir else {}))
            traced = subprocess.run(["strace", *user, "-y", "-o", trace, "-e",
                                     "trace=write,pwrite64,copy_file_range,ioctl,ftruncate,fallocate", *PROGRAM,
                                     *row.args], cwd=where, env=env, **QUIET)
            if traced.returncode != 0:
                fail(f"{fs}: written into, brenvex {args} under strace failed")
            first = first_change(trace, out)
            if first is None:
                fail(f"{fs}: written into, brenvex {args}: no call in its trace changes {row.names[0]}")
                continue
            call, nth = first
            for ending in endings:
                check = (f"{fs}: written into, brenvex {args} over a {size} OUT, then {ending} (held after the "
                         f"{nth}. {call})")
                into_setup(disk, row, old)
                held = Held(where, row.args, call, nth, trace, user=user, tmpdir=tmpdir)
                try:
                    held.wait()
                except Stuck as e:
                    fail(f"{check}: {e}")
                    held.let_go()
                    continue
                if ending == "cut":
                    disk.cut_at_once()
                    held.run.kill()
                elif ending == "writeback":  # OUT's new pages, and then the journal, on disk
                    subprocess.run(["xfs_io", "-c", "sync_range -w -a 0 0", out], check=True)
                    disk.cut()
                    held.run.kill()
                else:
                    held.run.send_signal(getattr(signal, f"SIG{ending}"))
                held.let_go()
                if ending in ("cut", "writeback"):
                    disk.remount()
                check_written_into(disk, row, old, check, ending)
    if os.path.exists(trace):
        os.unlink(trace)


def check_written_into(disk, row, old, check, ending):
    """Every name of OUT old or whole, or the whole result left where the log
    says; after INT or TERM, OUT whole, the log empty and nothing left."""
    old, expected = FILES[old], FILES[row.expected]
    log = read(disk.path(row.where, "brenvex.log"))
    said = WHOLE_RESULT_IS.findall((log or b"").decode(errors="replace"))
    said = said[-1] if said else None
    kept = disk.left(depth=2)
    found = [read(disk.path(name)) for name in row.names]
    states = ["whole" if bytes_ == expected else "old" if bytes_ == old else "mixed" for bytes_ in found]
    state = " " + " ".join(states)
    if ending in ("INT", "TERM"):
        if "mixed" in states or "old" in states:
            fail_unlike(found[0], expected, log, f"{check}: OUT is{state}, not whole")
            return
        if kept:
            fail(f"{check}: OUT whole, but left behind: {' '.join(kept)}")
        if log:
            fail(f"{check}: OUT whole, but the log is not empty")
            show_log(log)
    elif "mixed" in states:
        if not any(read(path) == expected for path in kept):
            fail_unlike(found[0], expected, log,
                        f"{check}: OUT is{state}, and no whole result is left beside it ({' '.join(kept) or 'none'})")
        if said is None or read(said) != expected:
            fail(f"{check}: OUT is{state}, and the log does not say where the whole result is ({said or 'no path'})")
            show_log(log)
        elif ending == "KILL":
            # A later run into that OUT says so before it changes OUT.
            _, again = run(disk.path(row.where), row.args, prefix=AS_NOBODY if row.as_nobody else (),
                           tmpdir=disk.path(row.tmpdir) if row.tmpdir else None)
            notice = f"An earlier run was cut short writing into OUT: its whole result is in {said}."
            if notice not in (again or b"").decode(errors="replace").splitlines():
                fail(f"{check}: a later run does not say where the earlier whole result is")
                show_log(again)
    if "whole" in states and "old" in states:
        fail(f"{check}: the names of OUT differ:{state}")


def descendants(pid):
    """pid and every process it started, as far as /proc shows them."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        found.append(parent)
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    todo += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


def result_written(pid, folder, others):
    """How many bytes the run has written of its result: the size of the
    largest file it has open in folder, but for the files named in others."""
    written = 0
    for process in descendants(pid):
        try:
            fds = os.listdir(f"/proc/{process}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{process}/fd/{fd}")
                if target.startswith(folder + "/") and target not in others:
                    st = os.stat(f"/proc/{process}/fd/{fd}")
                    if not os.path.isdir(target) and st.st_size > written:
                        written = st.st_size
            except OSError:
                pass
    return written


# How much of its result a run has written when the cut comes.
MOMENTS = {"a quarter": 1 / 4, "half": 1 / 2, "three quarters": 3 / 4, "all": 1}


def cut_during_a_run(disk):
    """A cut while a run writes: OUT as it was or whole, wherever it came."""
    fs = disk.fs
    write(disk.path("big"), FILES["big"])
    length = len(FILES["big"])
    others = {disk.path(name) for name in ("big", "out", "brenvex.log")}
    for moment, share in MOMENTS.items():
        check = f"{fs}: a cut once a run has written {moment} of its result"
        if not wanted(check):
            continue
        write(disk.path("out"), FILES["old"])
        syncfs(disk.mnt)
        child = subprocess.Popen([*PROGRAM, "big", "out"], cwd=disk.mnt, stdin=subprocess.DEVNULL)
        try:
            wait_for(lambda: result_written(child.pid, disk.mnt, others) >= share * length, child)
        except Stuck as e:
            print(f"note: {check}: {e}")  # the cut still comes, after status 0
        disk.cut()
        try:
            child.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            fail(f"{check}: the run still runs {BOUND} s after the cut")
        disk.remount()
        found = read(disk.path("out"))
        if found != FILES["old"] and found != FILES["big.bvx"]:
            fail_unlike(found, FILES["big.bvx"], read(disk.path("brenvex.log")),
                        f"{check}: OUT has {size_of(found)} bytes, neither old nor whole")
        for path in disk.left(depth=1):  # a name the cut caught between its making and the rename
            os.unlink(path)


def writer_of(fifo):
    """The FIFO open for writing, once the run has it open for reading; else None."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENXIO:
            return None
        raise
    fcntl.fcntl(fd, fcntl.F_SETFL, 0)
    return fd


def has_open_under(pid, folder):
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(folder + "/") for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


# The ending signals the FUSE runs are ended by.
FUSE_SIGNALS = ("TERM", "HUP", "PIPE", "ALRM", "USR1", "USR2", "XCPU", "VTALRM", "PROF", "RTMIN")


def fuse_signals(work):
    if not wanted("bindfs"):
        return
    plain, fused, tmpdir = (os.path.join(work, name) for name in ("plain", "fused", "tmp"))
    for folder in (plain, fused, tmpdir):
        os.mkdir(folder)
    subprocess.run(["bindfs", plain, fused], check=True)
    try:
        try:
            os.close(os.open(fused, os.O_TMPFILE | os.O_WRONLY))
            fail("bindfs: the mount has unnamed files, so it tests nothing")
        except OSError:
            pass
        out = os.path.join(fused, "out")
        # A failure part way: the limit on file size is met after the first chunks.
        write(os.path.join(fused, "big"), FILES["big"])
        write(out, FILES["old"])
        limited = subprocess.run([*PROGRAM, "big", "out"], cwd=fused, stdin=subprocess.DEVNULL, env=dict(
            os.environ, TMPDIR=tmpdir), preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4 * MIB,) * 2))
        log = read(os.path.join(fused, "brenvex.log"))
        if limited.returncode == 0:
            fail("bindfs: a run past the size limit ended with status 0")
            show_log(log)
        if read(out) != FILES["old"]:
            fail_unlike(read(out), FILES["old"], log, "bindfs: a failed run changed OUT")
        # Held while it makes its result whole apart (IN a FIFO the test
        # feeds), then ended by each signal: it dies by it, and leaves OUT
        # and the folders as they were.
        fifo = os.path.join(work, "in.fifo")
        os.mkfifo(fifo)
        for name in FUSE_SIGNALS:
            sig = getattr(signal, f"SIG{name}")
            case = f"bindfs: ended by SIG{name} while it makes its result"
            if not wanted(case):
                continue
            write(out, FILES["old"])
            child = subprocess.Popen([*PROGRAM, fifo, "out"], cwd=fused, env=dict(os.environ, TMPDIR=tmpdir),
                                     preexec_fn=lambda sig=sig: signal.signal(sig, signal.SIG_DFL), **QUIET)
            writer = None
            try:
                writer = wait_for(lambda: writer_of(fifo), child)
                wait_for(lambda: has_open_under(child.pid, tmpdir), child)
                child.send_signal(sig)
            except Stuck as e:
                fail(f"{case}: {e}")
                child.kill()
            finally:
                if writer is not None:
                    os.close(writer)
            try:
                status = child.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                child.kill()
                status = child.wait()
            log = read(os.path.join(fused, "brenvex.log"))
            if status != -sig or read(out) != FILES["old"]:
                fail_unlike(read(out), FILES["old"], log, f"{case}: status {status}, OUT "
                            f"{'as it was' if read(out) == FILES['old'] else 'changed'}; expected killed by it, OUT "
                            "as it was")
            left = sorted(name for name in os.listdir(fused) if name.startswith(TEMPORARY_PREFIX)) + \
                sorted(os.listdir(tmpdir))
            if left:
                fail(f"{case}: left behind: {' '.join(left)}")
    finally:
        if not unmount(fused):
            fail("bindfs: the mount could not be unmounted")
            subprocess.run(["umount", "-l", fused], check=False)


def own_mount_namespace():
    """The file systems are mounted in a mount namespace of the test's own. A
    namespace that another program makes meanwhile (a test run in one of its
    own, a container) copies every mount there is, and such a copy of a cut
    file system keeps it alive after it is unmounted here: mounted again,
    the image gives back that same dead instance, where every read fails,
    rather than one recovered from its log. Nor can a program that walks the
    temporary folder step into the mounts and keep them busy."""
    if os.environ.get("BRENVEX_CRASH_OWN_MOUNTS"):
        # The namespace was made with copies of the mounts of others, the
        # images and FUSE mounts of tests like this one in the temporary
        # folder among them: let go at once, so that this test keeps none of
        # theirs alive either.
        temporary = os.path.join(tempfile.gettempdir(), "")
        mounts = subprocess.run(["findmnt", "-rn", "-o", "TARGET,SOURCE,FSTYPE"], capture_output=True,
                                text=True).stdout
        for line in mounts.splitlines():
            target, source, fstype = (line.split(" ") + ["", ""])[:3]
            target = target.encode().decode("unicode_escape")  # findmnt -r writes a space as \x20
            if (target.startswith(temporary) or target.startswith("/tmp/")) and (
                    source.startswith("/dev/loop") or fstype.startswith("fuse")):
                subprocess.run(["umount", "-l", target], capture_output=True)
        return
    if os.geteuid() == 0 and subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                                            capture_output=True).returncode == 0:
        os.environ["BRENVEX_CRASH_OWN_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), *sys.argv[1:]])


class WineServer:
    """Under Wine the runs get a prefix of their own, whose server is started
    here, in this test's mount namespace: a server started outside it (the
    suite's) cannot see the file systems mounted below. Wine's server ends
    with its last program, and a program started in that instant loses its
    connection to it: runs one after another get one server that stays, ended
    with the test. (PROGRAM is "env VAR=... WINEPREFIX=... wine64 brenvex.exe".)"""

    def __enter__(self):
        global PROGRAM
        self.prefix = tempfile.mkdtemp(prefix="brenvex_crash_wine_")
        PROGRAM = [f"WINEPREFIX={self.prefix}" if word.startswith("WINEPREFIX=") else word for word in PROGRAM]
        self.env = PROGRAM[:-2]
        subprocess.run([*self.env, "wineserver", "-p"], **QUIET)
        return self

    def __exit__(self, *exception):
        if subprocess.run([*self.env, "wineserver", "-k"], **QUIET).returncode == 0:
            subprocess.run([*self.env, "wineserver", "-w"], **QUIET)
        shutil.rmtree(self.prefix, ignore_errors=True)


def on(fs, part):
    """The part made on a fresh file system of its own."""
    def made(work):
        with Disk(work, fs) as disk:
            part(disk)
    made.__name__ = f"{fs} {part.__name__}"
    return made


def main():
    own_mount_namespace()
    if os.geteuid() != 0:
        skip_test(TEST, "needs root, to mount file system images")
    if not os.path.exists("/dev/loop-control"):
        skip_test(TEST, "needs loop devices (/dev/loop-control)")
    tools = ["mkfs.xfs", "mkfs.ext4", "xfs_io"] + (["wineserver"] if WINDOWS else ["strace", "setpriv"])
    for tool in tools + (["bindfs"] if FUSE else []):
        if shutil.which(tool) is None:
            skip_test(TEST, f"needs {tool} (Debian: xfsprogs, e2fsprogs, strace, util-linux, bindfs)")
    both = [after_status_0_and_a_cut, status_0_then_cut_at_once, cut_during_a_run]
    native = [kernels_copy, held_after_each_step, written_into]
    parts = [expected_results] + [on(fs, part) for fs in FILE_SYSTEMS for part in both + ([] if WINDOWS else native)]
    if FUSE:
        parts.append(fuse_signals)
    try:
        if WINDOWS:
            with WineServer():
                status = run_parts(TEST, parts)
        else:
            status = run_parts(TEST, parts)
    except Broken as e:
        fail(str(e))
        return 1
    if status == 0:
        print(f"{TEST}: every OUT whole after status 0 and a cut, at once or after another fsync; old or whole after "
              f"a cut during a run{'' if WINDOWS else ', at any step of its commit or in its write into OUT'} "
              f"({', '.join(FILE_SYSTEMS)})" + (
                  "; on a file system without unnamed files (bindfs), untouched after a failure or a signal"
                  if FUSE else ""))
    return status


if __name__ == "__main__":
    sys.exit(main())
