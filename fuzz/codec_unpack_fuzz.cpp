// The codec's decoder against the library's lzo1x_decompress_safe on any
// bytes: the same result, the same length, and on success the same bytes.
// The first two input bytes and the third give the output buffer's size
// and the decoder's threads; the rest is the stream, or, when the third
// byte's top bit is set, bytes written into a long stream (400 KB of
// save-like records, packed by LZO1X-1 or LZO1X-999) at a place the next
// three bytes give: the decoder works on it with several threads (as on
// any stream of 8 KiB or more here), each parsing from a guessed start.
#include "lzo1x_codec.h"
// The codec's own header, not its door: the decoder's inner entry, with
// the thread count given, is driven here.
#include "lzo1x_unpack_parallel.h"

#include "library_code.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t long_data_size = 400 * 1000;

// The long stream's data: records of names and numbers.
const std::vector<unsigned char>& long_data()
{
    static const std::vector<unsigned char> data = [] {
        static const char* const names[] = {"player", "gold", "level", "quest", "item",
                                            "flag",   "map",  "npc",   "pos",   "time"};
        std::vector<unsigned char> bytes;
        std::uint32_t state = 2463534242u;
        while (bytes.size() < long_data_size) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            char record[64];
            int length =
                std::snprintf(record, sizeof record, "%s[%u].%s=%u;", names[state % 10],
                              (state >> 8) % 64, names[(state >> 16) % 10], (state >> 4) % 100000);
            bytes.insert(bytes.end(), record, record + length);
        }
        bytes.resize(long_data_size);
        return bytes;
    }();
    return data;
}

std::vector<unsigned char> packed(bool best)
{
    const std::vector<unsigned char>& data = long_data();
    std::vector<unsigned char> stream(data.size() + data.size() / 16 + 64 + 3);
    std::vector<unsigned char> work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    lzo_uint length = stream.size();
    int code =
        best ? lzo1x_999_compress(data.data(), data.size(), stream.data(), &length, work.data())
             : lzo1x_1_compress(data.data(), data.size(), stream.data(), &length, work.data());
    if (code != LZO_E_OK)
        std::abort();
    stream.resize(length);
    return stream;
}

const std::vector<unsigned char>& long_stream(bool best)
{
    static const std::vector<unsigned char> fast = packed(false);
    if (!best)
        return fast;
    static const std::vector<unsigned char> slow = packed(true);
    return slow;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const unsigned base = unsigned(data[0]) | unsigned(data[1]) << 8;
    const unsigned control = data[2];
    static const unsigned thread_counts[] = {1, 4, 8, 15};
    const unsigned threads = thread_counts[(control >> 5) & 3];
    std::vector<unsigned char> stream;
    std::size_t capacity;
    if (control & 0x80) {
        // Bits 0 and 1: LZO1X-999's stream, and cut after the bytes written.
        const std::vector<unsigned char>& whole = long_stream(control & 1);
        stream = whole;
        capacity = long_data_size - 32768 + base;
        if (size >= 6) {
            std::size_t at = std::size_t((std::uint64_t(data[3]) | std::uint64_t(data[4]) << 8 |
                                          std::uint64_t(data[5]) << 16) *
                                             stream.size() >>
                                         24);
            std::size_t n = std::min(size - 6, stream.size() - at);
            std::memcpy(stream.data() + at, data + 6, n);
            if (control & 2)
                stream.resize(at + n);
        }
    } else {
        // Bits 0 and 1 multiply the size by 1 to 4, bits 2 to 4 double it
        // up to 5 times (to 8 MiB).
        capacity = std::size_t(base) * (1 + control % 4) << std::min(5u, (control >> 2) & 7);
        stream.assign(data + 3, data + size);
    }

    // Buffers of their exact size, so that the sanitizer sees any overrun;
    // the codec's input is a copy of its exact size too.
    const std::size_t length = stream.size();
    std::unique_ptr<unsigned char[]> in(new unsigned char[length]);
    if (length)
        std::memcpy(in.get(), stream.data(), length);
    std::unique_ptr<unsigned char[]> theirs(new unsigned char[capacity]);
    std::unique_ptr<unsigned char[]> ours(new unsigned char[capacity]);
    lzo_uint their_length = capacity;
    int their_code = lzo1x_decompress_safe(in.get(), length, theirs.get(), &their_length, nullptr);
    // On threads, whatever the stream's length: the program keeps short
    // streams on one, but what goes wrong on a guess goes wrong at any length.
    corvane::lzo1x_outcome r =
        corvane::lzo1x_detail::unpack(in.get(), length, ours.get(), capacity, nullptr, threads, 0);
    if (library_code(r.status) != their_code || r.length != their_length)
        std::abort();
    if (their_code == LZO_E_OK && std::memcmp(ours.get(), theirs.get(), their_length) != 0)
        std::abort();
    return 0;
}
