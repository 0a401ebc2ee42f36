// The packer's block encoder: one block of the input, on its own, into a
// slot without its leading literal run (lzo1x_pack.cpp says why).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace corvane::lzo1x_detail {

constexpr std::size_t block_size = 49152;
// The search stops this far before a block's end, and so does a match.
constexpr std::size_t block_tail = 20;
constexpr unsigned dictionary_bits = 14;
constexpr std::size_t dictionary_entries = std::size_t(1) << dictionary_bits;
// What a block's output can take, leading literal run left out.
constexpr std::size_t slot_capacity = block_size + block_size / 16 + 64;

constexpr std::size_t short_match_length = 8;       // two-byte instructions up to here
constexpr std::size_t short_match_distance = 0x800; // and this far back
constexpr std::size_t near_match_distance = 0x4000;
constexpr std::size_t near_match_length = 33; // beyond it, the length takes extra bytes
constexpr std::size_t far_match_length = 9;
constexpr unsigned char near_match_code = 32;
constexpr unsigned char far_match_code = 16;

struct block_result {
    bool matched;      // false: the whole block is literals still to write
    std::size_t lead;  // literal bytes before the first match
    std::size_t body;  // bytes written into the slot
    std::size_t trail; // literal bytes after the last match
    std::size_t tries; // places looked up: how much work the block was
};

// Packs one block, `length` bytes at `in`, into `out` (slot_capacity
// bytes), leaving out the literals before its first match. The first block
// of the input starts its search 4 bytes later than the others, since
// nothing is pending before it.
block_result pack_block(const unsigned char* in, std::size_t length, bool first, unsigned char* out,
                        std::uint16_t* dictionary);

inline std::size_t block_count(std::size_t size)
{
    if (size <= block_tail)
        return 0;
    std::size_t full = size / block_size;
    return full + (size % block_size > block_tail ? 1 : 0);
}

inline std::size_t block_length(std::size_t size, std::size_t index)
{
    return std::min(block_size, size - index * block_size);
}

} // namespace corvane::lzo1x_detail
