#!/usr/bin/env python3
"""What a replaced OUT keeps, and what a run leaves beside it, on real ext4
and XFS file systems in loop images, on Linux, as root.

(a) XFS, a folder with a default ACL, an OUT without an ACL: OUT is replaced
    and has no ACL after, as getfacl and getfattr show (XFS lists an inherited
    ACL under a second name too, and removing one removes both).
(b) Inode flags: an OUT with no atime updates and no dump (chattr +A +d) is
    replaced and keeps them; an immutable or append-only OUT (+i, +a) is
    refused and left as it was.
(c) An append-only folder (chattr +a), which lets no name be removed: an
    existing OUT there is written in place, and nothing else is left in it.

    tests/filesystems/filesystems_test.py PROGRAM

Needs root, loop devices, mkfs.ext4, mkfs.xfs, chattr, lsattr, setfacl,
getfacl and getfattr. Without them it says so and reports itself skipped
(status 77), or fails where BRENVEX_TOOLS_REQUIRED is set (CI).
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from files import read, scrambled, write  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
REQUIRED = bool(os.environ.get("BRENVEX_TOOLS_REQUIRED"))
MIB = 1 << 20
TOOLS = ("mkfs.ext4", "mkfs.xfs", "chattr", "lsattr", "setfacl", "getfacl", "getfattr")
# mkfs.xfs makes nothing smaller than 300 MiB; the image is sparse.
IMAGE_SIZES = {"ext4": 32 * MIB, "xfs": 320 * MIB}

DATA = random.Random(20240701).randbytes(256 * 1024 + 17)
OLD = b"old contents\n"

failures = []


def fail(what):
    failures.append(what)
    print(f"FAILED: {what}", flush=True)


def skip(why):
    print(f"filesystems test skipped: {why}", flush=True)
    sys.exit(1 if REQUIRED else 77)




def shell(command, cwd):
    return subprocess.run(command, cwd=cwd, shell=True, check=True, capture_output=True, text=True).stdout


def run(cwd, *args):
    """The program's status, and its log."""
    status = subprocess.run([PROGRAM, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True).returncode
    return status, read(os.path.join(cwd, "brenvex.log"))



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


def part_a(fs, mnt, result):
    case = f"(a) {fs}: an OUT without an ACL in a folder with a default ACL"
    folder = os.path.join(mnt, "a")
    os.mkdir(folder)
    shell("setfacl -d -m u:nobody:rw .", folder)
    write(os.path.join(mnt, "in"), DATA)
    before = old_out(folder, "setfacl -b out")
    status, log = run(mnt, "in", "a/out")
    expect_replaced(case, folder, before, result, status, log)


# chattr's flags on OUT: whether OUT is replaced keeping them, or refused.
FLAG_CASES = {"+A +d": True, "+i": False, "+a": False}


def part_b(fs, mnt, result):
    write(os.path.join(mnt, "in"), DATA)
    for flag, kept in FLAG_CASES.items():
        case = f"(b) {fs}: an OUT with chattr {flag}"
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


def part_c(fs, mnt, result):
    case = f"(c) {fs}: an OUT in an append-only folder"
    folder = os.path.join(mnt, "c")
    write(os.path.join(mnt, "in"), DATA)
    before = old_out(folder, "chattr +a .")
    try:
        status, log = run(mnt, "in", "c/out")
        out = os.path.join(folder, "out")
        if status != 0 or log != b"":
            fail(f"{case}: status {status}, log {log!r}")
        if read(out) != result:
            fail(f"{case}: OUT does not hold the result, log {log!r}")
        if os.stat(out).st_ino != before["inode"]:
            fail(f"{case}: replaced, not written in place")
        if sorted(os.listdir(folder)) != ["out"]:
            fail(f"{case}: the folder holds {sorted(os.listdir(folder))}, log {log!r}")
    finally:
        shell("chattr -a .", folder)


def main():
    if not sys.platform.startswith("linux"):
        skip("Linux only")
    if os.geteuid() != 0:
        skip("needs root, to mount file system images")
    if not os.path.exists("/dev/loop-control"):
        skip("needs loop devices (/dev/loop-control)")
    for tool in TOOLS:
        if shutil.which(tool) is None:
            skip(f"needs {tool} (Debian: e2fsprogs, xfsprogs, acl, attr)")
    work = tempfile.mkdtemp(prefix="brenvex_filesystems_")
    try:
        result = scrambled(PROGRAM, DATA)
        for fs, size in IMAGE_SIZES.items():
            image, mnt = os.path.join(work, f"{fs}.img"), os.path.join(work, fs)
            with open(image, "wb") as f:
                f.truncate(size)
            os.mkdir(mnt)
            subprocess.run([f"mkfs.{fs}", "-q", "-F" if fs == "ext4" else "-f", image], check=True,
                           capture_output=True)
            mounted = subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True, text=True)
            if mounted.returncode != 0:
                skip(f"cannot mount an {fs} image: {mounted.stderr.strip()}")
            try:
                for part in (part_a, part_b, part_c):
                    if part is not part_a or fs == "xfs":
                        part(fs, mnt, result)
            finally:
                subprocess.run(["umount", mnt], check=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"filesystems test: {len(failures)} failed" if failures else "filesystems test: all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
