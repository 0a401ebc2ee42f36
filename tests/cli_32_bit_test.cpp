// Saves beyond 2 GiB in the 4 GiB address space of a 32-bit Linux program
// (the i386 build, under qemu-i386 or on a 64-bit kernel). Unpacking holds
// the packed save and its data at once, packing the data and a few MiB:
// what fits is done right, and what does not fails with its message,
// leaving nothing behind.
#include "cli_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <elf.h>
#include <unistd.h>

namespace {

constexpr long long mib = 1ll << 20;

bool is_32_bit_linux_program(const std::string& path)
{
    bytes head = read_file(path);
    return head.size() > EI_CLASS && head[EI_MAG0] == ELFMAG0 && head[EI_MAG1] == ELFMAG1 &&
           head[EI_MAG2] == ELFMAG2 && head[EI_MAG3] == ELFMAG3 && head[EI_CLASS] == ELFCLASS32;
}

// Zeros of `size` bytes that cost no disk space.
void make_sparse(const std::string& path, long long size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_EQ(truncate(path.c_str(), off_t(size)), 0);
}

// True when `path` holds exactly `size` zeros.
bool holds_zeros(const std::string& path, long long size)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    std::vector<unsigned char> block(std::size_t(4 * mib));
    long long total = 0;
    bool zeros = true;
    std::size_t got;
    while (zeros && (got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        for (std::size_t i = 0; i < got && zeros; ++i)
            zeros = block[i] == 0;
        total += static_cast<long long>(got);
    }
    std::fclose(file);
    return zeros && total == size;
}

class large_save_32_bit_test : public cli_fixture {
protected:
    void SetUp() override
    {
        cli_fixture::SetUp();
        if (windows_target() || !is_32_bit_linux_program(program()))
            GTEST_SKIP() << "not a 32-bit Linux program";
    }

    // A save of `size` zeros, packed by this machine's program.
    void pack_zeros_here(const std::string& name, long long size)
    {
        make_sparse(work + "/zeros.bin", size);
        run_result packed =
            run_command({CORVANE_DEFAULT_PROGRAM, "-compile", "zeros.bin", "-out", name});
        ASSERT_EQ(packed.status, 0) << packed.err;
        ASSERT_EQ(unlink((work + "/zeros.bin").c_str()), 0);
    }
};

} // namespace

// 2.25 GiB: on a 64-bit kernel, where the program is loaded at a random
// place, 2.5 GiB finds room in some runs only; under qemu-i386, which
// loads it always at the same place, up to 2.98 GiB does.
TEST_F(large_save_32_bit_test, unpacks_a_save_of_2_25_gib)
{
    const long long size = 2304 * mib;
    pack_zeros_here("zeros.sav", size);
    run_result result = run({"-decompile", "zeros.sav"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "decompiling zeros.sav\n");
    EXPECT_TRUE(holds_zeros(work + "/output.bin", size));
    EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "zeros.sav"}));
}

TEST_F(large_save_32_bit_test, a_save_whose_data_has_no_room_is_refused_without_output)
{
    pack_zeros_here("zeros.sav", 3584 * mib);
    write_file(work + "/output.bin", {'o', 'l', 'd'});
    run_result result = run({"-decompile", "zeros.sav"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "decompiling zeros.sav\ncan't unpack zeros.sav\nout of memory\n");
    EXPECT_EQ(read_file(work + "/output.bin"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "zeros.sav"}));
}

// Packing holds the data and a few MiB, as it writes the stream while it
// packs: data that can be read in packs, 2 GiB and more too, to the bytes
// this machine's program writes. From about 2.5 GiB the data itself may
// not fit beside the program (that depends on where it lies: can't read),
// and from about 3 GiB it cannot be read in at all.
TEST_F(large_save_32_bit_test, data_beyond_2_gib_packs_while_it_can_be_read_in)
{
    struct {
        long long size;
        bool may_pack;
        bool may_fail;
    } cases[] = {{2048 * mib, true, false},
                 {2560 * mib, true, true},
                 {3584 * mib, false, true},
                 {4096 * mib - 1, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        make_sparse(work + "/plain.bin", c.size);
        run_result result = run({"-compile", "plain.bin", "-out", "packed.sav"});
        if (result.status == 0) {
            EXPECT_TRUE(c.may_pack);
            EXPECT_EQ(result.err, "compiling plain.bin\n");
            run_result here = run_command(
                {CORVANE_DEFAULT_PROGRAM, "-compile", "plain.bin", "-out", "expected.sav"});
            ASSERT_EQ(here.status, 0) << here.err;
            EXPECT_EQ(read_file(work + "/packed.sav"), read_file(work + "/expected.sav"));
            ASSERT_EQ(unlink((work + "/packed.sav").c_str()), 0);
            ASSERT_EQ(unlink((work + "/expected.sav").c_str()), 0);
        } else {
            EXPECT_TRUE(c.may_fail) << result.err;
            EXPECT_EQ(result.status, 2);
            EXPECT_TRUE(result.err ==
                            "compiling plain.bin\ncan't read plain.bin\nout of memory\n" ||
                        result.err == "compiling plain.bin\ncan't pack plain.bin\nout of memory\n")
                << result.err;
        }
        EXPECT_EQ(tree(work), std::vector<std::string>{"plain.bin"});
    }
}
