// The packer's join: the blocks' slots, in block order, made into one
// stream, held in memory or handed on as it is made.
#pragma once

#include "lzo1x_codec.h"
#include "lzo1x_pack_block.h"

#include <cstddef>

namespace corvane::lzo1x_detail {

// Where the joined stream goes. Either `out` holds all of it at its own
// offsets (`capacity` 0), or, when the stream is handed on as it is made,
// `out` holds its last `written` bytes (from stream offset `base`) and is
// handed to the sink whenever `chunk` bytes wait there.
struct join_state {
    const unsigned char* in;
    std::size_t size;
    unsigned char* out;
    std::size_t capacity = 0;
    std::size_t chunk = 0;
    std::size_t base = 0;
    std::size_t written = 0;
    std::size_t pending = 0;  // literal bytes before `position` not yet written
    std::size_t position = 0; // start of the next block
    bool stopped = false;     // the library's address guard ended the blocks
    // Set when the stream is handed on: where it goes, whether the sink
    // refused it, the shortest literal run handed on from the input itself,
    // and how far `out` is handed on already (when it holds all of it).
    const lzo1x_sink* sink = nullptr;
    bool refused = false;
    std::size_t long_run = 0;
    std::size_t listed = 0;
    int (*leave_processor)(int) = nullptr; // see lzo1x_pack_stream
};

inline std::size_t stream_length(const join_state& j)
{
    return j.base + j.written;
}

// The library's loop also stops when the end of the next block, plus a
// margin, would wrap around the address space; the rest is then literals.
// Only an input near the top of a 32-bit address space can meet it.
bool address_guard_stops(const join_state& j, std::size_t length);

// Joins the block of `length` bytes at the stream's position, packed as
// `r` into `body`.
void join_block(join_state& j, std::size_t length, const block_result& r,
                const unsigned char* body);

// The last literals and the end marker, as the library writes them.
void finish_stream(join_state& j);

} // namespace corvane::lzo1x_detail
