// The LZO1X decoder on several cores, for long streams.
#pragma once

#include "lzo1x_codec.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::lzo1x_detail {

// A stream is decoded on threads when its start promises this many
// instructions: below that (some MiB of save-like data), starting threads
// cost more than they gained on a machine whose cores were busy.
constexpr std::uint64_t fewest_instructions_on_threads = 1000000;

// The sizes the threads' path works in, and a way to watch what it tells.
// The program keeps the defaults; the tests and the fuzz target make them
// small, so that short streams meet every edge that long ones meet.
struct threads_options {
    // Input bytes watched for instruction boundaries at each side of a
    // chunk's start; a chunk is at least 4 times as long. Each size is 1 or
    // more.
    std::size_t window = 1024;
    // Literal runs this long are copied in pieces of this size by any
    // thread, apart from the stretch they are in.
    std::size_t long_literals = std::size_t(1) << 20;
    // A stretch whose prefix that depends on the stretch before grows past
    // this is decoded whole, in order, once the stretch before is.
    std::size_t dirty_limit = std::size_t(128) << 10;
    // When given, called on the decoding thread right after each count of
    // final bytes is stored in `done`, by the sequential decoder too: what
    // it is told must be final at that moment, which a test can check
    // without racing the decoder.
    void (*told)(void* context, std::size_t final_bytes) = nullptr;
    void* told_context = nullptr;
};

// Decodes the stream into `out` on up to `threads` threads (4 or more)
// when its start promises `fewest_instructions` or more (0: any stream of
// 2 chunks) and it proves whole: true, with `length` the bytes produced,
// exactly what the sequential decoder would give. False when the stream is
// too short, damaged, does not fit, or any part of it could not be proven
// here; the caller then decodes it sequentially, which alone gives the
// verdict. `done` (when given) is told how many leading bytes are final,
// never more than are.
bool unpack_on_threads(const unsigned char* in, std::size_t size, unsigned char* out,
                       std::size_t capacity, unsigned threads, std::atomic<std::size_t>* done,
                       std::size_t& length,
                       std::uint64_t fewest_instructions = fewest_instructions_on_threads,
                       const threads_options& options = threads_options());

// lzo1x_unpack with the threshold of unpack_on_threads given: the tests and
// the fuzz target give 0, so that short streams take the threads' path.
lzo1x_outcome unpack(const unsigned char* in, std::size_t size, unsigned char* out,
                     std::size_t capacity, std::atomic<std::size_t>* done, unsigned threads,
                     std::uint64_t fewest_instructions,
                     const threads_options& options = threads_options());

} // namespace corvane::lzo1x_detail
