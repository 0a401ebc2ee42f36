// The codec's packer against the library's lzo1x_1_compress: the streams
// must be the same bytes, packed whole, packed in pieces and handed on in
// chunks. The first input byte picks the thread count (1 to 4) and the
// shortest literal run left in the input (1 to 64 bytes), which is also
// the size of the chunks handed on; the rest is the data, up to a few
// blocks of 49,152 bytes.
#include "lzo1x_codec.h"

#include <lzo/lzo1x.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready || size == 0)
        return 0;
    unsigned threads = 1 + data[0] % 4;
    std::size_t long_run = std::size_t(1) << (data[0] / 4 % 7);
    const unsigned char* in = data + 1;
    std::size_t length = size - 1;

    std::size_t bound = static_cast<std::size_t>(corvane::lzo1x_pack_bound(length));
    // Buffers of their exact size, so that the sanitizer sees any overrun.
    std::unique_ptr<unsigned char[]> theirs(new unsigned char[bound]);
    std::unique_ptr<unsigned char[]> ours(new unsigned char[bound]);
    static unsigned char work[LZO1X_1_MEM_COMPRESS];
    lzo_uint their_length = bound;
    if (lzo1x_1_compress(in, length, theirs.get(), &their_length, work) != LZO_E_OK)
        std::abort();
    corvane::lzo1x_outcome r = corvane::lzo1x_pack(in, length, ours.get(), bound, threads);
    if (r.status != corvane::lzo1x_status::ok || r.length != their_length ||
        std::memcmp(ours.get(), theirs.get(), their_length) != 0)
        std::abort();

    std::vector<corvane::lzo1x_piece> pieces;
    r = corvane::lzo1x_pack_pieces(in, length, ours.get(), bound, threads, long_run, pieces);
    if (r.status != corvane::lzo1x_status::ok || r.length != their_length)
        std::abort();
    std::size_t offset = 0;
    for (const corvane::lzo1x_piece& piece : pieces) {
        if (offset + piece.size > their_length ||
            std::memcmp(piece.bytes, theirs.get() + offset, piece.size) != 0)
            std::abort();
        offset += piece.size;
    }
    if (offset != their_length)
        std::abort();

    // Each piece is compared as it is handed on: a chunk changed after it
    // was handed on would go unseen later.
    struct taken {
        const unsigned char* expected;
        std::size_t length;
        std::size_t offset;
    } so_far{theirs.get(), their_length, 0};
    auto take = [](void* context, corvane::lzo1x_piece piece) {
        auto& t = *static_cast<taken*>(context);
        if (t.offset + piece.size > t.length ||
            std::memcmp(piece.bytes, t.expected + t.offset, piece.size) != 0)
            std::abort();
        t.offset += piece.size;
        return true;
    };
    r = corvane::lzo1x_pack_stream(in, length, threads, long_run, long_run, {take, &so_far});
    if (r.status != corvane::lzo1x_status::ok || r.length != their_length ||
        so_far.offset != their_length)
        std::abort();
    return 0;
}
