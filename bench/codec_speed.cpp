// The codec alone, in one process, against the LZO library: packing on 1
// to all threads, unpacking, and memcpy as the limit of moving the bytes;
// the sequential decoder against the library's safe decoder and against
// its own walk with the copies taken out, the serial bound.
// No files: buffers are allocated and touched before the clock starts.
//   codec_speed RESULTS_FOLDER [--quick | --decoder | --goals]
// --decoder prints the sequential decoder's table alone and writes nothing;
// --goals prints the packer's table alone (one thread against the library,
// and the prototypes that bound it) and writes it into packer.md.
// Writes codec.md (tables), threads.csv (packing against threads) and
// small.csv (where threads start to pay) into RESULTS_FOLDER.
#include "bench_data.h"

#include "lzo1x_codec.h"
// The codec's own header, not its door: the sequential decoder is timed
// here on its own.
#include "lzo1x_walk.h"
#include "ts_memory.h"
#include "ts_threads.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using namespace bench_data;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "codec_speed: %s\n", what.c_str());
    std::exit(1);
}

// The median of enough runs to fill about a quarter of a second (3 to 201).
double seconds_of(const std::function<void()>& work)
{
    using clock = std::chrono::steady_clock;
    std::vector<double> times;
    double total = 0;
    while (times.size() < 3 || (total < 0.25 && times.size() < 201)) {
        auto start = clock::now();
        work();
        double t = std::chrono::duration<double>(clock::now() - start).count();
        times.push_back(t);
        total += t;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct buffers {
    std::vector<unsigned char> data, stream, back;
    std::size_t stream_length = 0;
};

buffers prepare(const std::string& kind, std::size_t size)
{
    buffers b;
    b.data = make_data(kind, size);
    b.stream.assign(std::size_t(corvane::lzo1x_pack_bound(size)), 1);
    b.back.assign(size + 16, 1);
    corvane::lzo1x_outcome r =
        corvane::lzo1x_pack(b.data.data(), size, b.stream.data(), b.stream.size(), 1);
    if (r.status != corvane::lzo1x_status::ok)
        fail("can't pack");
    b.stream_length = r.length;
    return b;
}

double mib_per_s(std::size_t size, double seconds)
{
    return double(size) / (1 << 20) / seconds;
}

// The decoder's walk with every copy taken out: what is left is the chain
// from one opcode to the next (load it, pick its form, make the checks,
// step on), which no sequential decoder of this format can go below.
struct parse_only_steps {
    std::size_t capacity;
    std::size_t instructions = 0;
    std::size_t runs = 0;  // literal runs
    std::size_t tails = 0; // matches followed by 1 to 3 literals

    bool stop(std::size_t, std::size_t, corvane::lzo1x_detail::entry) { return false; }
    bool room(std::size_t op, std::size_t n) const { return capacity - op >= n; }
    bool behind(std::size_t op, std::size_t distance) const { return distance <= op; }
    void literals(std::size_t, std::size_t, std::size_t) {}
    void short_literals(std::size_t, std::size_t, std::size_t) {}
    void match(std::size_t, std::size_t, std::size_t) {}
    bool wide(std::size_t op, std::size_t distance, std::size_t n) const
    {
        return (distance <= op) & (capacity - op >= n + corvane::lzo1x_detail::margin);
    }
    void wide_match(std::size_t, std::size_t, std::size_t) {}
    void wide_tail(std::size_t, const unsigned char*) {}
};

// The same walk, counting instructions and the matches with literals
// after them (not timed).
struct counting_steps : parse_only_steps {
    bool stop(std::size_t, std::size_t, corvane::lzo1x_detail::entry at)
    {
        instructions++;
        tails += at == corvane::lzo1x_detail::entry::after_short;
        return false;
    }
    void literals(std::size_t, std::size_t, std::size_t) { runs++; }
    bool wide(std::size_t, std::size_t, std::size_t) const { return false; }
};

template <class steps_type> corvane::lzo1x_status walk_only(const buffers& b, steps_type& steps)
{
    std::size_t ip = 0, op = 0;
    return corvane::lzo1x_detail::walk(b.stream.data(), b.stream_length, ip, op,
                                       corvane::lzo1x_detail::entry::first, steps);
}

// Medians of `rounds` rounds, each of which times every one of `works`
// once, in turn, so that a change of load on the machine falls on all.
std::vector<double> interleaved(const std::vector<std::function<void()>>& works, int rounds)
{
    using clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> times(works.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < works.size(); ++i) {
            auto start = clock::now();
            works[i]();
            times[i].push_back(std::chrono::duration<double>(clock::now() - start).count());
        }
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t[t.size() / 2]);
    }
    return medians;
}

// The sequential decoder on one thread against the library's safe decoder
// and the walk without copies, on data of three shapes.
void decoder_table(const std::function<void(const char*)>& out, unsigned cores, bool quick)
{
    const std::size_t size = 16u << 20;
    const int rounds = quick ? 9 : 31;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "\nThe sequential decoder on one thread, %s of each kind (%u cores, medians of "
                  "%d interleaved rounds): MiB/s of unpacked data and ns per LZO instruction\n\n"
                  "| data | instructions | matches with literals after | library safe | ns "
                  "| codec | ns | parse only | ns | codec / library | codec time / parse time |\n"
                  "|---|---|---|---|---|---|---|---|---|---|---|\n",
                  size_name(size).c_str(), cores, rounds);
    out(line);
    for (const char* kind : {"save-like", "text", "literal tails"}) {
        buffers b = prepare(kind, size);
        counting_steps counted{{size}};
        if (walk_only(b, counted) != corvane::lzo1x_status::ok)
            fail("can't walk the stream");
        std::size_t ends = 0;
        std::vector<double> s = interleaved(
            {[&] {
                 lzo_uint length = size;
                 lzo1x_decompress_safe(b.stream.data(), b.stream_length, b.back.data(), &length,
                                       nullptr);
             },
             [&] { corvane::lzo1x_unpack(b.stream.data(), b.stream_length, b.back.data(), size); },
             [&] {
                 parse_only_steps steps{size};
                 std::size_t ip = 0, op = 0;
                 corvane::lzo1x_detail::walk(b.stream.data(), b.stream_length, ip, op,
                                             corvane::lzo1x_detail::entry::first, steps);
                 ends += op;
             }},
            rounds);
        if (ends != size * std::size_t(rounds))
            fail("the walk without copies went wrong");
        corvane::lzo1x_outcome r =
            corvane::lzo1x_unpack(b.stream.data(), b.stream_length, b.back.data(), size);
        if (r.status != corvane::lzo1x_status::ok || r.length != size ||
            std::memcmp(b.back.data(), b.data.data(), size) != 0)
            fail("unpacked wrongly");
        const double n = double(counted.instructions);
        std::snprintf(line, sizeof line,
                      "| %s | %.0f | %.0f %% | %.0f | %.2f | %.0f | %.2f | %.0f | %.2f | %.2f | "
                      "%.2f |\n",
                      kind, n, 100.0 * double(counted.tails) / (n - double(counted.runs)),
                      mib_per_s(size, s[0]), 1e9 * s[0] / n, mib_per_s(size, s[1]), 1e9 * s[1] / n,
                      mib_per_s(size, s[2]), 1e9 * s[2] / n, s[0] / s[1], s[1] / s[2]);
        out(line);
    }
}

// Prototypes of the packer's loop with its work taken away step by step,
// on the same blocks of 49,152 bytes with a dictionary cleared for each:
// what is left bounds any packer that must make the library's decisions.
// `search_only` finds the library's matches (hash, look up, compare, extend
// by 8-byte XOR) and writes nothing; `lookups_only` hashes and looks up at
// the places that search tries and never extends a match; `hash_every_byte`
// hashes and updates the dictionary at every byte, with no compare;
// `branchless_search` finds the same matches as search_only, picking the
// next place by a select instead of a branch on whether the place matched
// (a branch is left only for matches longer than 11 bytes).
enum class prototype { search_only, lookups_only, hash_every_byte, branchless_search };

std::uint32_t load32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t load64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A match's length past its first `match` equal bytes, as the library
// finds it: to the first differing byte, but a multiple of 8 past 4 once
// it reaches the search limit. (Little-endian loads, as on the machines
// the benchmark runs on; the check of the matches' count would fail
// elsewhere.)
std::size_t extend(const unsigned char* block, std::size_t pos, std::size_t candidate,
                   std::size_t match, std::size_t limit)
{
    for (;;) {
        std::uint64_t diff = load64(block + pos + match) ^ load64(block + candidate + match);
        if (diff != 0)
            return match + unsigned(__builtin_ctzll(diff)) / 8;
        match += 8;
        if (pos + match >= limit)
            return match;
    }
}

// One block's search, as the packer's loop makes it; returns the matches.
std::size_t search_block(const unsigned char* block, std::size_t limit, bool first, prototype kind,
                         std::uint16_t* dictionary)
{
    std::size_t found = 0;
    std::size_t pos = first ? 4 : 0, anchor = 0;
    for (;;) {
        pos += 1 + ((pos - anchor) >> 5);
        for (;;) {
            if (pos >= limit)
                return found;
            std::uint32_t word = load32(block + pos);
            std::uint32_t slot = (word * 0x1824429du) >> 18;
            std::size_t candidate = dictionary[slot];
            dictionary[slot] = static_cast<std::uint16_t>(pos);
            if (load32(block + candidate) != word)
                break;
            ++found;
            // lookups_only takes every match as 4 bytes long: the places it
            // tries after one are not the packer's, but as many per byte.
            pos += kind == prototype::search_only ? extend(block, pos, candidate, 4, limit) : 4;
            anchor = pos;
        }
    }
}

// The same search with the next place chosen without a branch; returns the
// matches.
std::size_t branchless_block(const unsigned char* block, std::size_t limit, bool first,
                             std::uint16_t* dictionary)
{
    std::size_t found = 0;
    std::size_t pos = first ? 5 : 1, anchor = 0;
    while (pos < limit) {
        std::uint32_t word = load32(block + pos);
        std::uint32_t slot = (word * 0x1824429du) >> 18;
        std::size_t candidate = dictionary[slot];
        dictionary[slot] = static_cast<std::uint16_t>(pos);
        bool matched = load32(block + candidate) == word;
        std::uint64_t diff = load64(block + pos + 4) ^ load64(block + candidate + 4);
        std::size_t match = 4 + unsigned(__builtin_ctzll(diff | 1ull << 63)) / 8;
        if (__builtin_expect(matched && diff == 0, 0))
            match = pos + 12 >= limit ? 12 : extend(block, pos, candidate, 12, limit);
        std::size_t step = 1 + ((pos - anchor) >> 5);
        pos = matched ? pos + match : pos + step;
        anchor = matched ? pos : anchor;
        found += matched;
    }
    return found;
}

std::size_t run_prototype(const unsigned char* in, std::size_t size, prototype kind)
{
    static std::uint16_t dictionary[1 << 14];
    std::size_t found = 0;
    for (std::size_t start = 0; start + 20 < size; start += 49152) {
        const unsigned char* block = in + start;
        const std::size_t limit = std::min<std::size_t>(49152, size - start) - 20;
        std::memset(dictionary, 0, sizeof dictionary);
        if (kind == prototype::branchless_search) {
            found += branchless_block(block, limit, start == 0, dictionary);
            continue;
        }
        if (kind != prototype::hash_every_byte) {
            found += search_block(block, limit, start == 0, kind, dictionary);
            continue;
        }
        for (std::size_t pos = 0; pos < limit; ++pos) {
            std::uint32_t slot = (load32(block + pos) * 0x1824429du) >> 18;
            found += dictionary[slot];
            dictionary[slot] = static_cast<std::uint16_t>(pos);
        }
    }
    return found;
}

// The packer on one thread against the library's LZO1X-1 compressor, in
// interleaved rounds, with the stream compared byte for byte.
void packer_table(const std::function<void(const char*)>& out, unsigned cores, bool quick)
{
    static unsigned char work[LZO1X_1_MEM_COMPRESS];
    const std::size_t size = 16u << 20;
    const int rounds = quick ? 9 : 31;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "\nThe packer on one thread, %s of each kind (%u of the machine's %u cores "
                  "allowed, load average %.1f, "
                  "medians of %d interleaved rounds): MiB/s of unpacked data and ns per input "
                  "byte\n\n"
                  "| data | packed | library | ns/byte | codec | ns/byte | codec speed / library's "
                  "| search only, ns/byte | lookups only | hash every byte | branchless search "
                  "| search only speed / library's |\n"
                  "|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                  size_name(size).c_str(), cores, std::thread::hardware_concurrency(),
                  load_average(), rounds);
    out(line);
    for (const char* kind : {"save-like", "text", "literal tails"}) {
        buffers b = prepare(kind, size);
        std::vector<unsigned char> theirs(b.stream.size());
        lzo_uint their_length = theirs.size();
        lzo1x_1_compress(b.data.data(), size, theirs.data(), &their_length, work);
        if (their_length != b.stream_length ||
            std::memcmp(theirs.data(), b.stream.data(), their_length) != 0)
            fail("the packer's stream is not the library's");
        std::vector<double> s = interleaved(
            {[&] {
                 lzo_uint length = theirs.size();
                 lzo1x_1_compress(b.data.data(), size, theirs.data(), &length, work);
             },
             [&] {
                 corvane::lzo1x_pack(b.data.data(), size, b.stream.data(), b.stream.size(), 1);
             }},
            rounds);
        std::size_t found = 0, branchless = 0;
        std::vector<double> p = interleaved(
            {[&] {
                 lzo_uint length = theirs.size();
                 lzo1x_1_compress(b.data.data(), size, theirs.data(), &length, work);
             },
             [&] { found += run_prototype(b.data.data(), size, prototype::search_only); },
             [&] { found += run_prototype(b.data.data(), size, prototype::lookups_only); },
             [&] { found += run_prototype(b.data.data(), size, prototype::hash_every_byte); },
             [&] {
                 branchless += run_prototype(b.data.data(), size, prototype::branchless_search);
             }},
            rounds);
        if (found == 0)
            fail("the prototypes found nothing");
        // The library's matches, as many as its stream holds, and the same
        // for the branchless search: the searches differ only in how they step.
        counting_steps counted{{size}};
        if (walk_only(b, counted) != corvane::lzo1x_status::ok)
            fail("can't walk the stream");
        // The walk counts the end marker as an instruction too.
        const std::size_t matches = counted.instructions - counted.runs - 1;
        if (run_prototype(b.data.data(), size, prototype::search_only) != matches ||
            branchless != matches * std::size_t(rounds))
            fail("a search prototype found other matches than the library");
        std::snprintf(line, sizeof line,
                      "| %s | %.1f %% | %.0f | %.2f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | "
                      "%.2f | %.2f |\n",
                      kind, 100.0 * double(b.stream_length) / double(size), mib_per_s(size, s[0]),
                      1e9 * s[0] / double(size), mib_per_s(size, s[1]), 1e9 * s[1] / double(size),
                      s[0] / s[1], 1e9 * p[1] / double(size), 1e9 * p[2] / double(size),
                      1e9 * p[3] / double(size), 1e9 * p[4] / double(size), p[0] / p[1]);
        out(line);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || lzo_init() != LZO_E_OK)
        fail("usage: codec_speed RESULTS_FOLDER [--quick | --decoder | --goals]");
    const std::string results = argv[1];
    const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
    const unsigned cores = tessra::processor_count();
    if (argc > 2 && std::string(argv[2]) == "--decoder") {
        decoder_table([](const char* text) { std::fputs(text, stdout); }, cores, false);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "--goals") {
        FILE* md = std::fopen((results + "/packer.md").c_str(), "w");
        if (!md)
            fail("can't write into " + results);
        packer_table(
            [&](const char* text) {
                std::fputs(text, stdout);
                std::fputs(text, md);
            },
            cores, false);
        std::fclose(md);
        return 0;
    }
    static unsigned char work[LZO1X_1_MEM_COMPRESS];

    FILE* md = std::fopen((results + "/codec.md").c_str(), "w");
    FILE* threads_csv = std::fopen((results + "/threads.csv").c_str(), "w");
    FILE* small_csv = std::fopen((results + "/small.csv").c_str(), "w");
    if (!md || !threads_csv || !small_csv)
        fail("can't write into " + results);
    auto out = [&](const char* text) {
        std::fputs(text, stdout);
        std::fputs(text, md);
        std::fflush(stdout);
    };
    char line[1024];

    // Throughput of each step, MiB of unpacked data per second.
    std::snprintf(line, sizeof line,
                  "In one process, %u cores: MiB/s of unpacked data, median of the runs\n\n"
                  "| data | size | library pack | codec pack 1 thread | 2 threads | %u threads "
                  "| library unpack | codec unpack 1 thread | 2 threads | %u threads "
                  "| fresh buffer, 1 thread | %u threads | fresh, faulted ahead, 1 thread "
                  "| %u threads | memcpy |\n"
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                  cores, cores, cores, cores, cores);
    out(line);
    std::vector<std::size_t> sizes = {1u << 20, 16u << 20};
    if (!quick)
        sizes.push_back(256u << 20);
    for (const char* kind : {"save-like", "random", "zeros"}) {
        for (std::size_t size : sizes) {
            buffers b = prepare(kind, size);
            double library_pack = seconds_of([&] {
                lzo_uint length = b.stream.size();
                lzo1x_1_compress(b.data.data(), size, b.stream.data(), &length, work);
            });
            double pack[3];
            unsigned counts[3] = {1, 2, cores};
            for (int i = 0; i < 3; ++i)
                pack[i] = seconds_of([&] {
                    corvane::lzo1x_pack(b.data.data(), size, b.stream.data(), b.stream.size(),
                                        counts[i]);
                });
            double library_unpack = seconds_of([&] {
                lzo_uint length = size;
                lzo1x_decompress_safe(b.stream.data(), b.stream_length, b.back.data(), &length,
                                      nullptr);
            });
            double unpack = seconds_of([&] {
                corvane::lzo1x_unpack(b.stream.data(), b.stream_length, b.back.data(), size);
            });
            double unpack_on[2];
            for (int i = 0; i < 2; ++i)
                unpack_on[i] = seconds_of([&] {
                    corvane::lzo1x_unpack(b.stream.data(), b.stream_length, b.back.data(), size,
                                          nullptr, counts[i + 1]);
                });
            // Into a buffer not touched before, its pages faulted in by the
            // decoder, then by helpers ahead of it, as the program unpacks.
            double fresh[4];
            for (int i = 0; i < 4; ++i)
                fresh[i] = seconds_of([&] {
                    tessra::ts_buffer buffer = tessra::allocate_result(size, i >= 2);
                    corvane::lzo1x_unpack(b.stream.data(), b.stream_length, buffer.get(), size,
                                          nullptr, i % 2 == 0 ? 1 : cores);
                });
            corvane::lzo1x_outcome r =
                corvane::lzo1x_unpack(b.stream.data(), b.stream_length, b.back.data(), size);
            if (r.status != corvane::lzo1x_status::ok || r.length != size ||
                std::memcmp(b.back.data(), b.data.data(), size) != 0)
                fail("unpacked wrongly");
            double copy = seconds_of([&] { std::memcpy(b.back.data(), b.data.data(), size); });
            std::snprintf(line, sizeof line,
                          "| %s | %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | "
                          "%.0f | %.0f | %.0f | %.0f | %.0f |\n",
                          kind, size_name(size).c_str(), mib_per_s(size, library_pack),
                          mib_per_s(size, pack[0]), mib_per_s(size, pack[1]),
                          mib_per_s(size, pack[2]), mib_per_s(size, library_unpack),
                          mib_per_s(size, unpack), mib_per_s(size, unpack_on[0]),
                          mib_per_s(size, unpack_on[1]), mib_per_s(size, fresh[0]),
                          mib_per_s(size, fresh[1]), mib_per_s(size, fresh[2]),
                          mib_per_s(size, fresh[3]), mib_per_s(size, copy));
            out(line);
        }
    }

    decoder_table(out, cores, quick);
    packer_table(out, cores, quick);

    // Packing against the thread count, save-like data.
    const std::size_t scaling_size = quick ? 16u << 20 : 64u << 20;
    std::snprintf(line, sizeof line,
                  "\nPacking %s of save-like data on 1 to %u threads (%u cores)\n\n"
                  "| threads | MiB/s | speed-up |\n|---|---|---|\n",
                  size_name(scaling_size).c_str(), cores, cores);
    out(line);
    std::fprintf(threads_csv, "threads,mib_per_s,speedup\n");
    {
        buffers b = prepare("save-like", scaling_size);
        double one = 0;
        for (unsigned t = 1; t <= cores; ++t) {
            double s = seconds_of([&] {
                corvane::lzo1x_pack(b.data.data(), scaling_size, b.stream.data(), b.stream.size(),
                                    t);
            });
            if (t == 1)
                one = s;
            std::fprintf(threads_csv, "%u,%.1f,%.2f\n", t, mib_per_s(scaling_size, s), one / s);
            std::snprintf(line, sizeof line, "| %u | %.0f | %.2f |\n", t,
                          mib_per_s(scaling_size, s), one / s);
            out(line);
        }
    }

    // Small inputs: 1 thread against 2 and all, thread start included.
    std::snprintf(line, sizeof line,
                  "\nSmall save-like inputs: microseconds to pack (%u cores)\n\n"
                  "| size | blocks | 1 thread | 2 threads | %u threads |\n|---|---|---|---|---|\n",
                  cores, cores);
    out(line);
    std::fprintf(small_csv, "size,one_us,two_us,all_us\n");
    for (std::size_t size :
         {49152u + 21, 2 * 49152u, 3 * 49152u, 4 * 49152u, 8 * 49152u, 16 * 49152u, 32 * 49152u}) {
        buffers b = prepare("save-like", size);
        double us[3];
        unsigned counts[3] = {1, 2, cores};
        for (int i = 0; i < 3; ++i)
            us[i] = 1e6 * seconds_of([&] {
                        corvane::lzo1x_pack(b.data.data(), size, b.stream.data(), b.stream.size(),
                                            counts[i]);
                    });
        std::fprintf(small_csv, "%zu,%.1f,%.1f,%.1f\n", size, us[0], us[1], us[2]);
        std::snprintf(line, sizeof line, "| %zu | %zu | %.0f | %.0f | %.0f |\n", size,
                      (size + 49151) / 49152, us[0], us[1], us[2]);
        out(line);
    }
    std::fclose(md);
    std::fclose(threads_csv);
    std::fclose(small_csv);
    return 0;
}
