// The codec's decoder against the library's lzo1x_decompress_safe on any
// bytes: the same result, the same length, and on success the same bytes.
// The first two input bytes give the output buffer's size (0 to 65,535,
// times 1 to 4 by the third), the rest is the stream.
#include "../sources/utils/corvane/lzo1x_codec.h"

#include <lzo/lzo1x.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int library_code(corvane::lzo1x_status status)
{
    switch (status) {
    case corvane::lzo1x_status::ok:
        return LZO_E_OK;
    case corvane::lzo1x_status::input_overrun:
        return LZO_E_INPUT_OVERRUN;
    case corvane::lzo1x_status::output_overrun:
        return LZO_E_OUTPUT_OVERRUN;
    case corvane::lzo1x_status::lookbehind_overrun:
        return LZO_E_LOOKBEHIND_OVERRUN;
    case corvane::lzo1x_status::input_not_consumed:
        return LZO_E_INPUT_NOT_CONSUMED;
    case corvane::lzo1x_status::no_memory:
        return LZO_E_OUT_OF_MEMORY;
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    std::size_t capacity = (std::size_t(data[0]) | std::size_t(data[1]) << 8) * (1 + data[2] % 4);
    const unsigned char* stream = data + 3;
    std::size_t length = size - 3;

    // Buffers of their exact size, so that the sanitizer sees any overrun;
    // the codec's input is a copy of its exact size too.
    std::unique_ptr<unsigned char[]> in(new unsigned char[length]);
    if (length)
        std::memcpy(in.get(), stream, length);
    std::unique_ptr<unsigned char[]> theirs(new unsigned char[capacity]);
    std::unique_ptr<unsigned char[]> ours(new unsigned char[capacity]);
    lzo_uint their_length = capacity;
    int their_code = lzo1x_decompress_safe(in.get(), length, theirs.get(), &their_length, nullptr);
    corvane::lzo1x_outcome r = corvane::lzo1x_unpack(in.get(), length, ours.get(), capacity);
    if (library_code(r.status) != their_code || r.length != their_length)
        std::abort();
    if (their_code == LZO_E_OK && std::memcmp(ours.get(), theirs.get(), their_length) != 0)
        std::abort();
    return 0;
}
