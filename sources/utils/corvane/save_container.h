// The two conversions between a packed save (packed_save.h: a 12-byte
// header and an LZO1X stream, or the data stored as it is) and the
// unpacked bytes, from file to file.
#pragma once

#include "packed_save.h"
#include "ts_file_system.h"

#include <cstddef>
#include <cstdint>

namespace corvane {

// The file that unpacking always writes, in the current folder; packing
// writes it too when no output is named.
constexpr const char* unpacked_output_path = "output.bin";

// Prepares the codec: its threads are started as the support layer starts
// helper threads. Call once before the conversions.
void init_save_container();

// Unpacks the packed save at `input_path` into "output.bin". Every failure
// is reported on the error stream; the result says whether the output was
// written.
bool unpack_save(tessra::ts_file_system& fs, const char* input_path);

// Packs the data at `input_path` into a packed save at `output_path`,
// creating missing folders. Failures are reported; the result says whether
// the output was written.
bool pack_save(tessra::ts_file_system& fs, const char* input_path, const char* output_path);

// The file being converted: its path names it in messages, and its reader,
// when there is one, must still be intact when the output is put in place.
struct save_input {
    const char* path;
    const tessra::ts_reader* reader;
};

// Decodes `payload` (or takes it as stored) and writes the unpacked bytes
// to `output_path`.
bool write_unpacked(const char* output_path, tessra::ts_file_system& fs,
                    const unsigned char* payload, std::uint32_t unpacked_size,
                    std::size_t payload_length, const save_input& input);

// Encodes `size` bytes at `data` and writes the packed save to
// `output_path`.
bool write_packed(const unsigned char* data, tessra::ts_file_system& fs, const char* output_path,
                  std::size_t size, const save_input& input);

} // namespace corvane
