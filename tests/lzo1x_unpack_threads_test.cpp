// The decoder on several threads against the sequential one and the LZO
// library: each chunk of a long stream parsed from a guessed start, the
// result always the sequential decoder's.
#include "lzo1x_codec_support.h"
#include "lzo1x_stream_builder.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

using namespace corvane;

namespace {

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

} // namespace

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
