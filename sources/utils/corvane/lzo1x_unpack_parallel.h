// The LZO1X decoder on several cores, for long streams.
#pragma once

#include <atomic>
#include <cstddef>

namespace corvane::lzo1x_detail {

// Decodes the stream into `out` on up to `threads` threads when it is long
// enough to pay and proves whole: true, with `length` the bytes produced,
// exactly what the sequential decoder would give. False when the stream is
// too short, damaged, does not fit, or any part of it could not be proven
// here; the caller then decodes it sequentially, which alone gives the
// verdict. `done` (when given) is told how many leading bytes are final,
// never more than are.
bool unpack_on_threads(const unsigned char* in, std::size_t size, unsigned char* out,
                       std::size_t capacity, unsigned threads, std::atomic<std::size_t>* done,
                       std::size_t& length);

} // namespace corvane::lzo1x_detail
