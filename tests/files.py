"""What the script tests share: files read and written whole, the
program's own scrambled result of some bytes, and its temporary's name."""
import os
import re
import subprocess
import tempfile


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
