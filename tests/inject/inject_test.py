#!/usr/bin/env python3
"""Every file system call a run makes, made to fail in turn.

For each way of running brenvex (a new OUT, an old OUT, -c with the marker
absent and found, found with IN on another file system, IN as OUT, an OUT
written in place), the run is first traced to learn the calls it makes. Then each call's Nth occurrence is made to fail
(strace -e inject=CALL:error=EIO:when=N), once and from then on (when=N+: a
dead or full disk), with ENOSPC too where a call can run out of space. Long
runs of one call are sampled: the first few, the last few, a few between.

After each run: IN is untouched, OUT is as it was (absent when new) or
whole, or, written into, the whole result is left under a name of its own
that the log gives; nothing else is left beside them or in the temporary
folder, the status is 0 or 1, a status 1 has its reason in the log (unless
the log itself could not be made or written), and a status 0 never comes
while a write, flush, link or rename keeps failing, nor, where nothing is
tried again (without -c), after one failed once.

    tests/inject/inject_test.py PROGRAM [--sanitized]

--sanitized: the program is built with sanitizers, whose own calls (their
start-up's, and the pipe they probe memory through, from either thread at
its own moment) are not the program's: the failures start after their
start-up, and a run where one of theirs was made to fail, or none at all
(theirs shift the count), says nothing.

Needs strace. Without it, it says so and is skipped (tests/files.py).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from files import TEMPORARY_PREFIX, exit_status, fail, scrambled, skip, skip_test  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SANITIZED = "--sanitized" in sys.argv[2:]

# The calls a run makes on files, under the names strace gives them.
CALLS = [
    "openat", "read", "write", "pread64", "close", "fsync", "fdatasync", "rename", "renameat", "renameat2",
    "linkat", "unlinkat", "fchmod", "fchown", "newfstatat", "fstat", "statx", "fstatfs", "readlinkat",
    "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr", "ftruncate", "dup", "dup2", "access", "lseek",
    "ioctl", "copy_file_range",
]
# Calls that can run out of space.
SPACE = {"openat", "write", "fsync", "fdatasync", "rename", "renameat", "renameat2", "linkat", "fsetxattr",
         "ftruncate", "copy_file_range"}
# Where one of these fails, even once, the result is not known to be whole
# and on disk: nothing retries them.
ESSENTIAL = {"write", "fsync", "fdatasync", "rename", "renameat", "renameat2", "linkat", "copy_file_range"}

NOBODY = 65534
# Past the few MiB after which a run starts its writeback, so that is in the trace too.
DATA = bytes(i % 251 for i in range((4 << 20) + 17))
MARKED = b"keep me as I am\n" + DATA
OLD = b"old contents\n"


TEST = "injection test"
if shutil.which("strace") is None:
    skip_test(TEST, "needs strace (Debian: strace)")
probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "inject=getpid:retval=1", "true"],
                       capture_output=True)
if probe.returncode != 0:
    skip_test(TEST, "strace cannot trace here (ptrace is not allowed)")

WHOLE = scrambled(PROGRAM, DATA)
AS_ROOT = os.geteuid() == 0

# A folder on another file system than the runs' own, for an IN there: the
# kernel does not copy between two file systems, so the -c copy goes through
# the program's own loop, which one file system never shows.
ELSEWHERE = "elsewhere"
OTHER_FILE_SYSTEMS = ["/dev/shm"]


@dataclass(frozen=True)
class Scenario:
    name: str
    files: dict  # before the run: name to bytes
    args: list
    out: str
    whole: bytes  # OUT when whole
    # In place: OUT's folder takes no new file, and the run is made as nobody.
    as_nobody: bool = False


SCENARIOS = [
    Scenario("new OUT", files={"in": DATA}, args=["in", "out"], out="out", whole=WHOLE),
    Scenario("old OUT", files={"in": DATA, "out": OLD}, args=["in", "out"], out="out", whole=WHOLE),
    Scenario("-c, marker absent", files={"in": DATA, "out": OLD}, args=["in", "out", "-c", "absent marker"], out="out",
             whole=WHOLE),
    Scenario("-c, marker found", files={"marked": MARKED, "out": OLD}, args=["marked", "out", "-c", "keep me"],
             out="out", whole=MARKED),
    Scenario("IN as OUT", files={"in": DATA}, args=["in", "in"], out="in", whole=WHOLE),
    # A folder that takes no new file: OUT receives the whole result itself,
    # made whole in the temporary folder first, and named there before OUT
    # changes, so that a failure part way leaves it there.
    Scenario("in place", files={"in": DATA, "locked/out": OLD}, args=["in", "locked/out"], out="locked/out",
             whole=WHOLE, as_nobody=True),
    Scenario("-c, marker found, IN on another file system", files={f"{ELSEWHERE}/marked": MARKED, "out": OLD},
             args=[f"{ELSEWHERE}/marked", "out", "-c", "keep me"], out="out", whole=MARKED),
]


def other_file_system(work):
    """A fresh folder on another file system than work's, or None."""
    for place in OTHER_FILE_SYSTEMS:
        if os.path.isdir(place) and os.access(place, os.W_OK) and os.stat(place).st_dev != os.stat(work).st_dev:
            return tempfile.mkdtemp(prefix="brenvex_inject_", dir=place)
    return None


def prepare(root, files, as_nobody, other=None):
    shutil.rmtree(root, ignore_errors=True)
    os.mkdir(root)
    shutil.rmtree(tmp_of(root), ignore_errors=True)
    os.mkdir(tmp_of(root))
    os.chmod(tmp_of(root), 0o1777)
    if other:  # reached through a link, so that IN is listed and checked with the rest
        shutil.rmtree(other, ignore_errors=True)
        os.mkdir(other)
        os.symlink(other, os.path.join(root, ELSEWHERE))
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if data == OLD:  # an attribute for the result to carry, where the file system has them
            try:
                os.setxattr(path, "user.note", b"kept")
            except OSError:
                pass
    if as_nobody:
        if AS_ROOT:
            for dirpath, dirnames, filenames in os.walk(root):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                    os.chown(name, NOBODY, NOBODY)
        os.chmod(os.path.join(root, "locked"), 0o555)


# The runs' temporary folder, where the result is made whole apart, and kept
# when the write into OUT fails part way.
TMP = "tmp"


def run(program, root, args, as_nobody, inject=None):
    # -f: with -c a second thread reads IN for the search.
    command = ["strace", "-f", "-qq", "-o", "/dev/null"]
    if as_nobody and AS_ROOT:
        command += ["-u", "nobody"]
    if inject:
        command += ["-e", "trace=" + inject.split(":")[0], "-e", "inject=" + inject]
    if SANITIZED:
        command[command.index("/dev/null")] = os.path.join(root, "..", "injected")
        command.insert(1, "-y")
    status = subprocess.run(command + [program] + args, cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=traced_env(root)).returncode
    if SANITIZED and inject:
        # A call another thread interrupted is in two lines: its start names
        # the file, its end says whether it was made to fail.
        injected, started = [], {}
        with open(os.path.join(root, "..", "injected")) as f:
            for line in f:
                thread, _, rest = line.partition(" ")
                if "<unfinished ...>" in rest:
                    started[thread] = rest
                    continue
                if "resumed>" in rest:
                    rest = started.pop(thread, "") + rest
                if "(INJECTED)" in rest:
                    injected.append(rest)
        # Their calls shift the count: none of the program's may have failed,
        # or one of theirs.
        if not injected or any("<pipe:" in call for call in injected):
            return None
    return status


def traced_env(root):
    """The runs' environment: their temporary folder, and, sanitized, no leak
    check, which cannot work under a tracer."""
    env = dict(os.environ, TMPDIR=tmp_of(root))
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def tmp_of(root):
    return os.path.join(os.path.dirname(root), TMP)


def occurrences(program, root, args, as_nobody):
    """Each call's occurrences that the program itself makes, after the
    loader's: {call: (first, last)}, counted as strace's when= counts; those
    that a run may see fail and still end well: {(call, n)}, the log's (its
    writes and its flush, whose failures the run cannot report) and the
    flush of a folder after a temporary's name was removed from it (OUT is
    whole and on disk by then)."""
    trace = os.path.join(root, "..", "trace")
    # fcntl too, for the program's first call of its own (it checks its
    # standard streams), which marks where a sanitizer's start-up ends.
    command = ["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=" + ",".join(CALLS + ["fcntl"])]
    if as_nobody and AS_ROOT:
        command += ["-u", "nobody"]
    subprocess.run(command + [program] + args, cwd=root, check=True, stdout=subprocess.DEVNULL,
                   env=traced_env(root))
    with open(trace) as f:
        # Each line starts with the thread's id; a call that another thread's
        # interrupted is counted at its start, not again where it resumes.
        lines = [re.sub(r"^[0-9]+ +", "", line) for line in f]
        lines = [line for line in lines if re.match(r"[a-z0-9_]+\(", line)]
    # The loader opens and reads the libraries the program needs; the
    # program's own calls start with the first other file it opens.
    library = re.compile(r'openat\(.*"[^"]*(\.so[.0-9]*|ld\.so\.cache)"')
    own = next(i for i, line in enumerate(lines) if line.startswith("openat(") and not library.match(line))
    if SANITIZED:
        own = next(i for i, line in enumerate(lines) if line.startswith("fcntl(0"))
    counts, first, incidental = {}, {}, set()
    removed = False  # a temporary's name was just removed
    for i, line in enumerate(lines):
        call = line[:line.index("(")]
        if call == "fcntl":
            continue
        counts[call] = counts.get(call, 0) + 1
        if i >= own and call not in first:
            first[call] = counts[call]
        if re.match(r"[a-z0-9]+\([0-9]+<[^>]*/brenvex\.log>", line) or (call == "fsync" and removed):
            incidental.add((call, counts[call]))
        if call in ("unlinkat", "fsync"):
            removed = call == "unlinkat" and TEMPORARY_PREFIX in line and line.rstrip().endswith("= 0")
    return {call: (first[call], counts[call]) for call in first}, incidental


def kernel_copied(work):
    """Whether the traced run's copy_file_range copied any bytes."""
    with open(os.path.join(work, "trace")) as f:
        return any(re.search(r"copy_file_range\(.*\) = [1-9]", line) for line in f)


def sample(first, last):
    """The first few, the last few and a few between."""
    span = last - first
    picks = {first, first + 1, first + 2, last - 2, last - 1, last,
             first + span // 4, first + span // 2, first + 3 * span // 4}
    return sorted(n for n in picks if first <= n <= last)


def listing(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def check(root, scenario, status, call, persistent, essential):
    """What is wrong after the run, or None. `essential`: whether a call that
    failed is one that the result depends on."""
    files, args, out, whole = scenario.files, scenario.args, scenario.out, scenario.whole
    found = listing(root)
    log = found.pop("brenvex.log", None)
    if status not in (0, 1):
        return f"status {status}"
    for name, data in files.items():
        if name == out:
            continue
        if found.get(name) != data:
            return f"{name} was changed"
    tmp = tmp_of(root)
    kept = {os.path.join(tmp, name): data for name, data in listing(tmp).items()}
    left = set(found) - set(files) - {out}
    if left or any(not os.path.basename(name).startswith(TEMPORARY_PREFIX) for name in kept):
        return f"left behind: {', '.join(sorted(left | set(kept)))}"
    for name, data in kept.items():
        # Kept where the write into OUT failed; left where it could not be removed.
        said = f"The whole result is in {name};" if status == 1 else f"The whole result is also in {name}:"
        if data != whole or said.encode() not in (log or b""):
            return f"status {status}, {name} kept, {'whole' if data == whole else 'not whole'}, log {log!r}"
    before = files.get(out)
    now = found.get(out)
    if now != whole and now != before and not kept:
        return f"{out} is neither as it was nor whole ({'absent' if now is None else f'{len(now)} bytes'})"
    if status == 0 and now != whole:
        return f"status 0, {out} not whole"
    # With -c the search runs beside the pass, on a second reading of IN of
    # its own: where that reading or the search's thread cannot be had, the
    # search is made alone first, then the copy or the pass, so a failure
    # once may then end well. Elsewhere nothing is tried again.
    # Where the marker turns up, the copy is made by copy_file_range, and the
    # writes that failed were of a scrambled result that was thrown away.
    copied = whole == files.get(args[0])
    if status == 0 and essential and (persistent or "-c" not in args) and not (copied and call == "write"):
        return f"status 0 though a {call} failed" + (" and kept failing" if persistent else "")
    # The log's own writing may be what fails.
    if status == 1 and log == b"" and call != "write":
        return "status 1 with nothing in the log"
    return None


def main():
    work = tempfile.mkdtemp(prefix="brenvex_inject_")
    os.chmod(work, 0o755)
    # Run from a copy in that folder, which another user can reach: the
    # build folder may be private (a checkout in /root).
    program = os.path.join(work, "brenvex")
    shutil.copy2(PROGRAM, program)
    runs = 0
    cleanup = [work]
    try:
        for scenario in SCENARIOS:
            name, files, args, as_nobody = scenario.name, scenario.files, scenario.args, scenario.as_nobody
            root = os.path.join(work, "run")
            if as_nobody and AS_ROOT:
                # Another user must reach the folder: not under a private TMPDIR.
                reach = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                        "test", "-x", work])
                if reach.returncode != 0:
                    skip(name, f"another user cannot reach {work}")
                    continue
            other = None
            if any(n.startswith(ELSEWHERE + "/") for n in files):
                other = other_file_system(work)
                if other is None:
                    skip(name, f"none of {', '.join(OTHER_FILE_SYSTEMS)} is another file system")
                    continue
                cleanup.append(other)
            prepare(root, files, as_nobody, other)
            calls, incidental = occurrences(program, root, args, as_nobody)
            if other and kernel_copied(work):
                fail(f"{name}: the kernel copied across file systems, so the loop is not tested")
            for call, (first, last) in sorted(calls.items()):
                errors = ["EIO", "ENOSPC"] if call in SPACE else ["EIO"]
                for n in sample(first, last):
                    for persistent in (False, True):
                        for error in errors:
                            prepare(root, files, as_nobody, other)
                            inject = f"{call}:error={error}:when={n}{'+' if persistent else ''}"
                            status = run(program, root, args, as_nobody, inject)
                            if status is None:
                                continue
                            runs += 1
                            failed = range(n, last + 1) if persistent else (n,)
                            essential = call in ESSENTIAL and any((call, m) not in incidental for m in failed)
                            wrong = check(root, scenario, status, call, persistent, essential)
                            if wrong:
                                fail(f"{name}, brenvex {' '.join(args)}, {inject}: {wrong}")
            print(f"{name}: {', '.join(f'{c} x{last - first + 1}' for c, (first, last) in sorted(calls.items()))}")
    finally:
        for dirpath, dirnames, filenames in os.walk(work):
            os.chmod(dirpath, 0o755)
        for folder in cleanup:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"{TEST}: {runs} runs")
    return exit_status(TEST)


if __name__ == "__main__":
    sys.exit(main())
