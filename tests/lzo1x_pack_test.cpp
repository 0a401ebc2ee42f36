// The packer against the LZO library: it must write the library's LZO1X-1
// stream byte for byte at every size and thread count, whole, in pieces
// or handed on in chunks.
#include "lzo1x_codec_support.h"

#include <algorithm>
#include <string>

using namespace corvane;

namespace {

bytes codec_pack(const bytes& data, unsigned threads)
{
    bytes stream(lzo1x_pack_bound(data.size()));
    lzo1x_outcome r = lzo1x_pack(data.data(), data.size(), stream.data(), stream.size(), threads);
    EXPECT_EQ(r.status, lzo1x_status::ok);
    stream.resize(r.length);
    return stream;
}

// The stream of lzo1x_pack_pieces, its pieces joined. Also checks that
// each piece is either in `out` at its own stream offset or, for a run of
// `long_run` bytes or more, in the input, its place in `out` not written.
bytes codec_pack_pieces(const bytes& data, unsigned threads, std::size_t long_run)
{
    constexpr unsigned char unwritten = 0xA5;
    bytes out(lzo1x_pack_bound(data.size()), unwritten);
    std::vector<lzo1x_piece> pieces;
    lzo1x_outcome r = lzo1x_pack_pieces(data.data(), data.size(), out.data(), out.size(), threads,
                                        long_run, pieces);
    EXPECT_EQ(r.status, lzo1x_status::ok);
    bytes stream;
    for (const lzo1x_piece& piece : pieces) {
        std::size_t offset = stream.size();
        if (piece.bytes >= data.data() && piece.bytes < data.data() + data.size()) {
            EXPECT_GE(piece.size, long_run) << "a short run left in the input";
            EXPECT_TRUE(std::all_of(out.begin() + long(offset),
                                    out.begin() + long(offset + piece.size),
                                    [](unsigned char b) { return b == unwritten; }))
                << "a run left in the input was copied too, at " << offset;
        } else {
            EXPECT_EQ(piece.bytes, out.data() + offset) << "a piece of out off its offset";
        }
        EXPECT_GT(piece.size, 0u);
        stream.insert(stream.end(), piece.bytes, piece.bytes + piece.size);
    }
    EXPECT_EQ(stream.size(), r.length);
    return stream;
}

// What a sink of lzo1x_pack_stream was given, copied as it was given: a
// piece the packer changed after handing it on shows as a stream unlike
// the library's.
struct taken_stream {
    const bytes* data;
    std::size_t long_run;
    std::size_t refuse_at = SIZE_MAX; // the call that is refused
    std::size_t calls = 0;
    bytes stream;
};

bool take_piece(void* context, lzo1x_piece piece)
{
    auto& t = *static_cast<taken_stream*>(context);
    ++t.calls;
    EXPECT_GT(piece.size, 0u);
    if (piece.bytes >= t.data->data() && piece.bytes < t.data->data() + t.data->size()) {
        EXPECT_GE(piece.size, t.long_run) << "a short run handed on from the input";
    }
    t.stream.insert(t.stream.end(), piece.bytes, piece.bytes + piece.size);
    return t.calls < t.refuse_at;
}

bytes codec_pack_stream(const bytes& data, unsigned threads, std::size_t long_run,
                        std::size_t chunk)
{
    taken_stream taken{&data, long_run, SIZE_MAX, 0, {}};
    lzo1x_outcome r =
        lzo1x_pack_stream(data.data(), data.size(), threads, long_run, chunk, {take_piece, &taken});
    EXPECT_EQ(r.status, lzo1x_status::ok);
    EXPECT_EQ(taken.stream.size(), r.length);
    return taken.stream;
}
// Sizes around the places where the library's blocks and its last literal
// run change form.
std::vector<std::size_t> edge_sizes()
{
    std::vector<std::size_t> sizes = {0,  1,  3,  4,  5,   12,  19,  20,  21,   22,
                                      24, 25, 26, 40, 100, 238, 239, 240, 1000, 4096};
    for (std::size_t blocks : {1, 2, 3}) {
        for (long delta : {-21L, -20L, -1L, 0L, 1L, 3L, 4L, 19L, 20L, 21L, 22L, 100L})
            sizes.push_back(std::size_t(long(blocks * block) + delta));
    }
    sizes.push_back(5 * block + 4321);
    return sizes;
}

} // namespace

TEST_F(lzo1x_codec_test, packs_what_the_library_packs_at_every_block_edge)
{
    for (data_kind kind : all_kinds) {
        for (std::size_t size : edge_sizes()) {
            bytes data = make_data(kind, size, std::uint32_t(size) + 1);
            bytes expected = library_pack(data);
            for (unsigned threads : {1u, 2u, 3u}) {
                ASSERT_EQ(codec_pack(data, threads), expected)
                    << kind_name(kind) << ", " << size << " bytes, " << threads << " threads";
            }
        }
    }
}

TEST_F(lzo1x_codec_test, packs_what_the_library_packs_on_any_number_of_threads)
{
    // Many more blocks than slots in flight, so that every slot is reused.
    const std::size_t size = 200 * block + 77;
    for (data_kind kind : all_kinds) {
        bytes data = make_data(kind, size, 99);
        bytes expected = library_pack(data);
        for (unsigned threads : {1u, 2u, 4u, 7u, 16u, 64u})
            ASSERT_EQ(codec_pack(data, threads), expected)
                << kind_name(kind) << ", " << threads << " threads";
    }
}

TEST_F(lzo1x_codec_test, a_long_run_of_literals_carried_over_many_blocks_is_counted_whole)
{
    // Twenty blocks without a match, then a match: one literal run whose
    // count takes thousands of bytes.
    bytes data = random_bytes(20 * block, 5);
    bytes tail = save_like_bytes(3 * block, 6);
    data.insert(data.end(), tail.begin(), tail.end());
    bytes expected = library_pack(data);
    for (unsigned threads : {1u, 3u, 8u})
        EXPECT_EQ(codec_pack(data, threads), expected) << threads << " threads";
}

namespace {

// Each kind of data at the block edges, and a literal run carried over
// `blocks` blocks before the data compresses.
std::vector<bytes> inputs_with_a_run_carried_over(std::size_t blocks)
{
    std::vector<bytes> inputs;
    for (data_kind kind : all_kinds)
        for (std::size_t size : {std::size_t(0), std::size_t(21), std::size_t(239), block + 22,
                                 3 * block + 21, 30 * block + 5})
            inputs.push_back(make_data(kind, size, std::uint32_t(size) + 7));
    bytes mixed = random_bytes(blocks * block, 5);
    bytes tail = save_like_bytes(3 * block, 6);
    mixed.insert(mixed.end(), tail.begin(), tail.end());
    inputs.push_back(mixed);
    return inputs;
}

} // namespace

// Long literal runs left in the input: the pieces in order are the
// library's stream, whatever the shortest run left there.
TEST_F(lzo1x_codec_test, packs_the_library_stream_in_pieces)
{
    for (const bytes& data : inputs_with_a_run_carried_over(20)) {
        bytes expected = library_pack(data);
        for (std::size_t long_run : {std::size_t(1), std::size_t(4), std::size_t(19),
                                     std::size_t(4096), std::size_t(64) << 10})
            for (unsigned threads : {1u, 3u})
                ASSERT_EQ(codec_pack_pieces(data, threads, long_run), expected)
                    << data.size() << " bytes, runs of " << long_run << " and more left, "
                    << threads << " threads";
    }
}

// Handed on as it is made, in chunks of any size, the stream is the
// library's: the chunks' edges fall inside instructions, literal runs and
// the counts of runs carried over many blocks.
TEST_F(lzo1x_codec_test, packs_the_library_stream_handed_on_in_chunks)
{
    // Over 400 blocks, the run's count is longer than a chunk.
    for (const bytes& data : inputs_with_a_run_carried_over(400)) {
        bytes expected = library_pack(data);
        for (std::size_t long_run :
             {std::size_t(1), std::size_t(19), std::size_t(64) << 10, std::size_t(SIZE_MAX)})
            for (std::size_t chunk :
                 {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(1) << 20})
                for (unsigned threads : {1u, 3u})
                    ASSERT_EQ(codec_pack_stream(data, threads, long_run, chunk), expected)
                        << data.size() << " bytes, runs of " << long_run << " and more left, "
                        << chunk << "-byte chunks, " << threads << " threads";
    }
}

// A sink that refuses a piece stops the packing and is given no more.
TEST_F(lzo1x_codec_test, a_refused_piece_stops_packing)
{
    bytes data = save_like_bytes(60 * block, 3);
    for (unsigned threads : {1u, 4u})
        for (std::size_t refuse_at : {1, 2, 5}) {
            taken_stream taken{&data, 1 << 16, refuse_at, 0, {}};
            lzo1x_outcome r = lzo1x_pack_stream(data.data(), data.size(), threads, 1 << 16, 4096,
                                                {take_piece, &taken});
            EXPECT_EQ(r.status, lzo1x_status::refused) << threads << " threads";
            EXPECT_EQ(taken.calls, refuse_at) << threads << " threads";
        }
}
