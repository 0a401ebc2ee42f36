/*
 * Converts between packed saves and plain data, buffer to buffer, leaving the stream itself to the
 * LZO1X codec. The caller sizes `out` with unpacked_capacity or packed_capacity, and both
 * conversions check that room before writing. Comparing two lengths is the only thing that tells a
 * stored payload from a stream, so packing and unpacking must keep to the same rule.
 */
#include "packed_save.h"

#include "lzo1x_byte_order.h"
#include "lzo1x_codec.h"

#include <cstring>

namespace corvane {

namespace {

// No LZO1X stream decodes to 256 bytes or more per byte of its own: a match
// grows by 255 bytes for each zero byte of its length.
constexpr std::uint64_t max_expansion = 256;

} // namespace

bool parse_packed_header(const unsigned char* bytes, std::size_t size, packed_header& header)
{
    if (size < packed_header_size)
        return false;
    header = {load_le32(bytes), load_le32(bytes + 4), load_le32(bytes + 8)};
    return true;
}

void write_packed_header(const packed_header& header, unsigned char* out)
{
    store_le32(out, header.signature);
    store_le32(out + 4, header.inner_word);
    store_le32(out + 8, header.unpacked_size);
}

packed_header header_for(const unsigned char* data, std::size_t size)
{
    unsigned char inner[4] = {};
    // With 10 bytes of data only inner[0] and inner[1] are filled; with 8 or fewer the loop does
    // not run and the word is 0.
    for (std::size_t i = 8; i < 12 && i < size; ++i)
        inner[i - 8] = data[i];
    // The cast keeps the low 32 bits, so a caller must refuse sizes above max_packed_size first,
    // as pack_bytes does.
    return {packed_signature, load_le32(inner), static_cast<std::uint32_t>(size)};
}

std::size_t unpacked_capacity(std::uint32_t unpacked_size, std::size_t payload_length)
{
    if (unpacked_size == payload_length)
        return payload_length;
    // The product is taken in 64 bits because a 32-bit size_t would wrap at 16 MiB of payload. A
    // 100-byte payload claiming 4,000,000 bytes gets 25,600; one claiming 5,000 gets 5,000.
    std::uint64_t most = std::uint64_t(payload_length) * max_expansion;
    return static_cast<std::size_t>(unpacked_size < most ? unpacked_size : most);
}

std::uint64_t packed_capacity(std::size_t size)
{
    return packed_header_size + lzo1x_pack_bound(size);
}

packed_outcome unpack_bytes(const unsigned char* packed, std::size_t size, unsigned char* out,
                            std::size_t capacity, unsigned threads)
{
    packed_header header{};
    if (!parse_packed_header(packed, size, header))
        return {packed_result::shorter_than_header, 0};
    const unsigned char* payload = packed + packed_header_size;
    std::size_t payload_length = size - packed_header_size;
    if (capacity < unpacked_capacity(header.unpacked_size, payload_length))
        return {packed_result::no_room, 0};
    if (header.unpacked_size == payload_length) {
        // A save of 12 bytes with unpacked_size 0 lands here and succeeds with length 0; memcpy
        // must not be given null pointers even for no bytes.
        if (payload_length)
            std::memcpy(out, payload, payload_length);
        return {packed_result::ok, payload_length};
    }
    // The decoder's limit is the computed capacity, not the caller's, so a larger buffer does not
    // let a stream run past unpacked_size.
    lzo1x_outcome decoded = lzo1x_unpack(
        payload, payload_length, out, unpacked_capacity(header.unpacked_size, payload_length),
        nullptr, threads);
    switch (decoded.status) {
    case lzo1x_status::ok:
        return {packed_result::ok, decoded.length};
    case lzo1x_status::input_overrun:
        return {packed_result::stream_ends_early, 0};
    case lzo1x_status::input_not_consumed:
        return {packed_result::extra_bytes, 0};
    default:
        return {packed_result::damaged_stream, 0};
    }
}

packed_outcome pack_bytes(const unsigned char* data, std::size_t size, unsigned char* out,
                          std::size_t capacity, unsigned threads)
{
    if (size > max_packed_size)
        return {packed_result::too_large, 0};
    if (capacity < packed_capacity(size))
        return {packed_result::no_room, 0};
    write_packed_header(header_for(data, size), out);
    lzo1x_outcome packed = lzo1x_pack(data, size, out + packed_header_size,
                                      capacity - packed_header_size, threads);
    if (packed.status != lzo1x_status::ok)
        return {packed_result::no_memory, 0};
    // Data that passed the first size check can still fail here: 0xFFFFFFFF bytes that do not
    // compress leave no room for the 12-byte header.
    if (packed_header_size + std::uint64_t(packed.length) > max_packed_size)
        return {packed_result::too_large, 0};
    // A stream exactly as long as the data would be taken for stored data
    // when unpacked, so the data itself is stored instead.
    if (packed.length == size && size)
        std::memcpy(out + packed_header_size, data, size);
    return {packed_result::ok, packed_header_size + packed.length};
}

} // namespace corvane
