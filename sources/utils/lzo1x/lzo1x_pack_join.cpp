// The packer's join: writes each block's leading literal run with the true
// count of literals pending before it, then the block's slot.
#include "lzo1x_pack_join.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane::lzo1x_detail {

namespace {

// Hands the bytes of `out` not handed on yet to the sink, except its last
// `keep`. When `out` holds a chunk, it then starts again with those.
void hand_on(join_state& j, std::size_t keep)
{
    std::size_t upto = j.written - keep;
    if (upto > j.listed && !j.refused)
        j.refused = !j.sink->take(j.sink->context, {j.out + j.listed, upto - j.listed});
    if (!j.capacity) {
        j.listed = upto;
        return;
    }
    std::memmove(j.out, j.out + upto, keep);
    j.base += upto;
    j.written = keep;
}

// The end of the stream in `out`, with room for `n` more bytes (19 or
// fewer). A chunk handed on to make room keeps its last two bytes: the end
// of the stream may still change the low bits of the instruction there.
unsigned char* room_for(join_state& j, std::size_t n)
{
    if (j.capacity && j.capacity - j.written < n)
        hand_on(j, 2);
    return j.out + j.written;
}

void append(join_state& j, const unsigned char* from, std::size_t length)
{
    while (length > 0) {
        std::size_t part = length;
        if (j.capacity) {
            room_for(j, 1);
            part = std::min(length, j.capacity - j.written);
        }
        std::memcpy(j.out + j.written, from, part);
        j.written += part;
        from += part;
        length -= part;
    }
}

// The count of a literal run of `count` bytes, as put_run_length writes it;
// a run carried over many blocks has a count of many bytes.
void append_run_length(join_state& j, std::size_t count)
{
    if (count <= 18) {
        *room_for(j, 1) = static_cast<unsigned char>(count - 3);
        ++j.written;
        return;
    }
    std::size_t rest = count - 18;
    std::size_t zeros = 1 + (rest - 1) / 255;
    while (zeros > 0) {
        room_for(j, 1);
        std::size_t part = j.capacity ? std::min(zeros, j.capacity - j.written) : zeros;
        std::memset(j.out + j.written, 0, part);
        j.written += part;
        zeros -= part;
    }
    *room_for(j, 1) = static_cast<unsigned char>(rest - (rest - 1) / 255 * 255);
    ++j.written;
}

// Appends `run` literal bytes from `from`, or, for a long run when the
// stream is handed on, hands them on where they are: their place in `out`
// is left unwritten.
void put_literals(join_state& j, const unsigned char* from, std::size_t run)
{
    if (!j.long_run || run < j.long_run) {
        append(j, from, run);
        return;
    }
    hand_on(j, 0);
    if (!j.refused)
        j.refused = !j.sink->take(j.sink->context, {from, run});
    if (j.capacity) {
        j.base += run;
    } else {
        j.written += run;
        j.listed = j.written;
    }
}

} // namespace

bool address_guard_stops(const join_state& j, std::size_t length)
{
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(j.in + j.position) + length;
    std::uintptr_t margin = end + ((j.pending + length) >> 5);
    return margin <= end;
}

void join_block(join_state& j, std::size_t length, const block_result& r, const unsigned char* body)
{
    if (!r.matched) {
        j.pending += length;
    } else {
        std::size_t run = j.pending + r.lead; // 4 or more: see pack_block's start
        append_run_length(j, run);
        put_literals(j, j.in + j.position - j.pending, run);
        append(j, body, r.body);
        j.pending = r.trail;
        if (j.capacity && j.written >= j.chunk)
            hand_on(j, 2);
    }
    j.position += length;
}

// The last literals and the end marker, as the library writes them.
void finish_stream(join_state& j)
{
    std::size_t run = j.pending + (j.size - j.position);
    if (run > 0) {
        if (stream_length(j) == 0 && run <= 238) {
            *room_for(j, 1) = static_cast<unsigned char>(17 + run);
            ++j.written;
        } else if (run <= 3) {
            // Some block matched, so the stream ends with its last
            // instruction, which `out` still holds.
            j.out[j.written - 2] = static_cast<unsigned char>(j.out[j.written - 2] | run);
        } else {
            append_run_length(j, run);
        }
        put_literals(j, j.in + j.size - run, run);
    }
    unsigned char* op = room_for(j, 3);
    op[0] = far_match_code | 1;
    op[1] = 0;
    op[2] = 0;
    j.written += 3;
    if (j.sink)
        hand_on(j, 0);
}

} // namespace corvane::lzo1x_detail
