// The packed save's format in memory: its header, parsed and written on
// its own, and the two conversions from bytes to bytes. The conversions
// to and from files (save_container.h) take the same steps; the browser's
// page, which has no files, uses these.
//
// Header words are 32-bit little-endian:
//   0  signature      0xFFFFFFFF
//   4  inner_word     bytes 8 to 11 of the unpacked data
//   8  unpacked_size  length of the unpacked data
//  12  payload        to the end of the file; stored exactly when its
//                     length equals unpacked_size, an LZO1X stream otherwise
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

constexpr std::size_t packed_header_size = 12;
constexpr std::uint32_t packed_signature = 0xFFFFFFFFu;

// No reader opens a file of 4 GiB or more, so no packed save may be one.
constexpr std::uint64_t max_packed_size = 0xFFFFFFFFull;

struct packed_header {
    std::uint32_t signature;
    std::uint32_t inner_word;
    std::uint32_t unpacked_size;
};

// The header of the `size` bytes at `bytes`; false when they are fewer
// than a header. Signature and inner_word are taken as they are: they play
// no part in unpacking.
bool parse_packed_header(const unsigned char* bytes, std::size_t size, packed_header& header);

// Writes `header` to the packed_header_size bytes at `out`.
void write_packed_header(const packed_header& header, unsigned char* out);

// The header that packing `size` bytes at `data` gives: inner_word holds
// bytes 8 to 11 of the data as they stand, those a short input lacks zero.
packed_header header_for(const unsigned char* data, std::size_t size);

// The bytes that unpacking a payload of `payload_length` bytes may make
// for a header claiming `unpacked_size`: a damaged header may claim up to
// 4 GiB for a few bytes of stream, which cannot hold that much.
std::size_t unpacked_capacity(std::uint32_t unpacked_size, std::size_t payload_length);

// The most bytes pack_bytes writes for `size` bytes of data.
std::uint64_t packed_capacity(std::size_t size);

// Why a conversion in memory failed.
enum class packed_result {
    ok,
    shorter_than_header, // fewer bytes than a packed header
    damaged_stream,      // the payload is no whole LZO1X stream that fits
    too_large,           // the packed save would reach 4 GiB
    no_memory,           // packing could not get its working memory
    no_room,             // the output buffer is smaller than the capacity asked for
    stream_ends_early,   // the stream stops inside an instruction
    extra_bytes,         // bytes follow the stream's end marker
};

struct packed_outcome {
    packed_result result;
    std::size_t length; // bytes written to the output on success
};

// Unpacks the packed save of `size` bytes at `packed` into `out`, which
// holds `capacity` bytes: at least unpacked_capacity of its header and
// payload, or no_room. A stream may end before unpacked_size bytes; what
// it holds is the data.
packed_outcome unpack_bytes(const unsigned char* packed, std::size_t size, unsigned char* out,
                            std::size_t capacity, unsigned threads = 1);

// Packs the `size` bytes at `data` into a packed save at `out`, which
// holds `capacity` bytes: at least packed_capacity(size), or no_room. The
// bytes are those that pack_save writes.
packed_outcome pack_bytes(const unsigned char* data, std::size_t size, unsigned char* out,
                          std::size_t capacity, unsigned threads = 1);

} // namespace corvane
