// The packed bytes do not depend on the machine that packs them. The
// benchmark's data, at the sizes where LZO1X-1's blocks and its last
// literal run change form, packed by the program under test (another
// architecture's build run under its emulator, say) is byte for byte what
// this machine's program and this machine's LZO library write; and the
// library built for that architecture (CORVANE_LIBRARY_PACK, a build of
// tests/library_pack.cpp) writes the stream that the library writes here.
#include "cli_support.h"

#include "bench_data.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t block = 49152;

std::vector<std::size_t> edge_sizes()
{
    std::vector<std::size_t> sizes = {0, 1, 3, 4, 5, 12, 19, 20, 21, 22, 238, 239, 240, 241, 4096};
    for (std::size_t blocks : {1, 2, 3})
        for (long delta : {-21L, -20L, -1L, 0L, 1L, 4L, 20L, 21L, 22L})
            sizes.push_back(std::size_t(long(blocks * block) + delta));
    sizes.push_back(5 * block + 4321);
    sizes.push_back(64 * block + 77); // enough blocks for the packing threads
    return sizes;
}

// The packed save as this machine's library makes it: the header and the
// library's stream, or the data stored where the stream is exactly as long.
bytes packed_here(const bytes& data)
{
    bytes save = packed_save_of(data);
    if (save.size() - 12 == data.size()) {
        save.resize(12);
        save.insert(save.end(), data.begin(), data.end());
    }
    return save;
}

// A difference shown by its first offset, not as two lists of a megabyte.
::testing::AssertionResult same(const bytes& got, const bytes& wanted)
{
    if (got == wanted)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at])
        ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes against " << wanted.size()
                                         << ", the first difference at offset " << at;
}

class same_bytes : public cli_fixture, public ::testing::WithParamInterface<const char*> {};

} // namespace

TEST_P(same_bytes, packs_the_benchmark_data_as_this_machine_does_at_every_block_edge)
{
    const std::string kind = GetParam();
    const bool another_program = program() != CORVANE_DEFAULT_PROGRAM;
    const char* library_pack = std::getenv("CORVANE_LIBRARY_PACK");
    for (std::size_t size : edge_sizes()) {
        SCOPED_TRACE(kind + ", " + std::to_string(size) + " bytes");
        bytes data = bench_data::make_data(kind, size);
        write_file(work + "/in.bin", data);
        bytes expected = packed_here(data);

        run_result result = run({"-compile", "in.bin", "-out", "packed.sav"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(same(read_file(work + "/packed.sav"), expected))
            << "the program under test against the library here";
        if (another_program) {
            result =
                run_command({CORVANE_DEFAULT_PROGRAM, "-compile", "in.bin", "-out", "here.sav"});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(same(read_file(work + "/packed.sav"), read_file(work + "/here.sav")))
                << "the program under test against this machine's program";
        }
        if (library_pack) {
            std::vector<std::string> command = runner();
            command.insert(command.end(), {library_pack, "in.bin", "library.lzo"});
            result = run_command(command);
            ASSERT_EQ(result.status, 0) << result.err;
            bytes stream_here = packed_save_of(data);
            stream_here.erase(stream_here.begin(), stream_here.begin() + 12);
            EXPECT_TRUE(same(read_file(work + "/library.lzo"), stream_here))
                << "the library there against the library here";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, same_bytes, ::testing::Values("save-like", "random", "zeros"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name == "save-like" ? std::string("save_like") : name;
                         });
