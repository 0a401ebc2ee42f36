// Little-endian words read and written on any machine: the LZO1X stream
// and the packed header both store them so.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvane {

// The four bytes at `p` as a little-endian number.
inline std::uint32_t load_le32(const unsigned char* p)
{
    std::uint32_t w;
    std::memcpy(&w, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

inline std::uint64_t load_le64(const unsigned char* p)
{
    return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}

// Stores `value` as the four little-endian bytes at `p`.
inline void store_le32(unsigned char* p, std::uint32_t value)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    std::memcpy(p, &value, 4);
}

} // namespace corvane
