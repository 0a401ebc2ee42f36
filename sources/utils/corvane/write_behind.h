// Unpacking with the write behind the decoder: a second thread writes each
// stretch of the result as soon as the decoder has made it final, which
// takes the copy into the file off the decoder's path.
//
// What it promises: the writing thread writes out[0, written) to the
// writer, in order, each byte once, and only bytes the decoder has made
// final; it has ended before the call returns. After a failed write it
// writes nothing more and `failed` says so. When no thread can be started
// the stream is decoded alone and nothing is written (`written` and
// `failed` are left as they are).
// The outcome is the decoder's, whatever the writes did; the caller writes
// what follows `written` and decides what a failure means.
#pragma once

#include "lzo1x_codec.h"
#include "ts_file_system.h"

#include <cstddef>

namespace corvane {

// Decodes into `out` on up to `threads` threads while another thread
// writes the finished bytes to `writer`.
lzo1x_outcome unpack_writing_behind(tessra::ts_writer& writer, const unsigned char* payload,
                                    std::size_t payload_length, unsigned char* out,
                                    std::size_t capacity, unsigned threads, std::size_t& written,
                                    bool& failed);

} // namespace corvane
