// What depends on the width of an address. libqox64.so (x86-64) and libqox.so (32-bit x86) are built
// from the same sources; this header is the one place where they differ, as constants computed from
// std::uintptr_t, so that the code using them reads the same for both and no #if is needed.
#ifndef QOX64_WIDTH_H
#define QOX64_WIDTH_H

#include <cstddef>
#include <cstdint>
#include <limits>

namespace width {

// Bits of an address: 64 in libqox64.so, 32 in libqox.so.
inline constexpr unsigned kAddressBits = std::numeric_limits<std::uintptr_t>::digits;
static_assert(kAddressBits == 64 || kAddressBits == 32, "qox is built for x86-64 and 32-bit x86 only");
inline constexpr bool kWide = kAddressBits == 64;

// The collector's address table splits an address into a segment part (the high bits; one bucket
// array per segment) and a hashed part (the low bits, hashed with 32-bit FNV-1a, most significant
// byte first). 64-bit: 32 / 32, one segment per 4 GiB. 32-bit: 8 / 24, one segment per 16 MiB and at
// most 256 of them. Both parts fit an unsigned 32-bit value.
inline constexpr unsigned kHashedBits = kWide ? 32 : 24;
inline constexpr unsigned kHashedBytes = kHashedBits / 8;
inline constexpr unsigned kSegmentBits = kAddressBits - kHashedBits;
inline constexpr std::uintptr_t kHashedMask = (std::uintptr_t{1} << kHashedBits) - 1;

constexpr std::uint32_t SegmentPart(std::uintptr_t address) noexcept {
    return static_cast<std::uint32_t>(address >> kHashedBits);
}
constexpr std::uint32_t HashedPart(std::uintptr_t address) noexcept {
    return static_cast<std::uint32_t>(address & kHashedMask);
}

// Sizes and counts from the configuration are 64-bit on both widths (the file is the same), while one
// allocation or container holds at most SIZE_MAX bytes or elements: 4 GiB - 1 in 32-bit. Pool
// arithmetic is done in 64 bits and checked with this before it is narrowed, so that a count x size
// beyond the 32-bit range fails as an allocation failure instead of wrapping to a small request.
inline constexpr std::uint64_t kMaxSize = std::numeric_limits<std::size_t>::max();

constexpr bool FitsSize(std::uint64_t value) noexcept { return value <= kMaxSize; }
constexpr bool FitsSize(std::int64_t value) noexcept {
    return value >= 0 && static_cast<std::uint64_t>(value) <= kMaxSize;
}

// A configured limit as a size: one beyond SIZE_MAX is as good as no limit, never the value modulo
// 2^32; a negative one is 0.
constexpr std::size_t LimitAsSize(std::int64_t value) noexcept {
    return value < 0 ? 0 : FitsSize(value) ? static_cast<std::size_t>(value) : static_cast<std::size_t>(kMaxSize);
}

}  // namespace width

#endif  // QOX64_WIDTH_H
