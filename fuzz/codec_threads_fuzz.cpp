// The threads' decoder against the library's lzo1x_decompress_safe, at
// sizes small enough that an input of a few hundred bytes is cut into many
// chunks: windows of 2 to 256 bytes, long literal runs from 8 bytes, dirty
// prefixes cut at 16 to 128 bytes, 4 to 6 threads, and no threshold. The
// same result, length and bytes as the library and the sequential decoder,
// and every count told as final is the library's bytes when told.
//
// Byte 0: threads (bits 0-1), window (bits 2-4), whether the rest is data
// to pack (bit 5), by LZO1X-999 rather than LZO1X-1 (bit 6), and damaged
// (bit 7). Byte 1: long literal runs (bits 0-5) and the dirty prefix's
// limit (bits 6-7). Byte 2: the output buffer, from 8 bytes short of the
// data to 7 past (packed), or in 64-byte steps (a raw stream). Bytes 3-4,
// when damaged: where in the stream byte 5 goes. The rest: the data, or
// the stream itself.
#include "lzo1x_codec.h"
// The codec's own header, not its door: the threads' decoder is driven here
// with thread counts and windows of its own.
#include "lzo1x_unpack_parallel.h"

#include "library_code.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::vector<unsigned char> library_pack(const std::uint8_t* data, std::size_t size, bool best)
{
    std::vector<unsigned char> stream(size + size / 16 + 64 + 3);
    std::vector<unsigned char> work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    lzo_uint length = stream.size();
    int code = best ? lzo1x_999_compress(data, size, stream.data(), &length, work.data())
                    : lzo1x_1_compress(data, size, stream.data(), &length, work.data());
    if (code != LZO_E_OK)
        std::abort();
    stream.resize(length);
    return stream;
}

// What a count told as final is checked against: the library's bytes,
// when the library decoded the whole stream.
struct told_check {
    const unsigned char* ours;
    const unsigned char* theirs;
    std::size_t their_length;
    bool whole;

    static void told(void* context, std::size_t final_bytes)
    {
        const auto& c = *static_cast<const told_check*>(context);
        if (!c.whole)
            return;
        if (final_bytes > c.their_length || std::memcmp(c.ours, c.theirs, final_bytes) != 0)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // Few threads: starting them is most of the cost of a run.
    static const unsigned thread_counts[] = {4, 4, 5, 6};
    const unsigned threads = thread_counts[data[0] & 3];
    corvane::lzo1x_detail::threads_options options;
    options.window = std::size_t(2) << ((data[0] >> 2) & 7);
    options.long_literals = 8 + std::size_t(data[1] & 63) * 4;
    options.dirty_limit = std::size_t(16) << (data[1] >> 6);
    const bool packed = data[0] & 0x20, best = data[0] & 0x40, damaged = data[0] & 0x80;

    std::vector<unsigned char> stream;
    std::size_t capacity;
    std::size_t from = damaged ? std::min<std::size_t>(6, size) : 3;
    if (packed) {
        stream = library_pack(data + from, size - from, best);
        capacity = std::size_t(std::max<long>(0, long(size - from) + long(data[2] % 16) - 8));
    } else {
        stream.assign(data + from, data + size);
        capacity = std::size_t(data[2]) * 64;
    }
    if (damaged && size >= 6 && !stream.empty())
        stream[(std::size_t(data[3]) | std::size_t(data[4]) << 8) % stream.size()] = data[5];

    // Buffers of their exact size, so that the sanitizer sees any overrun.
    const std::size_t length = stream.size();
    std::unique_ptr<unsigned char[]> in(new unsigned char[length]);
    if (length)
        std::memcpy(in.get(), stream.data(), length);
    std::unique_ptr<unsigned char[]> theirs(new unsigned char[capacity]);
    std::unique_ptr<unsigned char[]> ours(new unsigned char[capacity]);
    std::unique_ptr<unsigned char[]> alone(new unsigned char[capacity]);
    lzo_uint their_length = capacity;
    int their_code = lzo1x_decompress_safe(in.get(), length, theirs.get(), &their_length, nullptr);

    told_check check{ours.get(), theirs.get(), their_length, their_code == LZO_E_OK};
    options.told = told_check::told;
    options.told_context = &check;
    std::atomic<std::size_t> done{0};
    corvane::lzo1x_outcome r = corvane::lzo1x_detail::unpack(in.get(), length, ours.get(), capacity,
                                                             &done, threads, 0, options);
    if (library_code(r.status) != their_code || r.length != their_length)
        std::abort();
    if (their_code == LZO_E_OK && std::memcmp(ours.get(), theirs.get(), their_length) != 0)
        std::abort();
    corvane::lzo1x_outcome one = corvane::lzo1x_unpack(in.get(), length, alone.get(), capacity);
    if (one.status != r.status || one.length != r.length)
        std::abort();
    return 0;
}
