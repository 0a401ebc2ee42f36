// The tool's own LZO1X codec: bytes in, bytes out, no file, no message.
//
// lzo1x_pack writes exactly the stream of LZO 2.10's LZO1X-1 compressor
// as x86 and x86-64 builds make it: that compressor cuts its input into
// blocks of 49,152 bytes and forgets everything between two blocks except
// how many literal bytes are still to be written, so the blocks are packed
// on several cores at once and joined in order.
//
// lzo1x_unpack is a safe decoder: it never reads outside its input nor
// writes outside its output, and it succeeds or fails on exactly the
// streams and buffer sizes that LZO's safe decoder does, with the same
// reason and, on success, the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace corvane {

// How the codec starts its threads: as std::thread does (std::system_error
// when it cannot), until lzo1x_set_thread_start gives another way. The
// tool gives the support layer's tessra::start_helper_thread, which starts
// each with the signals sent from outside to end a run blocked (and the
// faults its own instructions raise unblocked). Set it before the codec
// starts any thread.
using lzo1x_thread_start = std::thread (*)(std::function<void()> work);
void lzo1x_set_thread_start(lzo1x_thread_start start);

// A thread of the codec's, started the way that was set.
std::thread lzo1x_start_thread(std::function<void()> work);

enum class lzo1x_status {
    ok,
    input_overrun,      // the stream ends inside an instruction
    output_overrun,     // the stream holds more than the output buffer
    lookbehind_overrun, // a match reaches back before the first output byte
    input_not_consumed, // bytes follow the end marker
    no_memory,          // packing could not get its working memory
    refused,            // the sink of a packed stream refused a piece
};

struct lzo1x_outcome {
    lzo1x_status status;
    // The stream's length after packing; after unpacking, the bytes
    // produced (on failure, those produced before the fault).
    std::size_t length;
};

// The most bytes lzo1x_pack can write for `size` input bytes.
constexpr std::uint64_t lzo1x_pack_bound(std::uint64_t size)
{
    return size + size / 16 + 64 + 3;
}

// Packs `size` bytes at `in` into `out`, which holds `capacity` bytes;
// output_overrun when that is below lzo1x_pack_bound(size). Uses up to
// `threads` threads (1 packs on the calling thread alone), and only as many
// as the input has blocks to share. Memory beyond the two buffers: 32 KiB
// per thread and about 52 KiB for each block in flight, a few per thread.
lzo1x_outcome lzo1x_pack(const unsigned char* in, std::size_t size, unsigned char* out,
                         std::size_t capacity, unsigned threads);

// A stretch of a packed stream: bytes of the output buffer or, for a long
// literal run, of the input itself.
struct lzo1x_piece {
    const unsigned char* bytes;
    std::size_t size;
};

// lzo1x_pack, except that a literal run of `long_run` bytes or more stays
// in the input instead of being copied: the stream is `pieces` in order,
// and `out` holds the rest at the stream's own offsets, the runs' places
// left unwritten. Incompressible data is one long run, so its packed form
// costs neither a copy nor the fresh memory for one. The pieces point into
// `in` and `out`, which must outlive them.
lzo1x_outcome lzo1x_pack_pieces(const unsigned char* in, std::size_t size, unsigned char* out,
                                std::size_t capacity, unsigned threads, std::size_t long_run,
                                std::vector<lzo1x_piece>& pieces);

// Takes a packed stream piece by piece, in order, as lzo1x_pack_stream
// makes it: false stops the packing.
struct lzo1x_sink {
    bool (*take)(void* context, lzo1x_piece piece);
    void* context;
};

// lzo1x_pack, except that the stream is handed to `sink` as it is made,
// on the calling thread, in pieces of about `chunk` bytes or more, and
// literal runs of `long_run` bytes or more straight from the input. A
// piece that is not in the input is valid only during the call that takes
// it. Memory beyond lzo1x_pack's: `chunk` bytes and a block's. refused when
// the sink refused a piece; it is then given no more. `leave_processor`,
// when given, is the platform's tessra::leave_processor: each thread the
// packer starts first leaves the processor of the calling thread with it.
lzo1x_outcome lzo1x_pack_stream(const unsigned char* in, std::size_t size, unsigned threads,
                                std::size_t long_run, std::size_t chunk, const lzo1x_sink& sink,
                                int (*leave_processor)(int) = nullptr);

// Decodes the LZO1X stream of `size` bytes at `in` into `out`, which holds
// `capacity` bytes. Only ok means the stream was whole and fitted. When
// `done` is given, the count of leading output bytes that are final is
// stored there as decoding goes on (release order), every 256 KiB or so,
// for another thread to write out meanwhile; whether they are the data
// only the outcome tells. A long stream is decoded on up to `threads`
// threads, with the same outcome and bytes as on one; on failure, the
// bytes of `out` past the outcome's length are undefined, as on one.
lzo1x_outcome lzo1x_unpack(const unsigned char* in, std::size_t size, unsigned char* out,
                           std::size_t capacity, std::atomic<std::size_t>* done = nullptr,
                           unsigned threads = 1);

// From this many threads, lzo1x_unpack may decode a long stream on several,
// which then write all of the output at once; with fewer it writes the
// output from its start to its end on the calling thread.
constexpr unsigned lzo1x_unpack_fewest_threads = 4;

} // namespace corvane
