// The C API over the program's own kernel.
#include "brenvex/brenvex.h"

#include <cstdint>

#include "crypt.hpp"

// The key depends on the offset modulo 2^32, and crypt_block carries the
// offset past 2^32 inside a buffer the same way.
void brenvex_apply(std::uint64_t offset, void* buf, std::size_t len) {
    crypt_block(static_cast<std::uint32_t>(offset), static_cast<std::uint8_t*>(buf), len);
}

const char* brenvex_version() { return BRENVEX_VERSION; }
