/*
 * Makes test data, packs it with the LZO library, and holds this codec's decoder against the
 * library's on a given stream. Data from make_data can go through library_pack or
 * library_pack_999, and decodes_alike takes the resulting stream, or a damaged one, since it
 * compares failures as well as successes. It reports through an AssertionResult, so the calling
 * test decides whether a difference ends it.
 */
#include "lzo1x_codec_support.h"

#include <algorithm>

using namespace corvane;

namespace {

// Puts the codec's status in the library's terms so that the two can be compared. The library's
// codes are zero or negative, so the 1 given for `refused` equals none of them and shows up as a
// difference.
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

} // namespace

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

// The kinds built in a loop add whole stretches until `size` is reached and then cut the excess,
// so the last stretch may end anywhere.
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
        // Setting the low bit keeps the starting state from being zero. Seeds 4 and 5 therefore
        // start alike, and give the same data for this kind.
        std::uint32_t state = seed | 1;
        while (data.size() < size) {
            // From half a block to just under two and a half, so some stretches cover a whole
            // block wherever they start.
            std::size_t length = block / 2 + next_random(state) % (2 * block);
            // About a third of the stretches are of each sort: the second draw is made only when
            // the first has not chosen save-like bytes.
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
            // A period of 3 and a length of 8 give abcabcab, which a match 3 bytes back can carry
            // on. A length below the period leaves only part of the pattern.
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
            // Distances run from 16385 to 36384. The nearer match form of LZO1X reaches 16384
            // bytes back, so even the shortest distance here is beyond it.
            std::size_t back = 16385 + next_random(state) % 20000;
            std::size_t length = 3 + next_random(state) % 300;
            // The loop runs only when `size` is above 20000, so `data` already holds at least
            // 20000 bytes. Starting from 0 when `back` reaches past the beginning thus still
            // leaves the repeat further than 16384 back.
            std::size_t from = data.size() > back ? data.size() - back : 0;
            // At most 302 bytes are copied, far fewer than the distance, so the source never runs
            // into the bytes being added.
            for (std::size_t i = 0; i < length; ++i)
                data.push_back(data[from + i]);
            // A random byte between two repeats keeps them from simply joining into one.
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
            // A `length` of 1 gives a stretch of 2 bytes, 699 gives 700, 700 gives 1, and then the
            // sizes go round again with other seeds.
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

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; after a failure the
// test is marked failed and still gets a stream.
bytes library_pack(const bytes& data)
{
    // The compressor does not check the room it is given, so the buffer must hold the worst case
    // from the start.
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

::testing::AssertionResult decodes_alike(const unsigned char* whole_stream, std::size_t size,
                                         std::size_t capacity, unsigned threads,
                                         const lzo1x_detail::threads_options& options)
{
    // One object serves all calls, so two threads must not be in here at once. Both decoders read
    // the stream from where it is placed.
    static guarded_bytes placed;
    const unsigned char* stream = placed.place(whole_stream, size);
    constexpr std::size_t guard = 64;
    // The 64 extra bytes lie beyond the capacity the decoders are told of; the filler in them
    // shows a write past the end.
    bytes theirs(capacity + guard, 0xA5), ours(capacity + guard, 0xA5);
    // Goes in as the room available and comes back as the length written.
    lzo_uint their_length = capacity;
    int their_code = lzo1x_decompress_safe(stream, size, theirs.data(), &their_length, nullptr);
    // On threads, whatever the stream's length: the product keeps short
    // streams on one.
    lzo1x_outcome r = threads == 1 ? lzo1x_unpack(stream, size, ours.data(), capacity)
                                   : lzo1x_detail::unpack(stream, size, ours.data(), capacity,
                                                          nullptr, threads, 0, options);
    // Lengths must agree on failure too, so both decoders have to stop after the same number of
    // bytes.
    if (library_code(r.status) != their_code || r.length != their_length)
        return ::testing::AssertionFailure()
               << "stream of " << size << " bytes into " << capacity << " on " << threads
               << " threads: library code " << their_code << " length " << their_length
               << ", codec code " << library_code(r.status) << " length " << r.length;
    // Compares the codec's own statuses, before they are mapped to library codes, between the run
    // on threads and the sequential one.
    if (threads > 1) {
        bytes alone(capacity);
        lzo1x_outcome one = lzo1x_unpack(stream, size, alone.data(), capacity);
        if (one.status != r.status || one.length != r.length)
            return ::testing::AssertionFailure()
                   << "stream of " << size << " bytes into " << capacity << " on " << threads
                   << " threads: sequential code " << library_code(one.status) << " length "
                   << one.length << ", on threads code " << library_code(r.status) << " length "
                   << r.length;
        // Bytes count only for a stream that decodes; after an error just status and length have
        // to agree.
        if (one.status == lzo1x_status::ok &&
            !std::equal(alone.begin(), alone.begin() + long(one.length), ours.begin()))
            return ::testing::AssertionFailure()
                   << "bytes unlike the sequential decoder's, stream of " << size << " on "
                   << threads << " threads";
    }
    // Checked for failed streams as well, as a damaged stream must not cause a write past the
    // capacity either.
    for (std::size_t i = capacity; i < capacity + guard; ++i)
        if (ours[i] != 0xA5)
            return ::testing::AssertionFailure() << "wrote past the output at " << i;
    if (their_code == LZO_E_OK &&
        !std::equal(theirs.begin(), theirs.begin() + their_length, ours.begin()))
        return ::testing::AssertionFailure()
               << "different bytes, stream of " << size << " on " << threads << " threads";
    return ::testing::AssertionSuccess();
}
