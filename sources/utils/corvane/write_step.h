// The write step that both conversions end with: the output opened, its
// blocks written, the input seen intact and the output put in place, every
// failure reported in its two lines. For the container's own files.
#pragma once

#include "lzo1x_codec.h"
#include "save_container.h"
#include "ts_failure.h"
#include "ts_file_system.h"

#include <cstddef>

namespace corvane {

using byte_block = lzo1x_piece;

// Reports "can't VERB PATH" and `why`; false, for the caller to return.
bool fail(const char* verb, const char* path, tessra::ts_failure why);

// False, reported, when the input's reader says it was cut short while
// it was read.
bool input_intact(const save_input& input);

// Writes the last blocks to `writer` (null when it could not be opened, for
// the reason `not_opened`) and puts the output in place. `so_far` is false
// when an earlier write failed.
bool complete_output(tessra::ts_writer* writer, const char* output_path, const byte_block* blocks,
                     std::size_t count, const save_input& input, bool so_far = true,
                     tessra::ts_failure not_opened = tessra::ts_failure::other);

// The write step for a result that exists before the output is opened.
bool write_output(tessra::ts_file_system& fs, const char* output_path, const byte_block* blocks,
                  std::size_t count, const save_input& input);

} // namespace corvane
