// The key stream: pure functions of an offset and a buffer. The pass that
// applies it to files is in pass.cpp; the library takes this alone.
#include "crypt.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

// A 32-bit x86 build cannot assume SSE2 (32-bit Windows runs on processors
// without it): it compiles the XOR for SSE2 all the same and takes it only
// where the processor has it.
#if defined(__i386__) && !defined(__SSE2__)
#define SSE2_CHOSEN_AT_RUN_TIME
#include <cpuid.h>
#endif

namespace {

// Between two wraps of offset x CRYPT_MULTIPLIER past 2^32 (one every 174,005
// or 174,006 offsets), r = product mod CRYPT_MODULUS steps by +CRYPT_MULTIPLIER
// modulo the prime CRYPT_MODULUS. So the key stream is a window into one cycle:
// KEY_CYCLE[j] is the key byte of r = j x CRYPT_MULTIPLIER mod CRYPT_MODULUS.
constexpr std::uint32_t N = CRYPT_MODULUS;
constexpr std::uint64_t TWO_TO_THE_32 = std::uint64_t{1} << 32;

constexpr std::uint64_t power_mod(std::uint64_t base, std::uint64_t exponent) {
    std::uint64_t result = 1;
    for (base %= N; exponent > 0; exponent >>= 1, base = base * base % N)
        if (exponent & 1) result = result * base % N;
    return result;
}

constexpr std::array<std::uint8_t, N> make_key_cycle() {
    std::array<std::uint8_t, N> cycle{};
    for (std::uint32_t j = 0; j < N; ++j) cycle[j] = key_byte(j);  // j < 2^32 / CRYPT_MULTIPLIER: no wrap yet
    return cycle;
}
constexpr std::array<std::uint8_t, N> KEY_CYCLE = make_key_cycle();

// Each wrap subtracts 2^32 from the product, which moves the index back by
// 2^32 / CRYPT_MULTIPLIER modulo N (the inverse by Fermat: N is prime).
constexpr std::uint64_t WRAP_SHIFT = TWO_TO_THE_32 % N * power_mod(CRYPT_MULTIPLIER, N - 2) % N;

// Kept apart so that the compiler sees two unaliased ranges and vectorises it;
// unrolled so that the loop's own count and branch are spread over 64 bytes.
#ifdef SSE2_CHOSEN_AT_RUN_TIME
__attribute__((target("sse2")))
#endif
void xor_into(std::uint8_t* __restrict dst, const std::uint8_t* __restrict key, std::size_t len) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < len; ++i) dst[i] ^= key[i];
}

// Through std::memcpy, so that no load depends on alignment.
void xor_word(std::uint8_t* dst, const std::uint8_t* key) {
    std::uint32_t d = 0;
    std::uint32_t k = 0;
    std::memcpy(&d, dst, 4);
    std::memcpy(&k, key, 4);
    d ^= k;
    std::memcpy(dst, &d, 4);
}

// Four bytes at a time in general-purpose registers, for a 32-bit x86
// processor without SSE2 (there GCC makes xor_into a word loop only when both
// ranges are 4-byte aligned, and a byte loop otherwise); 64 bytes per step so
// that the loop's count and branch are spread over 16 words. Not inlined: in
// apply_key, 32-bit x86 runs out of registers and the loop reloads its end
// from the stack.
[[gnu::noinline]] void xor_words(std::uint8_t* __restrict dst, const std::uint8_t* __restrict key, std::size_t len) {
    constexpr std::size_t STEP = 64;
    std::size_t i = 0;
    for (; len - i >= STEP; i += STEP)
        for (std::size_t w = 0; w < STEP; w += 4) xor_word(dst + i + w, key + i + w);
    for (; len - i >= 4; i += 4) xor_word(dst + i, key + i);
    for (; i < len; ++i) dst[i] ^= key[i];
}

#ifdef SSE2_CHOSEN_AT_RUN_TIME
// Asked once: cpuid can take microseconds under a hypervisor. A constant-
// initialised atomic rather than a function-local static, so that no start-up
// code or guard has to have run before crypt_block is called.
enum : int { SSE2_UNKNOWN, SSE2_ABSENT, SSE2_PRESENT };
std::atomic<int> sse2_support{SSE2_UNKNOWN};

bool has_sse2() {
    int support = sse2_support.load(std::memory_order_relaxed);
    if (support == SSE2_UNKNOWN) {
        unsigned eax = 0;
        unsigned ebx = 0;
        unsigned ecx = 0;
        unsigned edx = 0;
        // __get_cpuid checks first that the processor has cpuid at all.
        const bool sse2 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE2) != 0;
        support = sse2 ? SSE2_PRESENT : SSE2_ABSENT;
        sse2_support.store(support, std::memory_order_relaxed);
    }
    return support == SSE2_PRESENT;
}
#endif

using XorFunction = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);

// crypt_block's walk through the key cycle, with the XOR it is given.
template <XorFunction XOR>
void apply_key(std::uint32_t offset, std::uint8_t* buf, std::size_t len) {
    while (len > 0) {
        const std::uint64_t wraps = std::uint64_t{offset} * CRYPT_MULTIPLIER >> 32;
        // First offset of the next wrap; at most 2^32, where offset itself wraps to 0.
        const std::uint64_t next_wrap = ((wraps + 1) * TWO_TO_THE_32 + CRYPT_MULTIPLIER - 1) / CRYPT_MULTIPLIER;
        std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(len, next_wrap - offset));
        std::size_t j = static_cast<std::size_t>((offset % N + N - wraps * WRAP_SHIFT % N) % N);
        len -= run;
        offset += static_cast<std::uint32_t>(run);
        while (run > 0) {
            const std::size_t n = std::min<std::size_t>(run, N - j);
            XOR(buf, KEY_CYCLE.data() + j, n);
            buf += n;
            run -= n;
            j = 0;
        }
    }
}

}  // namespace

void crypt_block(std::uint32_t offset, std::uint8_t* buf, std::size_t len) {
#ifdef SSE2_CHOSEN_AT_RUN_TIME
    if (!has_sse2()) {
        apply_key<xor_words>(offset, buf, len);
        return;
    }
#endif
    apply_key<xor_into>(offset, buf, len);
}

void crypt_block_words(std::uint32_t offset, std::uint8_t* buf, std::size_t len) {
    apply_key<xor_words>(offset, buf, len);
}
