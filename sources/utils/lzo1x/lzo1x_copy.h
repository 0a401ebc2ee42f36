// The decoder's copies of literal runs and matches: exact ones, and wide
// ones that move 16 bytes at a time where the buffers have room past the
// end.
#pragma once

#include <cstddef>
#include <cstring>

namespace corvane::lzo1x_detail {

// Short copies move this many bytes at once where both buffers have them.
constexpr std::size_t margin = 16;
// A match is copied wide only from at least this far back, where each of
// its 16-byte steps reads only bytes written before it.
constexpr std::size_t wide_distance = 16;

// Copies `n` literal bytes; the caller has checked both buffers hold them.
// `out_left` is how far the copy may write: the bytes past n written by a
// wide copy are overwritten by the instructions that follow.
inline void copy_literals(unsigned char* out, std::size_t op, std::size_t out_left,
                          const unsigned char* in, std::size_t ip, std::size_t in_left,
                          std::size_t n)
{
    if (n <= margin && in_left >= margin && out_left >= margin)
        std::memcpy(out + op, in + ip, margin);
    else
        std::memcpy(out + op, in + ip, n);
}

// Copies the 1 to 3 literals after a match.
inline void copy_short_literals(unsigned char* out, std::size_t op, std::size_t out_left,
                                const unsigned char* in, std::size_t ip, std::size_t in_left,
                                std::size_t n)
{
    if (in_left >= 4 && out_left >= 4)
        std::memcpy(out + op, in + ip, 4);
    else
        for (std::size_t i = 0; i < n; ++i)
            out[op + i] = in[ip + i];
}

// Copies a match of `n` bytes from `distance` back; the caller has checked
// that the output holds them and that the source lies in it. `out_left` is
// how far the copy may write.
inline void copy_match(unsigned char* out, std::size_t op, std::size_t out_left,
                       std::size_t distance, std::size_t n)
{
    unsigned char* d = out + op;
    const unsigned char* s = d - distance;
    if (n <= margin && out_left >= margin) {
        if (distance >= margin) {
            std::memcpy(d, s, margin);
            return;
        }
        if (distance >= 8) {
            // The second half may read what the first just wrote, as a
            // match does.
            std::memcpy(d, s, 8);
            std::memcpy(d + 8, s + 8, 8);
            return;
        }
    }
    if (distance == 1) {
        std::memset(d, *s, n);
        return;
    }
    if (distance >= n) {
        std::memcpy(d, s, n);
        return;
    }
    // The bytes from s repeat every `distance`, so each copy may take
    // everything written since s, doubling the step.
    while (n > 0) {
        std::size_t step = std::size_t(d - s);
        if (step > n)
            step = n;
        std::memcpy(d, s, step);
        d += step;
        n -= step;
    }
}

// Copies a match of `n` bytes from `distance` (16 or more) back in steps of
// 16 bytes, up to 15 bytes past its end; the caller has checked that the
// output has room for n + 16 bytes and that the source lies in it. Each
// step may read what the one before just wrote, as a match does.
inline void copy_match_wide(unsigned char* out, std::size_t op, std::size_t distance, std::size_t n)
{
    unsigned char* d = out + op;
    const unsigned char* s = d - distance;
    std::memcpy(d, s, 16);
    if (__builtin_expect(n > 16, 0))
        for (std::size_t k = 16; k < n; k += 16)
            std::memcpy(d + k, s + k, 16);
}

// The 0 to 3 literals after a match, copied as 4 bytes whatever their
// count: the bytes past them are overwritten by what follows.
inline void copy_tail_wide(unsigned char* out, std::size_t op, const unsigned char* from)
{
    std::memcpy(out + op, from, 4);
}

} // namespace corvane::lzo1x_detail
