// The table of match forms through which the walk reads a match in one
// look-up where the input has room.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::lzo1x_detail {

// How one opcode reads, in one of three places: after a match that ends
// without literals (where an opcode below 16 starts a literal run and is
// not in this table), after a literal run of 4 or more, and after the 1 to
// 3 literals that end a match. With the opcode and the next three bytes
// as a little-endian word w, a match reaches back
//   far_base + near_part, near_part = base + ((w >> 8 & mask) << 3 >> shift),
// and is `length` bytes long: the opcode's own distance bits are in its
// base, the next byte or two are shifted into place by one variable shift.
// A near part below wide_distance sends the instruction to the exact
// path: the end marker, the forms whose length is counted in further bytes
// (their mask and base are 0), and the matches too close behind to be
// copied 16 bytes at a time (for the farthest form, also a few that are
// not, which the exact path copies as well). One table look-up stands for the branches between
// forms, which the data makes close to random.
struct match_form {
    std::uint16_t mask, base, far_base;
    std::uint8_t shift, length;
};

constexpr std::size_t form_places = 3;

struct match_forms {
    match_form at[form_places * 256];
};

constexpr match_form form_of(unsigned place, unsigned t)
{
    if (t >= 64) // 3 to 8 bytes, up to 2 KiB back
        return {0xff, std::uint16_t(1 + ((t >> 2) & 7)), 0, 0, std::uint8_t((t >> 5) + 1)};
    if (t >= 32) { // up to 16 KiB back
        if ((t & 31) == 0)
            return {0, 0, 0, 0, 0};
        return {0xfffc, 1, 0, 5, std::uint8_t((t & 31) + 2)};
    }
    if (t >= 16) { // 16 to 48 KiB back
        if ((t & 7) == 0)
            return {0, 0, 0, 0, 0};
        return {0xfffc, std::uint16_t((t & 8) << 11), 0x4000, 5, std::uint8_t((t & 7) + 2)};
    }
    if (place == 1) // 3 bytes from beyond the two-byte form's reach
        return {0xff, std::uint16_t(0x801 + (t >> 2)), 0, 1, 3};
    if (place == 2) // 2 bytes up to 1 KiB back
        return {0xff, std::uint16_t(1 + (t >> 2)), 0, 1, 2};
    return {0, 0, 0, 0, 0}; // a literal run: not read from here
}

constexpr match_forms make_match_forms()
{
    match_forms table{};
    for (unsigned place = 0; place < form_places; ++place)
        for (unsigned t = 0; t < 256; ++t)
            table.at[place * 256 + t] = form_of(place, t);
    return table;
}

static constexpr match_forms forms = make_match_forms();

} // namespace corvane::lzo1x_detail
