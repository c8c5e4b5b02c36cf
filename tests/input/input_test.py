#!/usr/bin/env python3
"""IN read by the -c search and by the scrambling pass, on Linux.

With -c, IN is opened once: the search reads it through a second stream on
/proc/self/fd, and the pass and the plain copy read the first.

name_of_in_changed:
    IN's name changes during a run: renamed over by another file, removed, or
    replaced by a symbolic link to another file, while strace holds the run
    right after IN was opened or after its first reads. Where OUT is a new
    file the search runs beside the pass; where it is a FIFO, before it. OUT
    is IN as it was when opened: its bytes where the marker is found,
    scrambled where not; never the other file's.
pass_cannot_write:
    A pass that cannot write (a file-size limit, a full file system) ends the
    search of an IN without end (/dev/zero): status 1, soon, the reason in the
    log, nothing left beside OUT.
memory_runs_out:
    Memory runs out at each of many address-space limits: status 0 with OUT
    right, 1 with a message in the log, or 127 (the loader could not start
    the program); never an abort; and wherever the run without -c succeeds,
    the run with -c does too, though its search's thread cannot have all it
    needs there.
search_cannot_read:
    The search alone meets a read error (a preloaded library fails the reads
    of /proc/self/fd streams): the pass stops, even over /dev/zero; status 1,
    soon, the read error in the log, OUT as it was.
piped_in_copied_aside:
    A piped IN with -c is copied aside where TMPDIR says, or in /tmp where
    TMPDIR is missing: a TMPDIR that cannot hold the copy is said as such,
    not as a failure to read IN.

    tests/input/input_test.py PROGRAM FAIL_SEARCH_READS_SO [--sanitized]

--sanitized: the program is built with sanitizers, which need more address
space than memory_runs_out allows and do not take a preloaded library first:
those two are left out. A part whose tools are missing (strace; root, loop
devices and mkfs.ext4 for the full file system) says so and is skipped
(tests/files.py).
"""
import errno
import itertools
import os
import random
import resource
import shutil
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from files import TEMPORARY_PREFIX, fail, left_out, read, run_parts, scrambled, skip, write  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SHIM = os.path.abspath(sys.argv[2])
SANITIZED = "--sanitized" in sys.argv[3:]

MIB = 1 << 20
MARKER = "brenvex_input_test_marker"
# A run that fails for want of room, or at a read, ends within this; it needs
# well under a second.
BOUND = 10

rng = random.Random(20240613)
BIG = rng.randbytes(64 * MIB)  # random: MARKER is not in it
OTHER = rng.randbytes(MIB + 5)  # what takes IN's name
SMALL = rng.randbytes(256 * 1024 + 17)
# Words of the command line, which the run joins with single spaces into one
# marker of a MiB (a single argument may not be that long).
LONG_MARKER = ["m" * (100 * 1024)] * 10


def limited(**limits):
    """A preexec_fn that sets resource limits in the child."""
    def apply():
        for name, value in limits.items():
            resource.setrlimit(getattr(resource, name), (value, value))
    return apply


def run_bounded(args, cwd, env=None, **limits):
    """(the program's status, the bytes it wrote); (None, None) where it
    still ran after BOUND seconds."""
    child = subprocess.Popen([PROGRAM] + args, cwd=cwd, env=env, preexec_fn=limited(**limits),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + BOUND
    # Ended, and its counters still there to read until it is waited for.
    while not os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG):
        if time.monotonic() > deadline:
            child.kill()
            child.wait()
            return None, None
        time.sleep(0.001)
    with open(f"/proc/{child.pid}/io") as f:
        written = next(int(line.split()[1]) for line in f if line.startswith("wchar:"))
    return child.wait(), written


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(TEMPORARY_PREFIX))


# --- name_of_in_changed ---------------------------------------------------

def unread(fds, size):
    """IN open, not read yet: its descriptor, or None."""
    return next(iter(fds)) if len(fds) == 1 and 0 in fds.values() else None


def partly_read(fds, size):
    """A descriptor on IN read part way, or None."""
    return next((fd for fd, at in fds.items() if 0 < at < size), None)


# name: (the call strace holds, which of each thread's calls on IN it holds,
# the descriptor on IN that shows the moment, whether it still shows it after
# the change), given the program's descriptors on IN as {descriptor: position}.
MOMENTS = {
    "just opened": ("openat", 1, unread, lambda fd, fds, size: fds == {fd: 0}),
    "partly read": ("read", 3, partly_read, lambda fd, fds, size: 0 < fds.get(fd, 0) < size),
}


def renamed_over(root):
    write(os.path.join(root, "saved"), OTHER)
    os.replace(os.path.join(root, "saved"), os.path.join(root, "in"))


def removed(root):
    os.unlink(os.path.join(root, "in"))


def symlinked(root):
    write(os.path.join(root, "other"), OTHER)
    os.symlink("other", os.path.join(root, "link"))
    os.replace(os.path.join(root, "link"), os.path.join(root, "in"))


CHANGES = {"renamed over": renamed_over, "removed": removed, "replaced by a link": symlinked}
# OUT: a new file (the search runs beside the pass), a FIFO (the search first).
OUTS = {"new file": "out", "FIFO": "out.fifo"}


def descriptors(pid, inode):
    """{descriptor: position} of the process's descriptors open on `inode`;
    None once the process is gone."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    found = {}
    for name in names:
        try:
            st = os.stat(f"/proc/{pid}/fd/{name}")
            if (st.st_dev, st.st_ino) != inode:
                continue
            with open(f"/proc/{pid}/fdinfo/{name}") as f:
                found[int(name)] = int(f.readline().split()[1])
        except (OSError, ValueError, IndexError):
            continue
    return found


def traced_child(tracer):
    """The program's process under strace (which starts probes of its own first)."""
    program = os.path.realpath(PROGRAM)
    while tracer.poll() is None:
        try:
            with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as f:
                pids = f.read().split()
        except OSError:
            pids = []
        for pid in pids:
            try:
                if os.readlink(f"/proc/{pid}/exe") == program:
                    return int(pid)
            except OSError:
                pass
        time.sleep(0.0005)
    return None


class FifoReader(threading.Thread):
    """Everything written into a FIFO, read as it comes."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.data = b""
        self.start()

    def run(self):
        with open(self.path, "rb") as f:
            self.data = f.read()

    def finish(self):
        # A run that never opened the FIFO leaves the reader waiting for a writer.
        if self.is_alive():
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.join(BOUND)
        return self.data


def change_during_run(root, moment, change, out, args, hold):
    """Runs the program held at `moment`, makes `change` during the hold.
    (status, OUT's bytes) or a string that says why the moment was missed."""
    call, when, seen, still = MOMENTS[moment]
    st = os.stat(os.path.join(root, "in"))
    inode = (st.st_dev, st.st_ino)
    fifo = FifoReader(os.path.join(root, out)) if out.endswith(".fifo") else None
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    # -P: each thread's calls on IN alone are counted and held.
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-P", "in", "-e", f"trace={call}",
                               "-e", f"inject={call}:delay_exit={int(hold * 1e6)}:when={when}", PROGRAM] + args,
                              cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    missed = None
    try:
        pid = traced_child(tracer)
        held = None
        deadline = time.monotonic() + BOUND
        while pid is not None and time.monotonic() < deadline:
            fds = descriptors(pid, inode)
            if fds is None:
                break
            held = seen(fds, st.st_size)
            if held is not None:
                break
            time.sleep(0.0005)
        if held is None:
            missed = "the run was never seen at that moment"
        else:
            CHANGES[change](root)
            if not still(held, descriptors(pid, inode) or {}, st.st_size):
                missed = "the moment had passed when the change was made"
        status = tracer.wait(timeout=60)
    finally:
        if tracer.poll() is None:
            tracer.kill()
            tracer.wait()
        data = fifo.finish() if fifo else read(os.path.join(root, out))
    return missed or (status, data)


def name_of_in_changed(work):
    if shutil.which("strace") is None:
        return skip("IN's name changed during a run", "needs strace (Debian: strace)")
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "inject=getpid:delay_exit=1", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return skip("IN's name changed during a run", "strace cannot trace or hold a call here")
    marked = BIG + MARKER.encode()
    right = {True: marked, False: scrambled(PROGRAM, BIG)}  # OUT, by whether the marker is found
    # A wrong OUT, said by name.
    known = {marked: "IN's bytes", BIG: "IN's bytes", scrambled(PROGRAM, marked): "IN's bytes scrambled",
             right[False]: "IN's bytes scrambled", OTHER: "the other file's bytes",
             scrambled(PROGRAM, OTHER): "the other file's bytes scrambled"}
    root = os.path.join(work, "a")
    for (moment, change, out_kind), found in itertools.product(
            itertools.product(MOMENTS, CHANGES, OUTS), (True, False)):
        out = OUTS[out_kind]
        case = f"IN {change} when {moment}, OUT a {out_kind}, marker {'found' if found else 'absent'}"
        for hold in (0.15, 1, 5):  # longer where the machine is too slow to act within it
            shutil.rmtree(root, ignore_errors=True)
            os.mkdir(root)
            write(os.path.join(root, "in"), marked if found else BIG)
            if out_kind == "FIFO":
                os.mkfifo(os.path.join(root, out))
            result = change_during_run(root, moment, change, out, ["in", out, "-c", MARKER], hold)
            if not isinstance(result, str):
                break
            print(f"{case}: {result} (held {hold} s), again held longer", flush=True)
        if isinstance(result, str):
            fail(f"{case}: {result}")
            continue
        status, got = result
        if status != 0:
            log = read(os.path.join(root, "brenvex.log"))
            fail(f"{case}: status {status}, log {log!r}")
        elif got != right[found]:
            seen = "absent" if got is None else known.get(got, f"{len(got)} other bytes")
            fail(f"{case}: OUT is {seen}, not {known[right[found]]}")
        elif leftovers(root):
            fail(f"{case}: left behind {leftovers(root)}")
    shutil.rmtree(root, ignore_errors=True)


# --- pass_cannot_write: the endless search stops --------------------------


def full_file_system(work):
    """A mounted ext4 image, full but for OUT; or why there is none."""
    if os.geteuid() != 0:
        return None, "needs root, to mount a file system image"
    if not os.path.exists("/dev/loop-control"):
        return None, "needs loop devices (/dev/loop-control)"
    if shutil.which("mkfs.ext4") is None:
        return None, "needs mkfs.ext4 (Debian: e2fsprogs)"
    image, mnt = os.path.join(work, "full.img"), os.path.join(work, "full")
    with open(image, "wb") as f:
        f.truncate(8 * MIB)
    os.mkdir(mnt)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", image], check=True, capture_output=True)
    mounted = subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True, text=True)
    if mounted.returncode != 0:
        return None, f"cannot mount an image: {mounted.stderr.strip()}"
    write(os.path.join(mnt, "out"), b"old contents\n")
    with open(os.path.join(mnt, "filler"), "wb") as f:
        try:
            while True:
                f.write(b"\0" * (64 * 1024))
                f.flush()
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return mnt, None


def listing(folder):
    return {n: read(os.path.join(folder, n)) for n in os.listdir(folder) if n != "lost+found"}


def pass_cannot_write(work):
    limit = os.path.join(work, "b")
    os.mkdir(limit)
    try:
        mnt, why = full_file_system(work)
        # name: (OUT's folder or why there is none, why, limits, the write error)
        cases = {
            "a file-size limit of 1 MiB": (limit, None, {"RLIMIT_FSIZE": MIB}, errno.EFBIG),
            "a full file system": (mnt, why, {}, errno.ENOSPC),
        }
        for name, (folder, why, limits, error) in cases.items():
            case = f"/dev/zero with -c, OUT on {name}"
            if folder is None:
                skip(case, why)
                continue
            before = listing(folder)
            out = os.path.relpath(os.path.join(folder, "out"), work)
            start = time.monotonic()
            status, _ = run_bounded(["/dev/zero", out, "-c", "x"], work, **limits)
            if status is None:
                fail(f"{case}: still running after {BOUND} s")
                continue
            took = time.monotonic() - start
            log = read(os.path.join(work, "brenvex.log"))
            expected = f"crypt: error: writing: {out} : {os.strerror(error)}\n".encode()
            if status != 1 or log != expected:
                fail(f"{case}: status {status}, log {log!r}, not 1 and {expected!r}")
            after = listing(folder)
            if after != before:
                fail(f"{case}: OUT's folder changed: {sorted(set(after) ^ set(before)) or 'contents'}")
            print(f"{case}: status {status} in {took:.2f} s", flush=True)
    finally:
        if os.path.ismount(os.path.join(work, "full")):
            subprocess.run(["umount", os.path.join(work, "full")], check=False)


# --- memory_runs_out -----------------------------------------------------


def memory_runs_out(work):
    if SANITIZED:
        return left_out("memory runs out", "sanitizers need more address space than the limits give")
    root = os.path.join(work, "c")
    os.mkdir(root)
    marked = SMALL + MARKER.encode()
    write(os.path.join(root, "absent"), SMALL)
    write(os.path.join(root, "marked"), marked)
    right = {"absent": scrambled(PROGRAM, SMALL), "marked": marked}
    said_memory = False
    # Every quarter MiB from 6 to 40 MiB, the marker found and absent in turn.
    for quarter_mib, name in zip(range(6 * 4, 40 * 4 + 1), itertools.cycle(right)):
        limit = quarter_mib * MIB // 4
        case = f"-c, marker {'found' if name == 'marked' else 'absent'}, address space {limit / MIB} MiB"
        out = os.path.join(root, "out")
        if os.path.exists(out):
            os.unlink(out)
        plain, _ = run_bounded([name, "plain"], root, RLIMIT_AS=limit)
        # A marker of a MiB needs more than the run without -c: where memory
        # runs out for it, the run says so, unless even its log could not be
        # made (the MiB is in its command line too).
        status, _ = run_bounded([name, "long", "-c", *LONG_MARKER], root, RLIMIT_AS=limit)
        log = read(os.path.join(root, "brenvex.log"))
        said_memory = said_memory or (status == 1 and log == b"Not enough memory. Stop\n")
        if status not in (0, 1, 127) or (status == 1 and log not in (b"", b"Not enough memory. Stop\n")):
            fail(f"{case}, a marker of a MiB: status {status}, log {log!r}")
        status, _ = run_bounded([name, "out", "-c", MARKER], root, RLIMIT_AS=limit)
        log = read(os.path.join(root, "brenvex.log"))
        if plain == 0 and status != 0:
            fail(f"{case}: status {status} where the run without -c succeeds, log {log!r}")
        if status == 0 and read(out) != right[name]:
            fail(f"{case}: status 0, OUT not right")
        # Where not even the log could be made (the memory left too little
        # for its stream), there is nowhere to say why, as with any log that
        # cannot be made; a log that was made says why.
        elif status == 1 and log is not None and (not log or not log.endswith(b"\n")):
            fail(f"{case}: status 1, log {log!r}")
        elif status == 1 and os.path.exists(out):
            fail(f"{case}: status 1, OUT made")
        elif status is None:
            fail(f"{case}: still running after {BOUND} s")
        elif status not in (0, 1, 127):
            fail(f"{case}: {f'killed by signal {-status}' if status < 0 else f'status {status}'}, log {log!r}")
        if leftovers(root):
            fail(f"{case}: left behind {leftovers(root)}")
    # Else the range did not reach a failure for want of memory, or did not call it so.
    if not said_memory:
        fail("no limit from 6 to 40 MiB ended with 'Not enough memory. Stop'")


# --- search_cannot_read: the search alone cannot read ----------------------


def search_cannot_read(work):
    if SANITIZED:
        return left_out("the search cannot read", "a sanitized program does not take a preloaded library first")
    root = os.path.join(work, "d")
    os.mkdir(root)
    write(os.path.join(root, "in"), BIG[:8 * MIB])
    old = b"old contents\n"
    env = dict(os.environ, LD_PRELOAD=SHIM)
    for (in_name, out_old) in itertools.product(("in", "/dev/zero"), (old, None)):
        case = f"the search cannot read, IN {in_name}, OUT {'old' if out_old else 'new'}"
        out = os.path.join(root, "out")
        if os.path.exists(out):
            os.unlink(out)
        if out_old:
            write(out, out_old)
        start = time.monotonic()
        # The file-size limit ends a pass that is never stopped before it fills the disk.
        status, written = run_bounded([in_name, "out", "-c", "x"], root, env, RLIMIT_FSIZE=256 * MIB)
        if status is None:
            fail(f"{case}: still running after {BOUND} s")
            continue
        # The pass may write a few chunks before the search's first read fails.
        if written > 64 * MIB:
            fail(f"{case}: the pass went on after the search failed, {written // MIB} MiB written")
        took = time.monotonic() - start
        log = read(os.path.join(root, "brenvex.log"))
        expected = f"Error reading {in_name} {os.strerror(errno.EIO)}\n".encode()
        if status != 1 or log != expected:
            fail(f"{case}: status {status}, log {log!r}, not 1 and {expected!r}")
        if read(out) != out_old:
            fail(f"{case}: OUT {'changed' if out_old else 'made'}")
        if leftovers(root):
            fail(f"{case}: left behind {leftovers(root)}")
        print(f"{case}: status {status} in {took:.2f} s", flush=True)


def piped_in_copied_aside(work):
    root = os.path.join(work, "e")
    os.mkdir(root)
    # A TMPDIR that is missing is passed over for /tmp; one that takes the
    # copy's file but not its bytes is said as such.
    nowhere = os.path.join(root, "missing")
    small = os.path.join(root, "small")
    os.mkdir(small)
    rows = [(root, (0, b"")), (nowhere, (0, b""))]
    if os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "none", small]).returncode == 0:
        cannot = f"Error writing the copy of /dev/stdin in {small} {os.strerror(errno.ENOSPC)}\n".encode()
        rows.append((small, (1, cannot)))
    else:
        skip("a piped IN, TMPDIR full", "needs root, to mount a small tmpfs")
    try:
        for tmpdir, expected in rows:
            case = f"a piped IN, TMPDIR={tmpdir}"
            reading, writing = os.pipe()

            def feed():
                try:
                    os.write(writing, SMALL)
                except BrokenPipeError:
                    pass  # the run read no further
                os.close(writing)
            feeder = threading.Thread(target=feed)
            feeder.start()
            status = subprocess.run([PROGRAM, "/dev/stdin", "out", "-c", MARKER], cwd=root, stdin=reading,
                                    env=dict(os.environ, TMPDIR=tmpdir), capture_output=True).returncode
            os.close(reading)
            feeder.join()
            log = read(os.path.join(root, "brenvex.log"))
            if (status, log) != expected:
                fail(f"{case}: status {status}, log {log!r}, not {expected}")
            elif status == 0 and read(os.path.join(root, "out")) != scrambled(PROGRAM, SMALL):
                fail(f"{case}: OUT is not the whole result")
    finally:
        if os.path.ismount(small):
            subprocess.run(["umount", small], check=False)


def main():
    return run_parts("input test", (pass_cannot_write, memory_runs_out, search_cannot_read, piped_in_copied_aside,
                                    name_of_in_changed))


if __name__ == "__main__":
    sys.exit(main())
