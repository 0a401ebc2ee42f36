// The codec against the LZO library, the oracle: the packer must write the
// library's LZO1X-1 stream byte for byte at every size and thread count,
// and the decoder must give the library's safe decoder's verdict, length
// and bytes on every stream and output buffer size.
#include "lzo1x_codec.h"
// The codec's own header, not its door: the threads' decoder is tested
// here on its own.
#include "lzo1x_unpack_parallel.h"

#include "test_support.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

using namespace corvane;

namespace {

constexpr std::size_t block = 49152;

enum class data_kind { save_like, random, zeros, blocks_of_each, runs, far_repeats, literal_runs };

const char* kind_name(data_kind kind)
{
    switch (kind) {
    case data_kind::save_like:
        return "save_like";
    case data_kind::random:
        return "random";
    case data_kind::zeros:
        return "zeros";
    case data_kind::blocks_of_each:
        return "blocks_of_each";
    case data_kind::runs:
        return "runs";
    case data_kind::far_repeats:
        return "far_repeats";
    case data_kind::literal_runs:
        return "literal_runs";
    }
    return "?";
}

bytes make_data(data_kind kind, std::size_t size, std::uint32_t seed)
{
    switch (kind) {
    case data_kind::save_like:
        return save_like_bytes(size, seed);
    case data_kind::random:
        return random_bytes(size, seed);
    case data_kind::zeros:
        return bytes(size, 0);
    case data_kind::blocks_of_each: {
        // Whole blocks of random bytes (no match: everything carries over
        // into the next block) between save-like and zero stretches, with
        // the edges off the block grid.
        bytes data;
        std::uint32_t state = seed | 1;
        while (data.size() < size) {
            std::size_t length = block / 2 + next_random(state) % (2 * block);
            bytes part = next_random(state) % 3 == 0   ? save_like_bytes(length, state)
                         : next_random(state) % 2 == 0 ? random_bytes(length, state)
                                                       : bytes(length, 0);
            data.insert(data.end(), part.begin(), part.end());
        }
        data.resize(size);
        return data;
    }
    case data_kind::runs: {
        // Runs of one byte and short patterns: matches 1 to 7 bytes back.
        bytes data;
        std::uint32_t state = seed | 1;
        while (data.size() < size) {
            std::size_t period = 1 + next_random(state) % 7;
            std::size_t length = 1 + next_random(state) % 600;
            bytes pattern = random_bytes(period, state);
            for (std::size_t i = 0; i < length; ++i)
                data.push_back(pattern[i % period]);
        }
        data.resize(size);
        return data;
    }
    case data_kind::far_repeats: {
        // Random stretches repeated from 16 to 48 KiB back: the far form.
        bytes data = random_bytes(std::min<std::size_t>(size, 20000), seed);
        std::uint32_t state = seed | 1;
        while (data.size() < size) {
            std::size_t back = 16385 + next_random(state) % 20000;
            std::size_t length = 3 + next_random(state) % 300;
            std::size_t from = data.size() > back ? data.size() - back : 0;
            for (std::size_t i = 0; i < length; ++i)
                data.push_back(data[from + i]);
            data.push_back(static_cast<unsigned char>(next_random(state)));
        }
        data.resize(size);
        return data;
    }
    case data_kind::literal_runs: {
        // Random stretches of every length from 1 on, each before a record
        // seen before: literal runs of every length, so that each count
        // meets the places where its form and its bytes change.
        const bytes record = random_bytes(32, seed + 1);
        bytes data = record;
        for (std::size_t length = 1; data.size() < size; ++length) {
            bytes stretch = random_bytes(length % 700 + 1, seed + std::uint32_t(length));
            data.insert(data.end(), stretch.begin(), stretch.end());
            data.insert(data.end(), record.begin(), record.end());
        }
        data.resize(size);
        return data;
    }
    }
    return {};
}

bytes library_pack(const bytes& data)
{
    bytes stream(lzo1x_pack_bound(data.size()));
    bytes work(LZO1X_1_MEM_COMPRESS);
    lzo_uint length = stream.size();
    EXPECT_EQ(lzo1x_1_compress(data.data(), data.size(), stream.data(), &length, work.data()),
              LZO_E_OK);
    stream.resize(length);
    return stream;
}

// The library's best and slowest compressor: its matches reach back
// across any edge, as streams from other packers may.
bytes library_pack_999(const bytes& data)
{
    bytes stream(lzo1x_pack_bound(data.size()));
    bytes work(LZO1X_999_MEM_COMPRESS);
    lzo_uint length = stream.size();
    EXPECT_EQ(lzo1x_999_compress(data.data(), data.size(), stream.data(), &length, work.data()),
              LZO_E_OK);
    stream.resize(length);
    return stream;
}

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

int library_code(lzo1x_status status)
{
    switch (status) {
    case lzo1x_status::ok:
        return LZO_E_OK;
    case lzo1x_status::input_overrun:
        return LZO_E_INPUT_OVERRUN;
    case lzo1x_status::output_overrun:
        return LZO_E_OUTPUT_OVERRUN;
    case lzo1x_status::lookbehind_overrun:
        return LZO_E_LOOKBEHIND_OVERRUN;
    case lzo1x_status::input_not_consumed:
        return LZO_E_INPUT_NOT_CONSUMED;
    case lzo1x_status::no_memory:
        return LZO_E_OUT_OF_MEMORY;
    case lzo1x_status::refused: // packing only
        break;
    }
    return 1;
}

// Decodes with both into buffers of `capacity` bytes and expects the same
// result code and length, and on success the same bytes. The stream ends
// right at an unmapped page, so a read past it crashes the test; a guard
// zone after each output buffer shows any write past its end.
// On more than one thread, the sequential decoder's result and bytes are
// expected too.
::testing::AssertionResult
decodes_alike(const unsigned char* whole_stream, std::size_t size, std::size_t capacity,
              unsigned threads = 1,
              const lzo1x_detail::threads_options& options = lzo1x_detail::threads_options())
{
    static guarded_bytes placed;
    const unsigned char* stream = placed.place(whole_stream, size);
    constexpr std::size_t guard = 64;
    bytes theirs(capacity + guard, 0xA5), ours(capacity + guard, 0xA5);
    lzo_uint their_length = capacity;
    int their_code = lzo1x_decompress_safe(stream, size, theirs.data(), &their_length, nullptr);
    // On threads, whatever the stream's length: the product keeps short
    // streams on one.
    lzo1x_outcome r = threads == 1 ? lzo1x_unpack(stream, size, ours.data(), capacity)
                                   : lzo1x_detail::unpack(stream, size, ours.data(), capacity,
                                                          nullptr, threads, 0, options);
    if (library_code(r.status) != their_code || r.length != their_length)
        return ::testing::AssertionFailure()
               << "stream of " << size << " bytes into " << capacity << " on " << threads
               << " threads: library code " << their_code << " length " << their_length
               << ", codec code " << library_code(r.status) << " length " << r.length;
    if (threads > 1) {
        bytes alone(capacity);
        lzo1x_outcome one = lzo1x_unpack(stream, size, alone.data(), capacity);
        if (one.status != r.status || one.length != r.length)
            return ::testing::AssertionFailure()
                   << "stream of " << size << " bytes into " << capacity << " on " << threads
                   << " threads: sequential code " << library_code(one.status) << " length "
                   << one.length << ", on threads code " << library_code(r.status) << " length "
                   << r.length;
        if (one.status == lzo1x_status::ok &&
            !std::equal(alone.begin(), alone.begin() + long(one.length), ours.begin()))
            return ::testing::AssertionFailure()
                   << "bytes unlike the sequential decoder's, stream of " << size << " on "
                   << threads << " threads";
    }
    for (std::size_t i = capacity; i < capacity + guard; ++i)
        if (ours[i] != 0xA5)
            return ::testing::AssertionFailure() << "wrote past the output at " << i;
    if (their_code == LZO_E_OK &&
        !std::equal(theirs.begin(), theirs.begin() + their_length, ours.begin()))
        return ::testing::AssertionFailure()
               << "different bytes, stream of " << size << " on " << threads << " threads";
    return ::testing::AssertionSuccess();
}

class lzo1x_codec_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lzo_init(), LZO_E_OK); }
};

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

const data_kind all_kinds[] = {data_kind::save_like,      data_kind::random, data_kind::zeros,
                               data_kind::blocks_of_each, data_kind::runs,   data_kind::far_repeats,
                               data_kind::literal_runs};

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

// Told how far it is, the decoder gives the same result, and never counts
// more bytes as finished than it ends with.
TEST_F(lzo1x_codec_test, decodes_alike_while_telling_how_far_it_is)
{
    for (data_kind kind : all_kinds) {
        bytes data = make_data(kind, 40 * block + 3, 11);
        bytes stream = library_pack(data);
        for (std::size_t cut : {std::size_t(0), stream.size() / 2}) {
            bytes out(data.size());
            std::atomic<std::size_t> done{0};
            guarded_bytes placed;
            const unsigned char* in = placed.place(stream.data(), stream.size() - cut);
            lzo1x_outcome r = lzo1x_unpack(in, stream.size() - cut, out.data(), out.size(), &done);
            lzo1x_outcome alone =
                lzo1x_unpack(in, stream.size() - cut, bytes(data.size()).data(), data.size());
            EXPECT_EQ(r.status, alone.status) << kind_name(kind);
            EXPECT_EQ(r.length, alone.length) << kind_name(kind);
            EXPECT_LE(done.load(), r.length) << kind_name(kind);
            if (cut == 0) {
                EXPECT_EQ(out, data) << kind_name(kind);
                EXPECT_GT(done.load(), 0u) << kind_name(kind) << ": nothing told";
            }
        }
    }
}

// Another thread writes out every byte below the told count as soon as it
// is told, so each of those bytes must already be the data: a checking
// thread compares them whenever the count moves. The output starts as the
// complement of the data, so a byte not yet written never passes for one.
// Random data is one long literal run, zeros one long match after another.
TEST_F(lzo1x_codec_test, every_byte_below_the_told_count_is_final_when_told)
{
    for (data_kind kind : {data_kind::random, data_kind::zeros, data_kind::blocks_of_each}) {
        const bytes data = make_data(kind, std::size_t(6) << 20, 31);
        const bytes stream = library_pack(data);
        for (int run = 0; run < 8; ++run) {
            bytes out(data.size());
            std::transform(data.begin(), data.end(), out.begin(),
                           [](unsigned char b) { return static_cast<unsigned char>(~b); });
            std::atomic<std::size_t> done{0};
            std::atomic<bool> checking_started{false}, decoded{false};
            std::size_t first_wrong = SIZE_MAX, told_when_wrong = 0, checked = 0;
            std::thread checking([&] {
                checking_started.store(true);
                for (bool last = false; !last;) {
                    last = decoded.load(std::memory_order_acquire);
                    std::size_t told = done.load(std::memory_order_acquire);
                    if (told <= checked || told > out.size())
                        continue;
                    // The last byte first: a copy still under way ends there.
                    auto wrong =
                        out[told - 1] != data[told - 1]
                            ? out.begin() + long(told - 1)
                            : std::mismatch(out.begin() + long(checked), out.begin() + long(told),
                                            data.begin() + long(checked))
                                  .first;
                    if (wrong != out.begin() + long(told)) {
                        first_wrong = std::size_t(wrong - out.begin());
                        told_when_wrong = told;
                        return;
                    }
                    checked = told;
                }
            });
            while (!checking_started.load())
                std::this_thread::yield();
            lzo1x_outcome r =
                lzo1x_unpack(stream.data(), stream.size(), out.data(), out.size(), &done);
            decoded.store(true, std::memory_order_release);
            checking.join();
            ASSERT_EQ(r.status, lzo1x_status::ok) << kind_name(kind);
            ASSERT_EQ(first_wrong, SIZE_MAX)
                << kind_name(kind) << ": byte " << first_wrong << " not final when "
                << told_when_wrong << " bytes were told, run " << run;
            EXPECT_GT(checked, 0u) << kind_name(kind) << ": nothing told";
            EXPECT_EQ(out, data) << kind_name(kind);
        }
    }
}

TEST_F(lzo1x_codec_test, refuses_an_output_buffer_below_the_bound)
{
    bytes data = save_like_bytes(1000, 1);
    bytes stream(lzo1x_pack_bound(data.size()) - 1);
    lzo1x_outcome r = lzo1x_pack(data.data(), data.size(), stream.data(), stream.size(), 1);
    EXPECT_EQ(r.status, lzo1x_status::output_overrun);
}

TEST_F(lzo1x_codec_test, decodes_like_the_library_at_every_buffer_size_near_the_length)
{
    for (data_kind kind : all_kinds) {
        for (std::size_t size : {std::size_t(0), std::size_t(7), std::size_t(300),
                                 std::size_t(70000), 3 * block + 21}) {
            bytes data = make_data(kind, size, 3);
            bytes stream = library_pack(data);
            std::vector<std::size_t> capacities = {0, size + 1000};
            for (std::size_t c = size > 40 ? size - 40 : 0; c <= size + 40; ++c)
                capacities.push_back(c);
            for (std::size_t capacity : capacities)
                ASSERT_TRUE(decodes_alike(stream.data(), stream.size(), capacity))
                    << kind_name(kind) << ", " << size << " bytes";
        }
    }
}

TEST_F(lzo1x_codec_test, decodes_every_cut_of_a_stream_and_extra_bytes_like_the_library)
{
    for (data_kind kind : all_kinds) {
        bytes data = make_data(kind, 3000, 8);
        bytes stream = library_pack(data);
        for (std::size_t cut = 0; cut <= stream.size(); ++cut)
            ASSERT_TRUE(decodes_alike(stream.data(), cut, data.size())) << kind_name(kind);
        for (unsigned char extra : {0x00, 0x11, 0xFF}) {
            bytes longer = stream;
            longer.push_back(extra);
            ASSERT_TRUE(decodes_alike(longer.data(), longer.size(), data.size()));
        }
    }
}

TEST_F(lzo1x_codec_test, decodes_damaged_streams_like_the_library)
{
    // Every byte of a small stream changed in turn, to values that turn
    // instructions into others; and random bit flips in larger ones.
    for (data_kind kind : all_kinds) {
        bytes data = make_data(kind, 1500, 21);
        bytes stream = library_pack(data);
        for (std::size_t at = 0; at < stream.size(); ++at) {
            for (unsigned char value : {0x00, 0x01, 0x03, 0x0F, 0x10, 0x11, 0x12, 0x1F, 0x20, 0x21,
                                        0x40, 0x7F, 0xE0, 0xFF}) {
                bytes damaged = stream;
                damaged[at] = value;
                ASSERT_TRUE(decodes_alike(damaged.data(), damaged.size(), data.size()))
                    << kind_name(kind) << ", byte " << at << " = " << int(value);
            }
        }
        bytes big = make_data(kind, 200000, 22);
        bytes big_stream = library_pack(big);
        std::uint32_t state = 77;
        for (int i = 0; i < 200; ++i) {
            bytes damaged = big_stream;
            damaged[next_random(state) % damaged.size()] ^=
                static_cast<unsigned char>(1u << (next_random(state) % 8));
            ASSERT_TRUE(decodes_alike(damaged.data(), damaged.size(), big.size()))
                << kind_name(kind) << ", flip " << i;
        }
    }
}

TEST_F(lzo1x_codec_test, decodes_arbitrary_bytes_like_the_library)
{
    // Short random streams, biased towards the bytes that start
    // instructions, into buffers of random sizes.
    std::uint32_t state = 4242;
    const unsigned char common[] = {0x00, 0x00, 0x01, 0x03, 0x11, 0x12, 0x15, 0x20, 0x22, 0x40};
    for (int i = 0; i < 40000; ++i) {
        bytes stream(next_random(state) % 48);
        for (auto& b : stream)
            b = next_random(state) % 3 ? common[next_random(state) % sizeof common]
                                       : static_cast<unsigned char>(next_random(state));
        std::size_t capacity = next_random(state) % 4 == 0 ? 0 : next_random(state) % 2000;
        ASSERT_TRUE(decodes_alike(stream.data(), stream.size(), capacity)) << "case " << i;
    }
}

namespace {
// A literal run of 2100 bytes (its count in further bytes: 2082 = 8 * 255 +
// 42, plus 18), then a 3-byte match from 2049 bytes back, then the end.
bytes far_match_after_literals()
{
    bytes s = {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 42};
    bytes literals = random_bytes(2100, 5);
    s.insert(s.end(), literals.begin(), literals.end());
    s.insert(s.end(), {0x00, 0x00, 0x11, 0x00, 0x00});
    return s;
}
} // namespace

TEST_F(lzo1x_codec_test, decodes_hand_made_streams_like_the_library)
{
    struct stream_case {
        const char* name;
        bytes stream;
        std::size_t capacity;
    };
    bytes zero_count(3000, 0);
    std::vector<stream_case> cases = {
        {"empty", {}, 10},
        {"only the end marker", {0x11, 0x00, 0x00}, 10},
        {"an end marker with a length and low bits", {0x15, 0x03, 0x00}, 10},
        {"a first literal run of 1 then a short match", {0x12, 'a', 0x00, 0x00, 0x11, 0, 0}, 10},
        {"a match before the first byte", {0x15, 'a', 'b', 'c', 'd', 0x40, 0x10, 0x11, 0, 0}, 50},
        {"a far match before the first byte",
         {0x15, 'a', 'b', 'c', 'd', 0x18, 0xFC, 0xFF, 0x11, 0, 0},
         70000},
        {"a match one byte back, 10,000 long",
         [] {
             bytes s = {0x12, 'z', 0x20};
             s.insert(s.end(), 40, 0);
             s.insert(s.end(), {0x7F, 0x00, 0x00, 0x11, 0x00, 0x00});
             return s;
         }(),
         40 * 255 + 127 + 31 + 3},
        {"a literal count running out of input",
         [&] {
             bytes s = {0x00};
             s.insert(s.end(), zero_count.begin(), zero_count.end());
             return s;
         }(),
         1000000},
        {"a match count running out of input",
         [&] {
             bytes s = {0x12, 'z', 0x20};
             s.insert(s.end(), zero_count.begin(), zero_count.end());
             return s;
         }(),
         1000000},
        {"a literal run past the output",
         {0x1F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x11, 0x00, 0x00},
         13},
        {"bytes after the end marker", {0x11, 0x00, 0x00, 0x00}, 10},
        {"a literal count running out of input, into a small buffer",
         [&] {
             bytes s = {0x00};
             s.insert(s.end(), zero_count.begin(), zero_count.end());
             return s;
         }(),
         10},
        // The two matches that only follow literals, which LZO1X-1 never
        // writes but a damaged or hostile save may hold, one byte past the
        // end of the output and exactly to it.
        {"a 3-byte far match after a literal run, past the output", far_match_after_literals(),
         2102},
        {"a 3-byte far match after a literal run, to the end of the output",
         far_match_after_literals(), 2103},
        {"a 2-byte match after a short literal tail, past the output",
         {0x15, 'a', 'b', 'c', 'd', 0x41, 0x00, 'e', 0x00, 0x00, 0x11, 0x00, 0x00},
         9},
        {"a 2-byte match after a short literal tail, to the end of the output",
         {0x15, 'a', 'b', 'c', 'd', 0x41, 0x00, 'e', 0x00, 0x00, 0x11, 0x00, 0x00},
         10},
    };
    for (const stream_case& c : cases)
        EXPECT_TRUE(decodes_alike(c.stream.data(), c.stream.size(), c.capacity)) << c.name;
}

namespace {

// Writers of single instructions, for streams made by hand. `tail` is the
// count of literals after a match (0 to 3), whose bytes the caller adds.
void put_first_literals(bytes& s, const bytes& literals)
{
    std::size_t n = literals.size();
    if (n <= 238) {
        s.push_back(static_cast<unsigned char>(17 + n));
    } else {
        // 0, then zeros of 255 each and a last byte, for n - 18.
        std::size_t rest = n - 18;
        s.push_back(0);
        for (; rest > 255; rest -= 255)
            s.push_back(0);
        s.push_back(static_cast<unsigned char>(rest));
    }
    s.insert(s.end(), literals.begin(), literals.end());
}

// Length 3 to 8, up to 2 KiB back.
void put_near_match(bytes& s, std::size_t length, std::size_t distance, unsigned tail)
{
    s.push_back(static_cast<unsigned char>((length - 1) << 5 | ((distance - 1) & 7) << 2 | tail));
    s.push_back(static_cast<unsigned char>((distance - 1) >> 3));
}

// Any length (over 33 counted in further bytes), up to 16 KiB back.
void put_middle_match(bytes& s, std::size_t length, std::size_t distance, unsigned tail)
{
    if (length <= 33) {
        s.push_back(static_cast<unsigned char>(0x20 | (length - 2)));
    } else {
        s.push_back(0x20);
        std::size_t rest = length - 33;
        for (; rest > 255; rest -= 255)
            s.push_back(0);
        s.push_back(static_cast<unsigned char>(rest));
    }
    std::size_t word = (distance - 1) << 2 | tail;
    s.push_back(static_cast<unsigned char>(word));
    s.push_back(static_cast<unsigned char>(word >> 8));
}

// Length 3 to 9, 16 to 48 KiB back.
void put_far_match(bytes& s, std::size_t length, std::size_t distance, unsigned tail)
{
    std::size_t beyond = distance - 0x4000;
    s.push_back(static_cast<unsigned char>(0x10 | (beyond >> 11 & 8) | (length - 2)));
    std::size_t word = (beyond & 0x3fff) << 2 | tail;
    s.push_back(static_cast<unsigned char>(word));
    s.push_back(static_cast<unsigned char>(word >> 8));
}

// Length 3, 2049 to 3072 bytes back: only right after a literal run.
void put_match_after_run(bytes& s, std::size_t, std::size_t distance, unsigned tail)
{
    s.push_back(static_cast<unsigned char>(((distance - 0x801) & 3) << 2 | tail));
    s.push_back(static_cast<unsigned char>((distance - 0x801) >> 2));
}

// A near match of 3 bytes from 20 back with one literal after it ('x'),
// then a match of 2 bytes up to 1 KiB back, which only follows such
// literals: 6 bytes of output before the literals of `tail`.
void put_match_after_tail(bytes& s, std::size_t, std::size_t distance, unsigned tail)
{
    put_near_match(s, 3, 20, 1);
    s.push_back('x');
    s.push_back(static_cast<unsigned char>(((distance - 1) & 3) << 2 | tail));
    s.push_back(static_cast<unsigned char>((distance - 1) >> 2));
}

void put_end(bytes& s)
{
    s.insert(s.end(), {0x11, 0x00, 0x00});
}

} // namespace

// The decoder reads a match through a table of its forms and copies it
// wide after one test where 16 input bytes are left; these streams put
// every form there, each with every count of literals after it, at the
// edges of that test: a match from 15 and 16 bytes back, exactly as far
// back as the output goes and one byte further, 33 bytes long (the
// longest counted in the opcode), with a count in further bytes, a far
// match whose bits past 16 KiB are 15 and 16 (the part of its distance
// that the test reads), and the end marker with bytes after it. Each is decoded into every buffer
// size from 70 bytes short of its length to past it, so that each match and its literals end at,
// before and past the buffer's end; and on threads, where the stream is long enough for them.
TEST_F(lzo1x_codec_test, decodes_every_match_form_like_the_library_where_it_is_copied_wide)
{
    struct form_case {
        const char* name;
        std::size_t prefix; // literals before the match
        void (*put)(bytes&, std::size_t, std::size_t, unsigned);
        std::size_t length, distance;
    };
    const form_case cases[] = {
        {"3 bytes from 16 back", 40, put_near_match, 3, 16},
        {"8 bytes from 15 back", 40, put_near_match, 8, 15},
        {"8 bytes from 2048 back", 3000, put_near_match, 8, 2048},
        {"3 bytes from as far back as the output goes", 40, put_near_match, 3, 40},
        {"3 bytes from a byte before the output", 40, put_near_match, 3, 41},
        {"33 bytes from 16 back", 40, put_middle_match, 33, 16},
        {"17 bytes from 17 back", 40, put_middle_match, 17, 17},
        {"32 bytes from 8 back", 40, put_middle_match, 32, 8},
        {"34 bytes, counted in a further byte", 40, put_middle_match, 34, 20},
        {"300 bytes, counted in further bytes", 40, put_middle_match, 300, 20},
        {"33 bytes from 16384 back", 16384, put_middle_match, 33, 16384},
        {"33 bytes from a byte before the output, 16384 back", 16383, put_middle_match, 33, 16384},
        {"9 bytes from 16385 back", 16385, put_far_match, 9, 16385},
        {"9 bytes from a byte before the output, 16385 back", 16384, put_far_match, 9, 16385},
        {"9 bytes from 16399 back", 16400, put_far_match, 9, 16399},
        {"9 bytes from 16400 back", 16400, put_far_match, 9, 16400},
        {"9 bytes from a byte before the output, 16400 back", 16399, put_far_match, 9, 16400},
        {"3 bytes from 49151 back", 49151, put_far_match, 3, 49151},
        {"3 bytes from 32768 back, the high distance bit", 33000, put_far_match, 3, 32768},
        {"3 bytes from 2049 back, after a literal run", 3000, put_match_after_run, 3, 2049},
        {"3 bytes from 3072 back, after a literal run", 3000, put_match_after_run, 3, 3072},
        {"3 bytes from a byte before the output, after a literal run", 3071, put_match_after_run, 3,
         3072},
        {"2 bytes from 16 back, after a literal", 40, put_match_after_tail, 2, 16},
        {"2 bytes from 15 back, after a literal", 40, put_match_after_tail, 2, 15},
        {"2 bytes from 1024 back, after a literal", 2000, put_match_after_tail, 2, 1024},
        {"2 bytes from a byte before the output, after a literal", 40, put_match_after_tail, 2, 45},
    };
    const unsigned char padding[] = {0xAA, 0xBB, 0xCC};
    for (const form_case& c : cases) {
        for (unsigned tail = 0; tail <= 3; ++tail) {
            bytes s;
            put_first_literals(s, random_bytes(c.prefix, unsigned(c.prefix)));
            c.put(s, c.length, c.distance, tail);
            s.insert(s.end(), padding, padding + tail);
            // More matches after it, 40 bytes back, so that 16 input bytes
            // are left at the one under test.
            for (int k = 0; k < 8; ++k)
                put_near_match(s, 3, 40, 0);
            put_end(s);
            std::size_t made = c.put == put_match_after_tail ? 4 + c.length : c.length;
            std::size_t length = c.prefix + made + tail + 8 * 3;
            for (std::size_t capacity = length > 70 ? length - 70 : 0; capacity <= length + 20;
                 ++capacity)
                ASSERT_TRUE(decodes_alike(s.data(), s.size(), capacity))
                    << c.name << ", " << tail << " literals after, into " << capacity;
            if (s.size() < 8192)
                continue;
            for (std::size_t capacity : {length - 1, length, length + 1})
                ASSERT_TRUE(decodes_alike(s.data(), s.size(), capacity, 4))
                    << c.name << ", " << tail << " literals after, on threads";
        }
    }
}

// The end marker reads as a match from 16 KiB back; with more input after
// it and more than 16 KiB of output before it, the decoder must still take
// it for the end, whatever follows.
TEST_F(lzo1x_codec_test, takes_the_end_marker_for_the_end_however_much_follows)
{
    for (std::size_t after : {0, 1, 15, 16, 40}) {
        bytes s;
        put_first_literals(s, random_bytes(20000, 9));
        put_near_match(s, 3, 16, 0);
        put_end(s);
        bytes more = random_bytes(after, 10);
        s.insert(s.end(), more.begin(), more.end());
        for (std::size_t capacity : {20002, 20003, 20004, 40000})
            ASSERT_TRUE(decodes_alike(s.data(), s.size(), capacity))
                << after << " bytes after, into " << capacity;
        ASSERT_TRUE(decodes_alike(s.data(), s.size(), 40000, 4)) << after << " bytes after";
    }
}

// Long streams are decoded on several threads, each chunk of the stream
// parsed from a guessed start; the result must stay the sequential one.
class lzo1x_threads_test : public lzo1x_codec_test {
protected:
    // Fewer than 4 threads decode sequentially. Here any stream of 2
    // chunks or more takes the threads' path; the program keeps it for
    // streams of many instructions.
    static const std::vector<unsigned>& thread_counts()
    {
        static const std::vector<unsigned> counts = {3, 4, 8, 15};
        return counts;
    }
    // Whole streams that must be decoded on threads, not handed back to
    // the sequential decoder (else the tests below would test only that).
    static void expect_decoded_on_threads(
        const bytes& stream, const bytes& data, const std::string& what,
        const lzo1x_detail::threads_options& options = lzo1x_detail::threads_options(),
        std::initializer_list<unsigned> thread_counts = {4u, 8u, 15u})
    {
        for (unsigned threads : thread_counts) {
            bytes out(data.size());
            std::size_t length = 0;
            EXPECT_TRUE(lzo1x_detail::unpack_on_threads(stream.data(), stream.size(), out.data(),
                                                        out.size(), threads, nullptr, length, 0,
                                                        options))
                << what << ", " << threads << " threads";
            EXPECT_EQ(length, data.size()) << what;
            EXPECT_TRUE(out == data) << what << ", " << threads << " threads";
        }
    }
};

// Data whose long literal runs hold bytes that read as instructions, end
// markers included, so that guessed parses inside them run far before
// they fall into step (or never do), and a run repeated right after, so
// that matches read the run's bytes.
bytes misleading_data(std::size_t size, std::uint32_t seed)
{
    bytes inner = save_like_bytes(size / 3, seed);
    bytes lookalike = library_pack(inner);
    for (std::size_t at = 0; at + 3 < lookalike.size(); at += 997) {
        lookalike[at] = 0x11;
        lookalike[at + 1] = lookalike[at + 2] = 0;
    }
    bytes data = save_like_bytes(size / 5, seed + 1);
    data.insert(data.end(), lookalike.begin(), lookalike.end());
    data.insert(data.end(), lookalike.end() - 40000, lookalike.end());
    bytes noise = random_bytes(std::size_t(1) << 20 | 12345, seed + 2); // one run of over 1 MiB
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), noise.end() - 45000, noise.end());
    bytes tail = save_like_bytes(size, seed + 3);
    data.insert(data.end(), tail.begin(), tail.end());
    data.resize(size);
    return data;
}

TEST_F(lzo1x_threads_test, decodes_long_streams_like_the_library_at_any_buffer_size)
{
    struct stream_case {
        std::string name;
        bytes data, stream;
    };
    std::vector<stream_case> cases;
    for (data_kind kind : all_kinds) {
        bytes data = make_data(kind, 3 * 1000 * 1000 + 4321, 31);
        bytes stream = library_pack(data);
        cases.push_back({kind_name(kind), std::move(data), std::move(stream)});
    }
    for (data_kind kind : {data_kind::save_like, data_kind::blocks_of_each, data_kind::runs}) {
        bytes data = make_data(kind, 1500 * 1000, 32);
        bytes stream = library_pack_999(data);
        cases.push_back(
            {std::string(kind_name(kind)) + " by LZO1X-999", std::move(data), std::move(stream)});
    }
    {
        // Past its start, every match reaches 40,000 bytes back, all
        // along: no stretch of the stream stands alone, however it is cut.
        bytes data = save_like_bytes(100000, 34);
        bytes noise = random_bytes(40000, 36);
        data.insert(data.end(), noise.begin(), noise.end());
        std::uint32_t state = 35;
        while (data.size() < 3 * 1000 * 1000) {
            data.push_back(data[data.size() - 40000]);
            if (next_random(state) % 24 == 0)
                data.back() = static_cast<unsigned char>(next_random(state));
        }
        bytes stream = library_pack_999(data);
        cases.push_back({"matches 40,000 bytes back all along, by LZO1X-999", std::move(data),
                         std::move(stream)});
    }
    {
        bytes data = misleading_data(3 * 1000 * 1000, 33);
        bytes stream = library_pack(data);
        cases.push_back(
            {"literal runs that read as instructions", std::move(data), std::move(stream)});
    }
    for (const stream_case& c : cases) {
        expect_decoded_on_threads(c.stream, c.data, c.name);
        const std::size_t size = c.data.size();
        for (std::size_t capacity : {size, size - 1, size + 1000, size / 2, size * 4})
            for (unsigned threads : thread_counts())
                ASSERT_TRUE(decodes_alike(c.stream.data(), c.stream.size(), capacity, threads))
                    << c.name << ", into " << capacity;
    }
}

TEST_F(lzo1x_threads_test, decodes_damaged_long_streams_like_the_library)
{
    // Cuts and changes near the places where chunks start (a multiple of
    // the stream's length over 8 to 60 chunks), and bit flips anywhere.
    for (data_kind kind : {data_kind::save_like, data_kind::blocks_of_each, data_kind::runs}) {
        bytes data = make_data(kind, 2 * 1000 * 1000 + 7, 41);
        bytes stream = library_pack(data);
        std::vector<std::size_t> places;
        for (std::size_t chunks : {8u, 60u})
            for (std::size_t k = 1; k < chunks; k += 5)
                for (long delta : {0L, 2L})
                    places.push_back(std::size_t(long(stream.size() / chunks * k) + delta));
        for (std::size_t at : places) {
            unsigned threads = thread_counts()[at % thread_counts().size()];
            ASSERT_TRUE(decodes_alike(stream.data(), at, data.size(), threads))
                << kind_name(kind) << ", cut at " << at;
            for (unsigned char value : {0x00, 0x11, 0xFF}) {
                bytes damaged = stream;
                damaged[at] = value;
                ASSERT_TRUE(decodes_alike(damaged.data(), damaged.size(), data.size(), threads))
                    << kind_name(kind) << ", byte " << at << " = " << int(value);
            }
        }
        std::uint32_t state = 99;
        for (int i = 0; i < 40; ++i) {
            bytes damaged = stream;
            damaged[next_random(state) % damaged.size()] ^=
                static_cast<unsigned char>(1u << (next_random(state) % 8));
            ASSERT_TRUE(decodes_alike(damaged.data(), damaged.size(), data.size(),
                                      thread_counts()[i % thread_counts().size()]))
                << kind_name(kind) << ", flip " << i;
        }
        bytes longer = stream;
        longer.push_back(0);
        ASSERT_TRUE(decodes_alike(longer.data(), longer.size(), data.size(), 8));
    }
}

TEST_F(lzo1x_threads_test, decodes_hand_made_long_streams_like_the_library)
{
    // A literal run counted in 4,000 zero bytes of a 1 MiB count, then an
    // end marker hidden in it; a match before the first byte after a long
    // first run; an end marker in the middle of a long stream.
    bytes data = save_like_bytes(1500 * 1000, 51);
    bytes stream = library_pack(data);
    std::vector<std::pair<const char*, bytes>> cases;
    {
        bytes s = {0x00};
        s.insert(s.end(), 4000, 0);
        s.push_back(0x01);
        bytes literals = random_bytes(4000 * 255 + 1 + 18, 52);
        s.insert(s.end(), literals.begin(), literals.end());
        s.insert(s.end(), {0x11, 0x00, 0x00});
        cases.push_back({"one long literal run", s});
        s[s.size() / 2] = 0x11, s[s.size() / 2 + 1] = 0, s[s.size() / 2 + 2] = 0;
        cases.push_back({"one long literal run with an end marker in its bytes", s});
        bytes behind = s;
        behind.resize(behind.size() - 3);
        behind.insert(behind.end(), {0x2F, 0xFC, 0xFF, 0x11, 0x00, 0x00});
        cases.push_back({"a match 16 KiB back after the long run", behind});
    }
    {
        bytes s = stream;
        std::size_t middle = s.size() / 2;
        bytes end_marker = {0x11, 0x00, 0x00};
        s.insert(s.begin() + long(middle), end_marker.begin(), end_marker.end());
        cases.push_back({"an end marker in the middle of a long stream", s});
    }
    for (const auto& c : cases)
        for (std::size_t capacity : {std::size_t(3) << 20, std::size_t(1) << 20})
            for (unsigned threads : thread_counts())
                EXPECT_TRUE(decodes_alike(c.second.data(), c.second.size(), capacity, threads))
                    << c.first << ", into " << capacity;
}

namespace {

// A stream written instruction by instruction, beside the data it decodes
// to, so that a test knows at which input offset each instruction starts
// and in which state the one before left the decoder.
class stream_builder {
public:
    explicit stream_builder(std::uint32_t seed) : state_(seed | 1) {}

    bytes stream, data;
    enum class after { start, match, literals, short_literals } last = after::start;

    // A literal run of `n` random bytes, 4 or more; only at the start or
    // after a match without literals of its own.
    void literals(std::size_t n)
    {
        EXPECT_TRUE(n >= 4 && (last == after::start || last == after::match));
        if (last == after::start && n <= 238) {
            stream.push_back(static_cast<unsigned char>(17 + n));
        } else if (n <= 18) {
            stream.push_back(static_cast<unsigned char>(n - 3));
        } else {
            stream.push_back(0);
            count(n - 18);
        }
        for (std::size_t i = 0; i < n; ++i) {
            auto b = static_cast<unsigned char>(next_random(state_) >> 7);
            stream.push_back(b);
            data.push_back(b);
        }
        last = after::literals;
    }

    // A match of `length` bytes from `distance` back, then `tail` (0 to 3)
    // literals, in the shortest form the state allows: the forms below 16
    // right after a literal run (3 bytes, 2,049 to 3,072 back) and after a
    // short tail (2 bytes, up to 1 KiB back) when they fit.
    void match(std::size_t distance, std::size_t length, std::size_t tail)
    {
        EXPECT_TRUE(distance >= 1 && distance <= data.size() && distance <= 0xBFFF &&
                    last != after::start && tail <= 3);
        if (last == after::literals && length == 3 && distance >= 2049 && distance <= 3072) {
            std::size_t d = distance - 2049;
            stream.push_back(static_cast<unsigned char>((d & 3) << 2 | tail));
            stream.push_back(static_cast<unsigned char>(d >> 2));
        } else if (last == after::short_literals && length == 2 && distance <= 1024) {
            std::size_t d = distance - 1;
            stream.push_back(static_cast<unsigned char>((d & 3) << 2 | tail));
            stream.push_back(static_cast<unsigned char>(d >> 2));
        } else if (length >= 3 && length <= 8 && distance <= 2048) {
            std::size_t d = distance - 1;
            stream.push_back(static_cast<unsigned char>((length - 1) << 5 | (d & 7) << 2 | tail));
            stream.push_back(static_cast<unsigned char>(d >> 3));
        } else if (length >= 3 && distance <= 0x4000) {
            opcode_and_count(32, 31, length - 2);
            little_endian((distance - 1) << 2 | tail);
        } else {
            EXPECT_TRUE(length >= 3 && distance > 0x4000);
            std::size_t d = distance - 0x4000;
            opcode_and_count(16 | (d >> 14) << 3, 7, length - 2);
            little_endian((d & 0x3FFF) << 2 | tail);
        }
        for (std::size_t i = 0; i < length; ++i)
            data.push_back(data[data.size() - distance]);
        for (std::size_t i = 0; i < tail; ++i) {
            auto b = static_cast<unsigned char>(next_random(state_) >> 9);
            stream.push_back(b);
            data.push_back(b);
        }
        last = tail ? after::short_literals : after::match;
    }

    void end() { stream.insert(stream.end(), {0x11, 0x00, 0x00}); }

    // Random instructions until the stream is `until` bytes long, the last
    // of them a match without a tail. Matches reach as far back as there
    // is data, now and then up to the farthest a match can, so that they
    // cross the edges of chunks.
    void fill_to(std::size_t until)
    {
        EXPECT_GE(until, stream.size() + 7);
        while (stream.size() + 400 < until)
            some_instruction();
        if (last == after::start)
            literals(4);
        if (last != after::match)
            match(1 + next_random(state_) % std::min<std::size_t>(2048, data.size()), 3, 0);
        // Pairs of a literal run and a 2-byte match (7 to 21 bytes) close
        // the gap exactly.
        while (stream.size() < until) {
            std::size_t gap = until - stream.size();
            std::size_t pair = gap <= 21 ? gap : gap <= 28 ? 7 : 7 + next_random(state_) % 15;
            EXPECT_GE(pair, 7u);
            literals(pair - 3);
            match(1 + next_random(state_) % std::min<std::size_t>(2048, data.size()), 3, 0);
        }
        EXPECT_EQ(stream.size(), until);
    }

private:
    std::uint32_t state_;

    void count(std::size_t c)
    {
        for (; c > 255; c -= 255)
            stream.push_back(0);
        stream.push_back(static_cast<unsigned char>(c));
    }
    void opcode_and_count(std::size_t opcode, std::size_t in_opcode, std::size_t n)
    {
        if (n <= in_opcode) {
            stream.push_back(static_cast<unsigned char>(opcode | n));
        } else {
            stream.push_back(static_cast<unsigned char>(opcode));
            count(n - in_opcode);
        }
    }
    void little_endian(std::size_t v)
    {
        stream.push_back(static_cast<unsigned char>(v & 0xFF));
        stream.push_back(static_cast<unsigned char>(v >> 8));
    }
    void some_instruction()
    {
        if (last == after::start || last == after::match) {
            std::size_t r = next_random(state_) % 16;
            literals(r < 12 ? 4 + r : 19 + next_random(state_) % 300);
            return;
        }
        std::size_t r = next_random(state_) % 16,
                    reach = std::min<std::size_t>(data.size(), 0xBFFF);
        std::size_t distance = r < 8 ? 1 + next_random(state_) % std::min<std::size_t>(reach, 2048)
                               : r < 14
                                   ? 1 + next_random(state_) % reach
                                   : reach - next_random(state_) % std::min<std::size_t>(16, reach);
        std::size_t length = 3 + next_random(state_) % (r % 4 == 0 ? 300 : 12);
        if (last == after::short_literals && next_random(state_) % 4 == 0 && distance <= 1024)
            length = 2;
        match(distance, length, next_random(state_) % 4 == 0 ? 1 + next_random(state_) % 3 : 0);
    }
};

// The library's decoding of a whole stream; empty when it fails.
bytes library_unpack(const bytes& stream, std::size_t capacity)
{
    bytes out(capacity);
    lzo_uint length = capacity;
    if (lzo1x_decompress_safe(stream.data(), stream.size(), out.data(), &length, nullptr) !=
        LZO_E_OK)
        return {};
    out.resize(length);
    return out;
}

// Where the threads' decoder starts its chunks in a stream of `size`
// bytes on `threads` threads (4 * threads of them while they are
// 4 windows long or more): the tests put instructions right there.
std::size_t chunk_start(std::size_t size, unsigned threads, std::size_t k,
                        std::size_t window = lzo1x_detail::threads_options().window)
{
    std::size_t count = std::min<std::size_t>(4 * threads, size / (4 * window));
    return size / count * k;
}

// The bytes a literal run's opcode and count take before its bytes, after
// a match.
std::size_t run_header(std::size_t n)
{
    return n <= 18 ? 1 : 2 + (n - 18 - 1) / 255;
}

} // namespace

// Literal runs from the length that is copied apart from its stretch on,
// one byte shorter and one longer, starting at a chunk's first byte, in its
// middle, and ending right before the next chunk's first byte: the threads
// give the sequential decoder's and the library's bytes, and take the
// stream themselves.
TEST_F(lzo1x_threads_test, decodes_literal_runs_around_the_length_copied_apart)
{
    const std::size_t long_run = lzo1x_detail::threads_options().long_literals;
    const std::size_t size = 3 * long_run;
    for (unsigned threads : {4u, 15u}) {
        const std::size_t chunk = chunk_start(size, threads, 1);
        for (std::size_t n : {long_run - 1, long_run, long_run + 1}) {
            const std::size_t own = run_header(n) + n;
            const std::size_t next_edge = chunk_start(size, threads, 3 + own / chunk);
            const std::pair<const char*, std::size_t> places[] = {
                {"at a chunk's start", chunk_start(size, threads, 2)},
                {"in a chunk's middle", chunk_start(size, threads, 2) + chunk / 2},
                {"ending at a chunk's start", next_edge - own},
            };
            for (const auto& place : places) {
                stream_builder b(std::uint32_t(n + place.second));
                b.fill_to(place.second);
                b.literals(n);
                b.match(1000, 40, 0);
                b.fill_to(size - 3);
                b.end();
                const std::string what = std::to_string(n) + " literals " + place.first + ", " +
                                         std::to_string(threads) + " threads";
                ASSERT_EQ(library_unpack(b.stream, b.data.size()), b.data)
                    << what << ": the stream is not what the test meant";
                expect_decoded_on_threads(b.stream, b.data, what, {}, {threads});
                ASSERT_TRUE(decodes_alike(b.stream.data(), b.stream.size(), b.data.size(), threads))
                    << what;
            }
        }
    }
}

namespace {

// Text: words of a small vocabulary in sentences, as a save's notes and
// dialogue hold.
bytes text_bytes(std::size_t size, std::uint32_t seed)
{
    static const char* const words[] = {"the",   "dragon", "sleeps", "under", "a",     "hill",
                                        "where", "gold",   "and",    "old",   "bones", "lie",
                                        "quest", "begins", "at",     "dawn",  "north", "river"};
    std::uint32_t state = seed | 1;
    std::string text;
    while (text.size() < size) {
        text += words[next_random(state) % (sizeof words / sizeof *words)];
        text += next_random(state) % 9 == 0 ? ".\n" : " ";
    }
    return bytes(text.begin(), text.begin() + long(size));
}

// Random stretches of `period` bytes repeated, a byte changed now and
// then: matches from exactly `period` back, at the edges of the forms'
// reach when the period is near 2,048, 3,072, 16,384 or 49,151.
bytes repeats_of_period(std::size_t size, std::size_t period, std::uint32_t seed)
{
    bytes data = random_bytes(std::min(size, period), seed);
    std::uint32_t state = seed | 1;
    while (data.size() < size) {
        data.push_back(data[data.size() - period]);
        if (next_random(state) % 97 == 0)
            data.back() = static_cast<unsigned char>(next_random(state));
    }
    return data;
}

// Save-like, random and zero stretches of a few KiB each, in turn.
bytes mixed_stretches(std::size_t size, std::uint32_t seed)
{
    bytes data;
    std::uint32_t state = seed | 1;
    while (data.size() < size) {
        std::size_t length = 500 + next_random(state) % 20000;
        bytes part = next_random(state) % 3 == 0   ? random_bytes(length, state)
                     : next_random(state) % 2 == 0 ? save_like_bytes(length, state)
                                                   : bytes(length, 0);
        data.insert(data.end(), part.begin(), part.end());
    }
    data.resize(size);
    return data;
}

// The threads' sizes of the program, and small ones: 64-byte chunks and
// below, long runs from 100 bytes, dirty prefixes cut at 300.
const lzo1x_detail::threads_options program_sizes;
const lzo1x_detail::threads_options small_sizes = [] {
    lzo1x_detail::threads_options o;
    o.window = 16;
    o.long_literals = 100;
    o.dirty_limit = 300;
    return o;
}();

} // namespace

// Streams that the tool did not write, from the library's two packers, of
// data of many shapes and seeds, cut into chunks on 4, 8 and 15 threads:
// the threads take each whole stream that has chunks to share and give the
// sequential decoder's bytes, which are the library's.
TEST_F(lzo1x_threads_test, decodes_streams_of_other_packers_like_the_library)
{
    struct shape {
        std::string name;
        bytes (*make)(std::size_t size, std::uint32_t seed);
    };
    const shape shapes[] = {
        {"save-like", save_like_bytes},
        {"text", text_bytes},
        {"mixed stretches", mixed_stretches},
        {"zeros", [](std::size_t size, std::uint32_t) { return bytes(size, 0); }},
        {"period 2048",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 2048, s); }},
        {"period 2049",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 2049, s); }},
        {"period 3072",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 3072, s); }},
        {"period 3073",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 3073, s); }},
        {"period 16384",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 16384, s); }},
        {"period 16385",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 16385, s); }},
        {"period 49151",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 49151, s); }},
        {"period 49152",
         [](std::size_t n, std::uint32_t s) { return repeats_of_period(n, 49152, s); }},
    };
    const std::pair<const char*, bytes (*)(const bytes&)> packers[] = {
        {"LZO1X-1", library_pack}, {"LZO1X-999", library_pack_999}};
    for (const shape& sh : shapes) {
        for (std::uint32_t seed : {1u, 2u}) {
            const bytes data = sh.make(100000 + 7919 * seed, seed);
            for (const auto& packer : packers) {
                const bytes stream = packer.second(data);
                const std::string what =
                    sh.name + ", seed " + std::to_string(seed) + ", " + packer.first;
                for (const auto* options : {&program_sizes, &small_sizes}) {
                    if (stream.size() / (4 * options->window) >= 2)
                        expect_decoded_on_threads(stream, data, what, *options);
                    ASSERT_TRUE(
                        decodes_alike(stream.data(), stream.size(), data.size(), 8, *options))
                        << what << ", windows of " << options->window;
                }
            }
        }
    }
}

// A chunk that starts on a true instruction boundary right after a literal
// run or a match's short tail, where the next opcode is one of the forms
// below 16 that read differently after a match: the guessed walk from the
// chunk's start reads it as a literal run, and meets the true walk at that
// offset but in another state. The threads must not take that for the
// true parse: they give the library's bytes, for every such opcode.
TEST_F(lzo1x_threads_test, takes_a_walk_only_where_it_meets_the_true_one_in_the_same_state)
{
    const std::size_t size = 64 << 10; // 16 chunks on 4 threads and more
    const std::size_t edge = chunk_start(size, 4, 5);
    ASSERT_EQ(chunk_start(size, 15, 5), edge);
    for (std::size_t tail_before : {0, 1, 3}) {
        for (std::size_t low : {0, 1, 2, 3}) {
            for (std::size_t tail : {0, 1, 2, 3}) {
                for (std::size_t high : {0x00, 0xFF}) {
                    stream_builder b(std::uint32_t(1 + tail_before * 64 + low * 16 + tail * 4) +
                                     std::uint32_t(high << 8));
                    if (tail_before == 0) {
                        // A literal run ends at the edge; a 3-byte match
                        // from 2,049 to 3,072 back starts there.
                        b.fill_to(edge - 1 - 8);
                        b.literals(8);
                        ASSERT_EQ(b.stream.size(), edge);
                        b.match(2049 + (high << 2 | low), 3, tail);
                    } else {
                        // A match's tail of 1 to 3 literals ends there; a
                        // 2-byte match up to 1 KiB back starts there.
                        b.fill_to(edge - 2 - tail_before);
                        b.match(100, 5, tail_before);
                        ASSERT_EQ(b.stream.size(), edge);
                        b.match(1 + (high << 2 | low), 2, tail);
                    }
                    ASSERT_LT(b.stream[edge], 16);
                    b.fill_to(size - 3);
                    b.end();
                    const std::string what = "after " + std::to_string(tail_before) +
                                             " literals of a tail, opcode " +
                                             std::to_string(int(b.stream[edge])) + " " +
                                             std::to_string(int(b.stream[edge + 1]));
                    ASSERT_EQ(library_unpack(b.stream, b.data.size()), b.data)
                        << what << ": the stream is not what the test meant";
                    expect_decoded_on_threads(b.stream, b.data, what, {}, {4});
                    ASSERT_TRUE(decodes_alike(b.stream.data(), b.stream.size(), b.data.size(), 4))
                        << what;
                }
            }
        }
    }
}

namespace {

// Checks, on the decoding thread, each count it tells the moment it tells
// it: every byte below it must be the data by then. The output starts as
// the data's complement, so that no byte passes for written before it is.
struct told_watch {
    const bytes* data;
    const bytes* out;
    std::size_t checked = 0;
    std::size_t counts = 0;
    std::size_t first_wrong = SIZE_MAX;
    std::size_t told_when_wrong = 0;

    static void told(void* context, std::size_t final_bytes)
    {
        auto& w = *static_cast<told_watch*>(context);
        ++w.counts;
        if (w.first_wrong != SIZE_MAX)
            return;
        if (final_bytes > w.out->size()) {
            w.first_wrong = w.out->size();
            w.told_when_wrong = final_bytes;
            return;
        }
        for (std::size_t i = w.checked; i < final_bytes; ++i)
            if ((*w.out)[i] != (*w.data)[i]) {
                w.first_wrong = i;
                w.told_when_wrong = final_bytes;
                return;
            }
        w.checked = std::max(w.checked, final_bytes);
    }
};

} // namespace

// Another thread may write out every byte below the count the decoder
// tells, while it decodes: those bytes must be final when told. The watch
// on the decoding thread makes a count told too early fail every time; a
// thread reading the count as the writer does reads the bytes too.
TEST_F(lzo1x_threads_test, tells_only_final_bytes_as_done)
{
    for (data_kind kind : {data_kind::save_like, data_kind::random, data_kind::blocks_of_each,
                           data_kind::zeros, data_kind::literal_runs}) {
        const bytes data = make_data(kind, 3 * 1000 * 1000, 61);
        const bytes stream = library_pack(data);
        for (unsigned threads : {1u, 8u})
            for (const auto* sizes : {&program_sizes, &small_sizes}) {
                if (threads == 1 && sizes != &program_sizes)
                    continue; // the sizes of the threads' path
                const std::string what = std::string(kind_name(kind)) + ", " +
                                         std::to_string(threads) + " threads, windows of " +
                                         std::to_string(sizes->window);
                bytes out(data.size());
                std::transform(data.begin(), data.end(), out.begin(),
                               [](unsigned char b) { return static_cast<unsigned char>(~b); });
                told_watch watch{&data, &out};
                lzo1x_detail::threads_options options = *sizes;
                options.told = told_watch::told;
                options.told_context = &watch;
                std::atomic<std::size_t> done{0};
                std::atomic<bool> ended{false};
                std::size_t checked = 0, wrong_at = SIZE_MAX;
                std::thread watcher([&] {
                    while (!ended.load()) {
                        std::size_t told = done.load(std::memory_order_acquire);
                        for (; checked < told && checked < out.size(); ++checked)
                            if (out[checked] != data[checked] && wrong_at == SIZE_MAX)
                                wrong_at = checked;
                    }
                });
                std::size_t length = 0;
                bool on_threads = false;
                lzo1x_outcome r{lzo1x_status::ok, 0};
                if (threads == 1)
                    r = lzo1x_detail::unpack(stream.data(), stream.size(), out.data(), out.size(),
                                             &done, 1, 0, options);
                else
                    on_threads = lzo1x_detail::unpack_on_threads(stream.data(), stream.size(),
                                                                 out.data(), out.size(), threads,
                                                                 &done, length, 0, options);
                ended = true;
                watcher.join();
                if (threads == 1) {
                    EXPECT_EQ(r.status, lzo1x_status::ok) << what;
                    length = r.length;
                } else {
                    EXPECT_TRUE(on_threads) << what << ": not decoded on threads";
                }
                EXPECT_EQ(watch.first_wrong, SIZE_MAX)
                    << what << ": byte " << watch.first_wrong << " not final when "
                    << watch.told_when_wrong << " bytes were told";
                EXPECT_GT(watch.counts, 0u) << what << ": nothing told";
                // The sequential decoder need not tell its last bytes:
                // its outcome does.
                if (threads == 1)
                    EXPECT_LE(done.load(), data.size()) << what;
                else
                    EXPECT_EQ(done.load(), data.size()) << what;
                EXPECT_EQ(wrong_at, SIZE_MAX) << what << ": told as done before it was";
                EXPECT_EQ(length, data.size()) << what;
                EXPECT_TRUE(out == data) << what;
            }
    }
}

// A match that reaches back to exactly the output's first byte stays
// inside it, in whichever chunk it is: the threads take such a stream.
TEST_F(lzo1x_threads_test, takes_matches_that_reach_back_to_the_first_byte)
{
    const std::size_t size = 4096; // 16 chunks of 256 bytes on 4 threads
    for (std::size_t k = 0; k < 16; ++k) {
        for (std::size_t into : {std::size_t(20), std::size_t(200)}) {
            stream_builder b(std::uint32_t(k * 7 + into));
            b.fill_to(chunk_start(size, 4, k, small_sizes.window) + into);
            b.match(b.data.size(), 5, 0);
            b.fill_to(size - 3);
            b.end();
            const std::string what = "a match to the first byte in chunk " + std::to_string(k) +
                                     ", byte " + std::to_string(into);
            ASSERT_EQ(library_unpack(b.stream, b.data.size()), b.data)
                << what << ": the stream is not what the test meant";
            expect_decoded_on_threads(b.stream, b.data, what, small_sizes);
            ASSERT_TRUE(
                decodes_alike(b.stream.data(), b.stream.size(), b.data.size(), 4, small_sizes))
                << what;
        }
    }
}

// On fewer threads than lzo1x_unpack_fewest_threads the output is written
// from its start on one thread (the container then faults its pages in
// ahead of it). At the program's threshold a stream goes to the threads
// only when its start promises enough instructions: 3 MB of save-like
// data does not, 16 MiB does; and no stream promises more instructions
// than it has bytes.
TEST_F(lzo1x_threads_test, takes_the_threads_path_only_past_its_thresholds)
{
    const bytes data = save_like_bytes(std::size_t(16) << 20, 71);
    const bytes stream = library_pack(data);
    const bytes short_data = save_like_bytes(3 * 1000 * 1000, 72);
    const bytes short_stream = library_pack(short_data);
    const auto on_threads = [](const bytes& s, const bytes& d, unsigned threads,
                               std::uint64_t fewest) {
        bytes out(d.size());
        std::size_t length = 0;
        bool taken = lzo1x_detail::unpack_on_threads(s.data(), s.size(), out.data(), out.size(),
                                                     threads, nullptr, length, fewest);
        EXPECT_TRUE(!taken || (length == d.size() && out == d)) << threads << " threads";
        return taken;
    };
    for (unsigned threads : {1u, 2u, 3u})
        EXPECT_FALSE(on_threads(stream, data, threads, 0)) << threads << " threads";
    EXPECT_TRUE(on_threads(stream, data, 4, 0));
    EXPECT_TRUE(on_threads(stream, data, 4, lzo1x_detail::fewest_instructions_on_threads));
    EXPECT_TRUE(on_threads(stream, data, 15, lzo1x_detail::fewest_instructions_on_threads));
    EXPECT_FALSE(
        on_threads(short_stream, short_data, 15, lzo1x_detail::fewest_instructions_on_threads));
    EXPECT_TRUE(on_threads(short_stream, short_data, 15, 0));
    EXPECT_FALSE(on_threads(stream, data, 15, stream.size() + 1));
}
