// The LZO1X decoder on several cores, for long streams.
#pragma once

#include "lzo1x_codec.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::lzo1x_detail {

// A stream is decoded on threads when its start promises this many
// instructions: below that (about 6 MiB of save-like data, 6 ms on one
// core), starting threads cost more than they gained on a machine whose
// cores were busy (measured).
constexpr std::uint64_t fewest_instructions_on_threads = 1000000;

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
                       std::uint64_t fewest_instructions = fewest_instructions_on_threads);

// lzo1x_unpack with the threshold of unpack_on_threads given: the tests and
// the fuzz target give 0, so that short streams take the threads' path.
lzo1x_outcome unpack(const unsigned char* in, std::size_t size, unsigned char* out,
                     std::size_t capacity, std::atomic<std::size_t>* done, unsigned threads,
                     std::uint64_t fewest_instructions);

} // namespace corvane::lzo1x_detail
