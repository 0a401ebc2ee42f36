// End-to-end cases of unpacking where the system refuses what a way of
// writing the output needs: memory for the result, or the output's room
// on the disk. Each run must say so and leave the old output as it was.
#include "cli_support.h"
#include "failing_calls.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

class cli_unpacked_output_test : public cli_fixture {};

struct no_memory_case {
    const char* name;
    // output.bin leads to /dev/null, which is written in place and so
    // opened only once the data is there; otherwise it is a file, opened
    // first and refused its mapping.
    bool to_a_device;
};

const no_memory_case no_memory_cases[] = {
    {"into_a_file_written_behind", false},
    {"into_a_device_buffered", true},
};

class unpacking_without_memory : public cli_unpacked_output_test,
                                 public testing::WithParamInterface<no_memory_case> {};

// 256 MiB of zeros, a packed save of about 1 MiB, under an address-space
// limit of 128 MiB: neither the output's mapping nor a buffer for the
// result can be had.
TEST_P(unpacking_without_memory, is_told_and_leaves_the_output_as_it_was)
{
    if (windows_target())
        GTEST_SKIP() << "a POSIX address-space limit";
    if (std::getenv("CORVANE_ASAN") || emulated())
        GTEST_SKIP() << "an address-space limit cannot hold under AddressSanitizer's shadow "
                        "memory or an emulator";
    write_file(work + "/zeros.sav", packed_save_of(bytes(std::size_t(256) << 20, 0)));
    const std::string output = work + "/output.bin";
    const bytes old_content = {'o', 'l', 'd'};
    if (GetParam().to_a_device)
        ASSERT_EQ(symlink("/dev/null", output.c_str()), 0);
    else
        write_file(output, old_content);
    run_result result = run({"-decompile", "zeros.sav"}, 128l << 20);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "decompiling zeros.sav\ncan't unpack zeros.sav\nout of memory\n");
    if (!GetParam().to_a_device) {
        EXPECT_EQ(read_file(output), old_content);
    }
    EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "zeros.sav"}));
}

INSTANTIATE_TEST_SUITE_P(cases, unpacking_without_memory, testing::ValuesIn(no_memory_cases),
                         [](const testing::TestParamInfo<no_memory_case>& info) {
                             return std::string(info.param.name);
                         });

// A large save is decoded into its output's pages, whose room is taken
// first; a disk that fails to give it fails the write before anything is
// decoded.
TEST_F(cli_unpacked_output_test, an_output_whose_room_the_disk_fails_to_give_is_not_written)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the system-call filter is written for x86-64";
#endif
    if (windows_target() || emulated())
        GTEST_SKIP() << "the system-call filter is for this machine's own program";
    write_file(work + "/large.sav", packed_save_of(save_like_bytes(8 << 20, 5)));
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/output.bin", old_content);
    run_result result = run_with({"-decompile", "large.sav"}, [] {
        if (!make_call_fail(__NR_fallocate))
            _exit(125);
    });
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "decompiling large.sav\ncan't write output.bin\ninput/output error\n");
    EXPECT_EQ(read_file(work + "/output.bin"), old_content);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"large.sav", "output.bin"}));
}

} // namespace
