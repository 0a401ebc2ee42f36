// The sequential decoder against the LZO library's safe decoder: the same
// verdict, length and bytes on every stream and output buffer size.
#include "lzo1x_codec_support.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

using namespace corvane;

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
