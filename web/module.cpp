// The page's door to the container: the packed save's in-memory
// conversions (packed_save.h) for the worker's JavaScript, which hands
// bytes in through the module's heap and takes the result out of it.
#include "packed_save.h"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The page's own limit: the module's memory ends at 2 GiB, and packing
// holds the data and its packed form in it at once.
constexpr std::size_t page_limit = std::size_t(768) << 20;

// The page's result codes: corvane::packed_result's, and one of its own.
constexpr int beyond_page_limit = 100;

unsigned char* result_bytes = nullptr;
std::size_t result_length = 0;

int finish(corvane::packed_outcome outcome, unsigned char* out)
{
    if (outcome.result != corvane::packed_result::ok) {
        std::free(out);
        return static_cast<int>(outcome.result);
    }
    result_bytes = out;
    result_length = outcome.length;
    return 0;
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE std::size_t corvane_page_limit() { return page_limit; }

// The unpacked data of the packed save at `packed`, as the result: 0 when
// there is one, else why not.
EMSCRIPTEN_KEEPALIVE int corvane_unpack(const unsigned char* packed, std::size_t size)
{
    corvane::packed_header header{};
    if (!corvane::parse_packed_header(packed, size, header))
        return static_cast<int>(corvane::packed_result::shorter_than_header);
    std::size_t capacity =
        corvane::unpacked_capacity(header.unpacked_size, size - corvane::packed_header_size);
    if (capacity > page_limit)
        return beyond_page_limit;
    // malloc(0) may give null; a byte more makes every success a buffer.
    auto* out = static_cast<unsigned char*>(std::malloc(capacity + 1));
    if (!out)
        return static_cast<int>(corvane::packed_result::no_memory);
    return finish(corvane::unpack_bytes(packed, size, out, capacity), out);
}

// The packed save of the `size` bytes at `data`, as the result.
EMSCRIPTEN_KEEPALIVE int corvane_pack(const unsigned char* data, std::size_t size)
{
    if (size > page_limit)
        return beyond_page_limit;
    auto capacity = static_cast<std::size_t>(corvane::packed_capacity(size));
    auto* out = static_cast<unsigned char*>(std::malloc(capacity));
    if (!out)
        return static_cast<int>(corvane::packed_result::no_memory);
    return finish(corvane::pack_bytes(data, size, out, capacity), out);
}

EMSCRIPTEN_KEEPALIVE unsigned char* corvane_result_bytes() { return result_bytes; }
EMSCRIPTEN_KEEPALIVE std::size_t corvane_result_length() { return result_length; }

EMSCRIPTEN_KEEPALIVE void corvane_release_result()
{
    std::free(result_bytes);
    result_bytes = nullptr;
    result_length = 0;
}

EMSCRIPTEN_KEEPALIVE void* corvane_allocate(std::size_t size) { return std::malloc(size ? size : 1); }
EMSCRIPTEN_KEEPALIVE void corvane_free(void* bytes) { std::free(bytes); }

} // extern "C"
