"""What the script tests share: how a test fails, skips and ends, files read
and written whole, the program's own scrambled result of some bytes, and its
temporary's name.

A test says each failure as it finds it and goes on. What it cannot test
here for want of a tool or a privilege (strace, root, loop devices) it says
and skips. It ends with status 1 where anything failed, else 77 (ctest's
SKIP_RETURN_CODE) where anything was skipped, else 0. Where
BRENVEX_TOOLS_REQUIRED=1 (CI, whose machine has every tool), a skip fails
the test instead."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
TOOLS_REQUIRED = os.environ.get("BRENVEX_TOOLS_REQUIRED") == "1"

_failed = []
_skipped = []


def fail(what):
    _failed.append(what)
    print(f"FAILED: {what}", flush=True)


def skip(what, why):
    """`what` not tested here, for want of a tool or a privilege."""
    _skipped.append(what)
    print(f"{what}: skipped, {why}", flush=True)


def left_out(what, why):
    """`what` does not apply to this build (a sanitized one): said, and
    neither a skip nor a failure."""
    print(f"{what}: left out, {why}", flush=True)


def _status_of_a_skip():
    if TOOLS_REQUIRED:
        print("a skip fails the test where BRENVEX_TOOLS_REQUIRED=1", flush=True)
        return 1
    return SKIPPED


def skip_test(test, why):
    """The whole test skipped: it ends here."""
    print(f"{test} skipped: {why}", flush=True)
    sys.exit(_status_of_a_skip())


def exit_status(test):
    """What the test ends with, by what failed and what was skipped."""
    if _failed:
        print(f"{test}: failed", flush=True)
        return 1
    if _skipped:
        print(f"{test}: passed, but for what it skipped: {'; '.join(_skipped)}", flush=True)
        return _status_of_a_skip()
    return 0


def run_parts(test, parts):
    """Each part in turn, given one folder for them all (removed after),
    each said with the time it took; then the test's exit status."""
    work = tempfile.mkdtemp(prefix=f"brenvex_{test.split()[0]}_")
    try:
        for part in parts:
            start = time.monotonic()
            part(work)
            print(f"{part.__name__}: {time.monotonic() - start:.1f} s", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return exit_status(test)


def _temporary_prefix():
    """How a temporary beside OUT begins, read from the program's own
    src/temporary.hpp, so that the tests follow a change of its name."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "temporary.hpp")
    with open(header, encoding="utf-8") as f:
        return re.search(r'TEMPORARY_PREFIX\[\] = "([^"]+)"', f.read()).group(1)


TEMPORARY_PREFIX = _temporary_prefix()


def read(path):
    """A file's bytes, or None where it is missing."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def scrambled(program, data):
    """The whole result, as the program itself makes it where nothing fails."""
    with tempfile.TemporaryDirectory() as d:
        write(os.path.join(d, "in"), data)
        subprocess.run([program, "in", "out"], cwd=d, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return read(os.path.join(d, "out"))
