// The packer's block encoder: the search for matches in one block and the
// instructions that write them.
#include "lzo1x_pack_block.h"

#include "lzo1x_byte_order.h"

#include <cstring>

namespace corvane::lzo1x_detail {

namespace {

unsigned lowest_set_byte(std::uint64_t v)
{
    return unsigned(__builtin_ctzll(v)) / 8;
}

// Writes the count of a literal run of `count` bytes (4 or more, or the
// run before a block's first match) and returns the new end.
unsigned char* put_run_length(unsigned char* op, std::size_t count)
{
    if (count <= 18) {
        *op++ = static_cast<unsigned char>(count - 3);
        return op;
    }
    std::size_t rest = count - 18;
    *op++ = 0;
    while (rest > 255) {
        rest -= 255;
        *op++ = 0;
    }
    *op++ = static_cast<unsigned char>(rest);
    return op;
}

// The extra length bytes of a long match.
unsigned char* put_long_length(unsigned char* op, std::size_t rest)
{
    while (rest > 255) {
        rest -= 255;
        *op++ = 0;
    }
    *op++ = static_cast<unsigned char>(rest);
    return op;
}

} // namespace

block_result pack_block(const unsigned char* in, std::size_t length, bool first, unsigned char* out,
                        std::uint16_t* dictionary)
{
    std::memset(dictionary, 0, dictionary_entries * sizeof *dictionary);
    const std::size_t limit = length - block_tail;
    unsigned char* op = out;
    std::size_t pos = first ? 4 : 0;
    std::size_t anchor = 0; // start of the literals not yet written
    block_result result{false, 0, 0, 0, 0};

    for (;;) {
        // Skip ahead faster the longer nothing has matched.
        pos += 1 + ((pos - anchor) >> 5);
        for (;;) {
            if (pos >= limit) {
                result.body = std::size_t(op - out);
                result.trail = length - anchor;
                return result;
            }
            ++result.tries;
            std::uint32_t word = load_le32(in + pos);
            std::uint32_t slot = std::uint32_t(word * 0x1824429du) >> (32 - dictionary_bits);
            // An empty entry is 0, the block's start, and is tried as it is.
            std::size_t candidate = dictionary[slot];
            dictionary[slot] = static_cast<std::uint16_t>(pos);
            if (load_le32(in + candidate) != word)
                break;

            std::size_t run = pos - anchor;
            if (!result.matched) {
                result.matched = true;
                result.lead = run;
            } else if (run > 0) {
                if (run <= 3)
                    op[-2] = static_cast<unsigned char>(op[-2] | run);
                else
                    op = put_run_length(op, run);
                // A short run moves as 16 bytes: the match is 20 bytes or
                // more before the block's end, and the slot has room.
                if (run <= 16)
                    std::memcpy(op, in + anchor, 16);
                else
                    std::memcpy(op, in + anchor, run);
                op += run;
            }

            // The match runs to the first differing byte, but stops at a
            // multiple of 8 past 4 once it reaches the search limit.
            std::size_t match = 4;
            std::uint64_t diff = load_le64(in + pos + 4) ^ load_le64(in + candidate + 4);
            bool capped = false;
            if (diff == 0) {
                do {
                    match += 8;
                    diff = load_le64(in + pos + match) ^ load_le64(in + candidate + match);
                    if (pos + match >= limit) {
                        capped = true;
                        break;
                    }
                } while (diff == 0);
            }
            if (!capped)
                match += lowest_set_byte(diff);

            std::size_t distance = pos - candidate;
            pos += match;
            anchor = pos;
            if (match <= short_match_length && distance <= short_match_distance) {
                std::size_t d = distance - 1;
                *op++ = static_cast<unsigned char>(((match - 1) << 5) | ((d & 7) << 2));
                *op++ = static_cast<unsigned char>(d >> 3);
            } else if (distance <= near_match_distance) {
                std::size_t d = distance - 1;
                if (match <= near_match_length) {
                    *op++ = static_cast<unsigned char>(near_match_code | (match - 2));
                } else {
                    *op++ = near_match_code;
                    op = put_long_length(op, match - near_match_length);
                }
                *op++ = static_cast<unsigned char>(d << 2);
                *op++ = static_cast<unsigned char>(d >> 6);
            } else {
                std::size_t d = distance - near_match_distance;
                unsigned char high = static_cast<unsigned char>((d >> 11) & 8);
                if (match <= far_match_length) {
                    *op++ = static_cast<unsigned char>(far_match_code | high | (match - 2));
                } else {
                    *op++ = static_cast<unsigned char>(far_match_code | high);
                    op = put_long_length(op, match - far_match_length);
                }
                *op++ = static_cast<unsigned char>(d << 2);
                *op++ = static_cast<unsigned char>(d >> 6);
            }
        }
    }
}

} // namespace corvane::lzo1x_detail
