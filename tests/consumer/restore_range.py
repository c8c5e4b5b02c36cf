"""A foreign-function user: loads the shared library with ctypes alone and
restores a range of a file that the brenvex command scrambled.
    restore_range.py LIBRARY SCRAMBLED ORIGINAL VERSION"""
import ctypes
import sys

library, scrambled_path, original_path, version = sys.argv[1:]
brenvex = ctypes.CDLL(library)
brenvex.brenvex_apply.argtypes = [ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t]
brenvex.brenvex_apply.restype = None
brenvex.brenvex_version.argtypes = []
brenvex.brenvex_version.restype = ctypes.c_char_p

assert brenvex.brenvex_version().decode() == version, brenvex.brenvex_version()
with open(scrambled_path, "rb") as f:
    scrambled = f.read()
with open(original_path, "rb") as f:
    original = f.read()
for at, length in [(0, 1), (12345, 54321), (len(original) // 2, len(original) - len(original) // 2)]:
    buffer = ctypes.create_string_buffer(scrambled[at:at + length], length)
    brenvex.brenvex_apply(at, buffer, length)
    assert buffer.raw == original[at:at + length], f"{length} bytes at {at} differ"
print(f"brenvex {version} through ctypes: ranges restored")
