// The packed save's conversions in memory (pack_bytes, unpack_bytes) on
// one thread, as the browser's page runs them: the native side of
// ./dev web-bench, which times the page the same way in headless Chromium.
//   bytes_speed pack|unpack INPUT OUTPUT RUNS
// Prints the seconds of each run on one line; writes the result to OUTPUT.
// The output buffer is touched before the first run, as the page's memory
// is after its first.
#include "packed_save.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace corvane;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bytes_speed: %s\n", what);
    std::exit(1);
}

std::vector<unsigned char> read_all(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        fail("cannot open the input");
    std::vector<unsigned char> data;
    unsigned char block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        data.insert(data.end(), block, block + got);
    if (std::ferror(f) || std::fclose(f) != 0)
        fail("cannot read the input");
    return data;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        fail("usage: bytes_speed pack|unpack INPUT OUTPUT RUNS");
    bool pack = std::string(argv[1]) == "pack";
    std::vector<unsigned char> in = read_all(argv[2]);
    int runs = std::atoi(argv[4]);
    std::size_t capacity = 0;
    if (pack) {
        capacity = static_cast<std::size_t>(packed_capacity(in.size()));
    } else {
        packed_header header{};
        if (!parse_packed_header(in.data(), in.size(), header))
            fail("the input is shorter than a packed header");
        capacity = unpacked_capacity(header.unpacked_size, in.size() - packed_header_size);
    }
    std::vector<unsigned char> out(capacity + 1, 1);
    packed_outcome o{packed_result::ok, 0};
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        o = pack ? pack_bytes(in.data(), in.size(), out.data(), capacity)
                 : unpack_bytes(in.data(), in.size(), out.data(), capacity);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (o.result != packed_result::ok)
            fail("the conversion failed");
        std::printf("%s%.6f", i ? " " : "", t);
    }
    std::printf("\n");
    std::FILE* f = std::fopen(argv[3], "wb");
    if (!f || std::fwrite(out.data(), 1, o.length, f) != o.length || std::fclose(f) != 0)
        fail("cannot write the output");
    return 0;
}
