// LZO1X-1 packing, block by block, on as many threads as pay.
//
// The stream is the library's own: it compresses blocks of 49,152 bytes
// with a dictionary cleared for each, and the only thing one block hands
// the next is the count of literal bytes not yet written. A block's matches
// do not depend on that count (it only moves where the first block starts
// searching), so each block is packed on its own into a slot without its
// leading literal run; the join, in block order, writes that run with the
// true count and appends the rest.
#include "lzo1x_codec.h"
#include "lzo1x_pack_block.h"
#include "lzo1x_pack_join.h"
#include "lzo1x_pack_pool.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace corvane {

namespace {

using namespace lzo1x_detail;

bool pack_alone(join_state& j, std::size_t blocks)
{
    std::unique_ptr<std::uint16_t[]> dictionary(new (std::nothrow)
                                                    std::uint16_t[dictionary_entries]);
    std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[slot_capacity]);
    if (!dictionary || !body)
        return false;
    for (std::size_t b = 0; b < blocks && !j.stopped && !j.refused; ++b) {
        std::size_t length = block_length(j.size, b);
        if (address_guard_stops(j, length)) {
            j.stopped = true;
            break;
        }
        block_result r =
            pack_block(j.in + b * block_size, length, b == 0, body.get(), dictionary.get());
        join_block(j, length, r, body.get());
    }
    return true;
}

lzo1x_outcome pack(join_state& j, unsigned threads)
{
    std::size_t blocks = block_count(j.size);
    std::size_t useful = std::min<std::size_t>(std::max(threads, 1u), blocks);
    bool packed = useful >= 2 ? pack_threaded(j, blocks, unsigned(useful)) : pack_alone(j, blocks);
    if (!packed)
        return {lzo1x_status::no_memory, 0};
    if (!j.refused)
        finish_stream(j);
    if (j.refused)
        return {lzo1x_status::refused, 0};
    return {lzo1x_status::ok, stream_length(j)};
}

bool list_piece(void* pieces, lzo1x_piece piece)
{
    // Room for every piece was made beforehand.
    static_cast<std::vector<lzo1x_piece>*>(pieces)->push_back(piece);
    return true;
}

} // namespace

lzo1x_outcome lzo1x_pack(const unsigned char* in, std::size_t size, unsigned char* out,
                         std::size_t capacity, unsigned threads)
{
    if (capacity < lzo1x_pack_bound(size))
        return {lzo1x_status::output_overrun, 0};
    join_state j{in, size, out};
    return pack(j, threads);
}

lzo1x_outcome lzo1x_pack_pieces(const unsigned char* in, std::size_t size, unsigned char* out,
                                std::size_t capacity, unsigned threads, std::size_t long_run,
                                std::vector<lzo1x_piece>& pieces)
{
    pieces.clear();
    if (capacity < lzo1x_pack_bound(size))
        return {lzo1x_status::output_overrun, 0};
    // Each long run adds itself and the stretch of `out` before it, and
    // runs do not overlap; room for them all is made first, so that the
    // join, with threads running, never allocates.
    long_run = std::max<std::size_t>(long_run, 1);
    try {
        pieces.reserve(2 * (size / long_run) + 3);
    } catch (const std::bad_alloc&) {
        return {lzo1x_status::no_memory, 0};
    }
    const lzo1x_sink sink{list_piece, &pieces};
    join_state j{in, size, out};
    j.sink = &sink;
    j.long_run = long_run;
    lzo1x_outcome r = pack(j, threads);
    if (r.status != lzo1x_status::ok)
        pieces.clear();
    return r;
}

lzo1x_outcome lzo1x_pack_stream(const unsigned char* in, std::size_t size, unsigned threads,
                                std::size_t long_run, std::size_t chunk, const lzo1x_sink& sink,
                                int (*leave_processor)(int))
{
    chunk = std::max<std::size_t>(chunk, 1);
    // Room for the chunk and for whatever one block appends beyond it; a
    // longer append is handed on in parts. A short input's whole stream
    // takes less.
    const auto capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk + slot_capacity, lzo1x_pack_bound(size)));
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[capacity]);
    if (!buffer)
        return {lzo1x_status::no_memory, 0};
    join_state j{in, size, buffer.get()};
    j.capacity = capacity;
    j.chunk = chunk;
    j.sink = &sink;
    j.long_run = std::max<std::size_t>(long_run, 1);
    j.leave_processor = leave_processor;
    return pack(j, threads);
}

} // namespace corvane
