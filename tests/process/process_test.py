#!/usr/bin/env python3
"""The program as a process on Linux: the signals that end it, and its log.

Each run is held part way by a FIFO as IN that the test feeds: it has opened
IN and OUT's temporary, and waits for bytes.

ending_signals:
    Every signal that ends a process and can be caught, sent to a held run:
    the run dies by that very signal (WIFSIGNALED, WTERMSIG), as a shell loop
    needs to stop at Ctrl-C; OUT is as it was and nothing is left beside it.
    The run sees no /proc (a mount namespace of its own, /proc covered), so
    its temporary cannot be unnamed: it has a name, which the run must remove
    as it dies.
    The same signals, each ignored when the run starts (nohup, a background
    job), then sent to the held run: the run keeps ignoring it and ends with
    status 0, the whole result in OUT.
two_runs_share_the_log:
    Two runs in one folder: the first is held between its two messages (its
    terminal is stopped, as by Ctrl-S, and each message goes to the log, then
    to the terminal); the second empties the log and writes its own; then the
    first goes on. Its second message must land after the second run's
    messages, not at its old offset over them.

full_disk_said:
    The run's folder a small tmpfs that fills: filled by the run's own
    result (a new OUT, an old one, one of two names), or by another program
    while the run waits for its input. The log says why (status 1), OUT is
    as it was and nothing is left: the log holds room for its messages from
    its opening, and the run's unfinished result is given back before the
    message is written (seen where the log's room is refused, by strace).

two_runs_into_one_out:
    Two runs write into one OUT of two names: the first, held by strace in
    its write into OUT, holds a lock that the second waits for; let go, the
    first ends with OUT whole, then the second: OUT is the second run's whole
    result, under both names.
interrupted_then_failed:
    Ctrl-C while OUT of two names is written into: the run ends by it once
    OUT is whole; where that write fails (no room), the signal waits past the
    message, so the log says why (status 1) and, where OUT had changed, where
    the whole result is.

    tests/process/process_test.py PROGRAM [--sanitized]

The signals without /proc need root and unshare (util-linux) for the mount
namespace; without them they are sent with /proc, where the temporary has no
name, and that is a skip (tests/files.py). --sanitized: the program is built
with sanitizers, which need /proc: the signals are sent with it, and it says
so.
"""
import errno
import fcntl
import os
import pty
import random
import resource
import shutil
import signal
import subprocess
import sys
import termios
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from files import fail, left_out, read, run_parts, scrambled, skip, skip_test, write  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SANITIZED = "--sanitized" in sys.argv[2:]
# Every wait for a state the run shows ends within this, however loaded the
# machine; each takes milliseconds.
BOUND = 60

DATA = random.Random(20261213).randbytes(256 * 1024 + 17)
OLD = b"old contents\n"

# Every signal whose default action ends a process (Term and Core in
# signal(7)), but SIGKILL, which cannot be caught, and SIGXFSZ, which a run
# ignores so that a write past a file-size limit fails and is reported.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
          signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGPIPE,
          signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
          signal.SIGIO, signal.SIGPWR, signal.SIGSYS] + list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))


def name_of(sig):
    if signal.SIGRTMIN < sig <= signal.SIGRTMAX:
        return f"SIGRTMIN+{sig - signal.SIGRTMIN}"
    return signal.Signals(sig).name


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
        time.sleep(0.002)


def started(ignoring=None):
    """A preexec_fn: every ending signal at its default action but `ignoring`,
    none blocked, whatever the test was started with; no core file in the
    folder for the signals that make one."""
    def setup():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for sig in ENDING:
            signal.signal(sig, signal.SIG_IGN if sig == ignoring else signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
    return setup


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


def temporary_open(pid, folder):
    """Whether the run has a file open in OUT's folder other than OUT: the
    temporary, named or not."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith(folder + "/") and target != os.path.join(folder, "out"):
                return True
    except OSError:
        pass
    return False


# AddressSanitizer, in the sanitized build, takes SIGSEGV, SIGBUS and SIGFPE
# before the program starts, so that one started ignoring them would not be.
ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0:handle_sigbus=0:handle_sigfpe=0"])))


# LeakSanitizer cannot run under ptrace.
TRACED_ENV = dict(ENV, ASAN_OPTIONS=ENV["ASAN_OPTIONS"] + ":detect_leaks=0")


def held_run(cwd, fifo, outdir, prefix, ignoring=None):
    """A run that scrambles the FIFO into outdir/out, held with OUT's
    temporary open: (the process, the FIFO's writing end)."""
    child = subprocess.Popen(prefix + [PROGRAM, fifo, os.path.relpath(outdir, cwd) + "/out"], cwd=cwd, env=ENV,
                             preexec_fn=started(ignoring), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    writer = None
    try:
        writer = wait_for(lambda: writer_of(fifo), child)
        wait_for(lambda: temporary_open(child.pid, outdir), child)
        return child, writer
    except Stuck:
        if writer is not None:
            os.close(writer)
        child.kill()
        child.wait()
        raise


def ended(child, case):
    """The run's returncode (minus the signal that ended it), or None where it still runs."""
    try:
        return child.wait(timeout=BOUND)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        fail(f"{case}: still running after {BOUND} s")
        return None


def signal_cases(cwd, fifo, result, ignored, prefix):
    for sig in ENDING:
        case = f"{name_of(sig)}{' started ignored' if ignored else ''}"
        # A folder of its own: what one case leaves does not show in the next.
        outdir = os.path.join(cwd, f"{'ignored' if ignored else 'caught'}-{name_of(sig)}")
        os.mkdir(outdir)
        out = os.path.join(outdir, "out")
        write(out, OLD)
        try:
            child, writer = held_run(cwd, fifo, outdir, prefix, sig if ignored else None)
        except Stuck as e:
            fail(f"{case}: {e}")
            continue
        os.kill(child.pid, sig)
        if ignored:
            try:
                with os.fdopen(os.dup(writer), "wb") as feed:
                    feed.write(DATA)
            except BrokenPipeError:
                pass  # the run is gone; its status says how
        os.close(writer)
        status = ended(child, case)
        if status is None:
            continue
        expected = (0, result) if ignored else (-sig, OLD)
        if (status, read(out)) != expected:
            how = f"killed by {name_of(-status)}" if status < 0 else f"status {status}"
            fail(f"{case}: {how}, OUT {'as it was' if read(out) == OLD else 'changed'}; "
                 f"expected {'status 0 and the result' if ignored else 'killed by it, OUT as it was'}")
        if sorted(os.listdir(outdir)) != ["out"]:
            fail(f"{case}: OUT's folder holds {sorted(os.listdir(outdir))}")


# Runs the command that follows in a mount namespace of its own where /proc
# is covered by an empty tmpfs, as the same process (sh and unshare exec).
WITHOUT_PROC = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$0" "$@"']


def without_proc():
    """The prefix that runs a command where /proc is hidden, or [] where
    that cannot be made (not root, no unshare)."""
    hidden = "the ending signals where /proc is hidden"
    if SANITIZED:
        left_out(hidden, "the sanitizers need /proc: sent with it, where the temporary has no name")
        return []
    if shutil.which("unshare") is not None:
        probe = subprocess.run(WITHOUT_PROC + ["test", "!", "-e", "/proc/self"], capture_output=True, text=True)
        if probe.returncode == 0:
            return WITHOUT_PROC
    skip(hidden, "no mount namespace without /proc here (needs root and unshare): sent with /proc, where the "
         "temporary has no name")
    return []


def ending_signals(work):
    fifo = os.path.join(work, "in.fifo")
    os.mkfifo(fifo)
    result = scrambled(PROGRAM, DATA)
    cwd = os.path.join(work, "plain")
    os.mkdir(cwd)
    prefix = without_proc()
    signal_cases(cwd, fifo, result, ignored=False, prefix=prefix)
    signal_cases(cwd, fifo, result, ignored=True, prefix=prefix)


def two_runs_share_the_log(work):
    case = "two runs in one folder"
    folder = os.path.join(work, "log")
    os.mkdir(folder)
    log = os.path.join(folder, "brenvex.log")
    # IN missing, with -c: the search's message, then the pass's.
    args = [PROGRAM, "missing", "out", "-c", "x"]
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(args, cwd=folder, timeout=BOUND, **quiet)
    alone = read(log) or b""
    os.unlink(log)
    master, terminal = pty.openpty()
    try:
        termios.tcflow(terminal, termios.TCOOFF)
        first = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=terminal)
        try:
            held = wait_for(lambda: read(log), first)
        except Stuck as e:
            first.kill()
            first.wait()
            fail(f"{case}: the first run's first message: {e}")
            return
        subprocess.run([PROGRAM, "-h"], cwd=folder, timeout=BOUND, **quiet)
        second = read(log)
        termios.tcflow(terminal, termios.TCOON)
        if ended(first, case) is None:
            return
        if held == alone or not alone.startswith(held):
            fail(f"{case}: held after {held!r}, which is not the first of its messages {alone!r}")
        expected = second + alone[len(held):]
        if read(log) != expected:
            fail(f"{case}: the log holds {read(log)!r}, not {expected!r}")
    finally:
        os.close(terminal)
        os.close(master)


def no_room(out):
    return f"crypt: error: writing: {out} : {os.strerror(errno.ENOSPC)}\n".encode()


def small_tmpfs(folder, size):
    """A tmpfs of `size` mounted on folder (made here); False where it cannot be."""
    os.mkdir(folder)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "none", folder],
                          capture_output=True).returncode == 0


def full_disk_said(work):
    """The run's folder on a disk that fills: the log says so, whoever filled it."""
    what = "a full disk said in the log"
    full = os.path.join(work, "full")
    if os.geteuid() != 0 or not small_tmpfs(full, "16m"):
        return skip(what, "needs root, to mount a small tmpfs")
    try:
        big = os.path.join(work, "big")
        write(big, random.Random(1).randbytes(40 << 20))
        # The run's own result fills it: a new OUT, an old one, one of two
        # names; and where the log's room could not be reserved (the first
        # fallocate, the log's, refused as some file systems refuse it), the
        # room the result took is given back before the message.
        unreserved = ["strace", "-o", "/dev/null", "-e", "inject=fallocate:error=EOPNOTSUPP:when=1"]
        if shutil.which("strace") is None:
            skip(f"{what}, the log's room not reserved", "needs strace")
        for names, prefix in (((), []), (("out",), []), (("out", "out2"), []), ((), unreserved)):
            if prefix and shutil.which("strace") is None:
                continue
            case = (f"{what}, the run's result 40 MiB, OUT {'new' if not names else f'of {len(names)} name(s)'}"
                    f"{', the log not reserved' if prefix else ''}")
            if names:
                write(os.path.join(full, names[0]), OLD)
            for name in names[1:]:
                os.link(os.path.join(full, names[0]), os.path.join(full, name))
            status = subprocess.run(prefix + [PROGRAM, big, "out"], cwd=full, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=BOUND, env=TRACED_ENV if prefix else ENV).returncode
            log = read(os.path.join(full, "brenvex.log"))
            if (status, log) != (1, no_room("out")):
                fail(f"{case}: status {status}, log {log!r}")
            if sorted(os.listdir(full)) != sorted(("brenvex.log",) + names):
                fail(f"{case}: the folder holds {sorted(os.listdir(full))}")
            if any(read(os.path.join(full, name)) != OLD for name in names):
                fail(f"{case}: OUT changed")
            for name in names:
                os.unlink(os.path.join(full, name))
        # Another program fills it while the run waits for its input: the
        # run's result has taken no room that it could give back.
        case = f"{what}, filled by another program"
        fifo = os.path.join(work, "filled.fifo")
        os.mkfifo(fifo)
        try:
            child, writer = held_run(full, fifo, full, [])
        except Stuck as e:
            return fail(f"{case}: {e}")
        filler = os.path.join(full, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(bytes(1 << 16))
                    f.flush()
            except OSError:
                pass
        try:
            os.write(writer, DATA)
        except BrokenPipeError:
            pass
        os.close(writer)
        status = ended(child, case)
        log = read(os.path.join(full, "brenvex.log"))
        if (status, log) != (1, no_room("./out")):
            fail(f"{case}: status {status}, log {log!r}")
        os.unlink(filler)
        os.unlink(fifo)
    finally:
        subprocess.run(["umount", full], check=False)


def waits_for_lock(path, child):
    """Whether the run `child` waits for a lock on the file `path`, as
    /proc/locks shows a waiter ("->"); raises Stuck where it ended instead."""
    st = os.stat(path)
    device = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    if child.poll() is not None:
        raise Stuck(f"it ended with status {child.returncode} without waiting")
    with open("/proc/locks") as f:
        return any("->" in line and device in line.split() for line in f)


def two_runs_into_one_out(work):
    """Two runs write into one OUT of two names: the first is held by strace
    after its second write into OUT; the second must wait for it, and OUT
    ends as the second's whole result."""
    case = "two runs into one OUT of two names"
    if shutil.which("strace") is None:
        return skip(case, "needs strace")
    folder = os.path.join(work, "two")
    os.mkdir(folder)
    first_in, second_in = (random.Random(seed).randbytes(20 << 20) for seed in (1, 2))
    write(os.path.join(folder, "in1"), first_in)
    write(os.path.join(folder, "in2"), second_in)
    out = os.path.join(folder, "out")
    write(out, OLD)
    os.link(out, os.path.join(folder, "out2"))
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    # The whole result goes into OUT by copy_file_range, 8 MiB at a time.
    tracer = subprocess.Popen(["strace", "-o", "/dev/null", "-e", "inject=copy_file_range:delay_exit=60000000:when=2",
                               PROGRAM, "in1", "out"], cwd=folder, env=TRACED_ENV, **quiet)
    second = None
    try:
        wait_for(lambda: read(out) != OLD, tracer)
        second = subprocess.Popen([PROGRAM, "in2", "out"], cwd=folder, env=ENV, **quiet)
        wait_for(lambda: waits_for_lock(out, second), second)
    except Stuck as e:
        fail(f"{case}: the second run while the first is held: {e}")
    finally:
        tracer.kill()  # the first run goes on from where it was held
        tracer.wait()
    if second is None:
        return
    statuses = ended(second, case)
    expected = scrambled(PROGRAM, second_in)
    if statuses != 0 or read(out) != expected or read(os.path.join(folder, "out2")) != expected:
        got = read(out)
        what = {expected: "the second run's result", scrambled(PROGRAM, first_in): "the first run's result"}
        fail(f"{case}: the second run's status {statuses}, OUT holds {what.get(got, 'neither run`s whole result')}")


def interrupted_then_failed(work):
    """SIGINT comes with the first or second write into OUT, which fails or
    not."""
    case = "Ctrl-C while OUT is written into"
    if shutil.which("strace") is None:
        return skip(case, "needs strace")
    folder = os.path.join(work, "interrupted")
    os.mkdir(folder)
    data = random.Random(3).randbytes(20 << 20)
    write(os.path.join(folder, "in"), data)
    out = os.path.join(folder, "out")
    # The whole result goes into OUT by copy_file_range, 8 MiB at a time: the
    # first write fails with OUT as it was, the second with OUT changed; a
    # write that does not fail makes OUT whole, then the signal ends the run.
    for when, error in ((1, ":error=ENOSPC"), (2, ":error=ENOSPC"), (1, "")):
        write(out, OLD)
        os.link(out, os.path.join(folder, "out2"))
        status = subprocess.run(["strace", "-o", "/dev/null", "-e",
                                 f"inject=copy_file_range{error}:signal=SIGINT:when={when}", PROGRAM, "in", "out"],
                                cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND,
                                env=TRACED_ENV).returncode
        log = read(os.path.join(folder, "brenvex.log"))
        kept = sorted(set(os.listdir(folder)) - {"in", "out", "out2", "brenvex.log"})
        expected = (1, no_room("out")) if error else (-signal.SIGINT, b"")
        if when == 2 and len(kept) == 1:
            said = f"The whole result is in {os.path.join(folder, kept[0])}; write it into OUT to finish.\n"
            expected = (1, expected[1] + said.encode())
        leaves = 1 if error and when == 2 else 0
        if (status, log) != expected or len(kept) != leaves or (error and when == 1 and read(out) != OLD):
            fail(f"{case} (write {when}{error}): status {status}, log {log!r}, left {kept}")
        whole = scrambled(PROGRAM, data)
        if (kept and read(os.path.join(folder, kept[0])) != whole) or (not error and read(out) != whole):
            fail(f"{case} (write {when}{error}): the whole result is not where it should be")
        for name in kept + ["out2"]:
            os.unlink(os.path.join(folder, name))


def main():
    if not sys.platform.startswith("linux"):
        skip_test("process test", "Linux only")
    parts = (ending_signals, two_runs_share_the_log, full_disk_said, two_runs_into_one_out, interrupted_then_failed)
    return run_parts("process test", parts)


if __name__ == "__main__":
    sys.exit(main())
