#!/usr/bin/python3
"""Instructions per byte of crypt_block in Windows builds of brenvex.

Runs the executable's own crypt_block in a CPU emulator (Debian's
python3-unicorn and python3-pefile; /usr/bin/python3, which has them), on
256 KiB at every alignment of the buffer (16 classes) against every alignment
of the key window (16 classes, through the chunk offset), counts the
instructions it executes and checks the bytes against key_byte computed here
from its definition. Prints, per executable and processor, the most
instructions per byte over these 256 runs and their mean. A 32-bit build runs
twice: on a processor that reports SSE2 and on one that does not (cpuid
answered by the script; there, any MMX or SSE register in what ran is an
error). The address of crypt_block comes from the mingw-w64 nm, so the
executable must keep its symbols (the build tree's do; the packaged ones are
stripped).

    /usr/bin/python3 bench/kernel_insns.py EXE [EXE ...] [--segments]

--segments also times calls that stay inside one key cycle (32 KiB), where
each run keeps one buffer alignment against the key window throughout, and
prints that maximum too.
"""

import bisect
import random
import re
import subprocess
import sys

import pefile
from unicorn import UC_ARCH_X86, UC_HOOK_BLOCK, UC_HOOK_CODE, UC_HOOK_INSN, UC_MODE_32, UC_MODE_64, UC_PROT_ALL, Uc
from unicorn.x86_const import (UC_X86_INS_CPUID, UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                               UC_X86_REG_ESP, UC_X86_REG_R8, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSP)

LENGTH = 256 << 10
SEGMENT_LENGTH = 32 << 10
ALIGNMENTS = 16  # the widest register the XOR may use
STACK, STACK_SIZE = 0x10000000, 1 << 20
BUFFER = 0x20000000
RETURN = 0x30000000  # the emulation stops when crypt_block returns here

MULTIPLIER, MODULUS = 24683, 52711


def key_byte(offset):
    r = (offset * MULTIPLIER & 0xFFFFFFFF) % MODULUS
    h = r ^ (r >> 16)
    return (h ^ (h >> 8)) & 0xFF


class Build:
    """One executable: its image, crypt_block's address and its instructions."""

    def __init__(self, path):
        self.path = path
        pe = pefile.PE(path)
        machine = pe.FILE_HEADER.Machine
        if machine == 0x14C:
            self.bits, tools = 32, "i686-w64-mingw32-"
        elif machine == 0x8664:
            self.bits, tools = 64, "x86_64-w64-mingw32-"
        else:
            sys.exit(f"{path}: not an x86 PE file")
        self.base = pe.OPTIONAL_HEADER.ImageBase
        self.image = bytes(pe.get_memory_mapped_image(ImageBase=self.base))
        self.size = max(pe.OPTIONAL_HEADER.SizeOfImage, len(self.image)) + 0xFFF & ~0xFFF

        symbols = subprocess.run([tools + "nm", path], capture_output=True, text=True, check=True).stdout
        found = re.search(r"^([0-9a-f]+) T _?_Z11crypt_blockjPh[jmy]$", symbols, re.M)
        if not found:
            sys.exit(f"{path}: no crypt_block symbol (stripped?)")
        self.crypt_block = int(found.group(1), 16)

        # Every instruction's address and text, to count what a block of the
        # emulator holds without a callback per instruction.
        listing = subprocess.run([tools + "objdump", "-d", "--no-show-raw-insn", path], capture_output=True,
                                 text=True, check=True).stdout
        self.text = {}
        for line in listing.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
            if m:
                self.text[int(m.group(1), 16)] = m.group(2)
        self.addresses = sorted(self.text)

        self.blocks = {}

    def block(self, address, size):
        """The instructions in a block of the emulator and whether any uses an MMX or SSE register."""
        if (address, size) not in self.blocks:
            inside = self.addresses[bisect.bisect_left(self.addresses, address):bisect.bisect_left(
                self.addresses, address + size)]
            simd = [a for a in inside if "%xmm" in self.text[a] or "%mm" in self.text[a]]
            self.blocks[address, size] = (len(inside), simd[0] if simd else None)
        return self.blocks[address, size]


class Processor:
    """crypt_block of one build in an emulated processor, with or without SSE2."""

    def __init__(self, build, sse2):
        self.build, self.sse2 = build, sse2
        self.uc = Uc(UC_ARCH_X86, UC_MODE_32 if build.bits == 32 else UC_MODE_64)
        self.uc.mem_map(build.base, build.size, UC_PROT_ALL)
        self.uc.mem_write(build.base, build.image)
        self.uc.mem_map(STACK, STACK_SIZE)
        self.uc.mem_map(BUFFER, LENGTH + 0x10000)
        self.uc.mem_map(RETURN, 0x1000)
        self.count = 0
        self.simd = set()  # MMX or SSE instructions run on a processor said to lack SSE2
        self.uc.hook_add(UC_HOOK_BLOCK, self.on_block)
        if not sse2:
            self.uc.hook_add(UC_HOOK_INSN, self.on_cpuid, None, 1, 0, UC_X86_INS_CPUID)

    def on_block(self, _uc, address, size, _data):
        count, simd = self.build.block(address, size)
        self.count += count
        if simd is not None and not self.sse2:
            self.simd.add(simd)

    def on_cpuid(self, uc, _data):
        # A Pentium II: family 6, FPU to CMOV, MMX, FXSR; no SSE, no SSE2.
        leaf = uc.reg_read(UC_X86_REG_EAX)
        eax, edx = (1, 0) if leaf == 0 else (0x652, 0x0183FBFF) if leaf == 1 else (0, 0)
        for reg, value in ((UC_X86_REG_EAX, eax), (UC_X86_REG_EBX, 0), (UC_X86_REG_ECX, 0), (UC_X86_REG_EDX, edx)):
            uc.reg_write(reg, value)
        return True  # the hook answered; skip the instruction

    def call(self, offset, address, length):
        """Runs crypt_block(offset, address, length); returns the instructions it took."""
        top = STACK + STACK_SIZE - 0x1000
        if self.build.bits == 32:
            frame = b"".join(v.to_bytes(4, "little") for v in (RETURN, offset, address, length))
            self.uc.mem_write(top, frame)
            self.uc.reg_write(UC_X86_REG_ESP, top)
        else:
            self.uc.mem_write(top, RETURN.to_bytes(8, "little"))  # then 32 bytes of home space
            self.uc.reg_write(UC_X86_REG_RSP, top)
            self.uc.reg_write(UC_X86_REG_RCX, offset)
            self.uc.reg_write(UC_X86_REG_RDX, address)
            self.uc.reg_write(UC_X86_REG_R8, length)
        self.count = 0
        self.uc.emu_start(self.build.crypt_block, RETURN)
        return self.count

    def check_counting(self):
        """The count from blocks equals a count of every instruction, on a short call."""
        counted = [0]

        def on_code(_uc, _address, _size, _data):
            counted[0] += 1

        hook = self.uc.hook_add(UC_HOOK_CODE, on_code)
        by_blocks = self.call(3, BUFFER + 5, 4099)
        self.uc.hook_del(hook)
        if by_blocks != counted[0]:
            sys.exit(f"{self.build.path}: {by_blocks} instructions by blocks, {counted[0]} one by one")


def measure(processor, keys, length, first_offset):
    """Instructions per byte at each (key window, buffer) alignment; checks the bytes."""
    rng = random.Random(1)
    figures = []
    for key_alignment in range(ALIGNMENTS):
        offset = first_offset + key_alignment  # below the first product wrap the key window starts at the offset
        for skew in range(ALIGNMENTS):
            data = rng.randbytes(length)
            address = BUFFER + skew
            processor.uc.mem_write(address, data)
            instructions = processor.call(offset, address, length)
            out = bytes(processor.uc.mem_read(address, length))
            expected = keys[offset:offset + length]
            if int.from_bytes(out, "little") ^ int.from_bytes(data, "little") != int.from_bytes(expected, "little"):
                sys.exit(f"{processor.build.path}: wrong bytes at offset {offset}, buffer alignment {skew}")
            figures.append(instructions / length)
    return figures


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    segments = "--segments" in sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    keys = bytes(key_byte(o) for o in range(LENGTH + 2 * ALIGNMENTS + SEGMENT_LENGTH))
    for path in args:
        build = Build(path)
        for sse2 in (True, False) if build.bits == 32 else (True,):
            processor = Processor(build, sse2)
            processor.check_counting()
            figures = measure(processor, keys, LENGTH, 0)
            cpu = "x86-64" if build.bits == 64 else "i686, SSE2" if sse2 else "i686, no SSE2"
            line = (f"{path} ({cpu}): crypt_block {max(figures):.3f} instructions per byte at worst, "
                    f"{sum(figures) / len(figures):.3f} mean, over {len(figures)} alignments of 256 KiB")
            if segments:
                within = measure(processor, keys, SEGMENT_LENGTH, ALIGNMENTS)
                line += f"; within one key cycle {max(within):.3f} at worst, {sum(within) / len(within):.3f} mean"
            print(line)
            if processor.simd:
                first = min(processor.simd)
                sys.exit(f"{path}: MMX or SSE instructions run without SSE2, e.g. {first:x}: {build.text[first]}")


if __name__ == "__main__":
    main()
