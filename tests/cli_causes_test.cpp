// Each way a run fails, end to end: the failure's line as scripts read it,
// then the line that says why, on Linux and on Windows. One table; a case
// that Windows cannot give (a file-size limit, a folder's permission bits)
// is skipped there with the reason. The FIFO and the small disks are made
// here, on Linux, for either program: wine shows them to it.
#include "cli_support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a case needs beyond a fresh folder.
enum class needs {
    nothing,
    an_ordinary_user, // root writes any file: the run drops to nobody
    a_small_disk,     // a tmpfs of 256 KiB at "disk"
    a_read_only_disk, // the same, mounted read-only once prepared
};

struct cause_case {
    const char* name;
    void (*prepare)(const std::string& work);
    std::vector<std::string> arguments;
    // Everything on the error stream: the operation's line, the failure's,
    // and its cause.
    std::string err;
    // Where Windows has no such case, why; otherwise null.
    const char* not_on_windows = nullptr;
    needs need = needs::nothing;
    bool file_size_limit = false; // RLIMIT_FSIZE of 64 KiB, SIGXFSZ ignored
    // The error stream on Windows where it differs (as wine gives it).
    const char* windows_err = nullptr;
};

void PrintTo(const cause_case& c, std::ostream* out)
{
    *out << c.name;
}

void plain_input(const std::string& work)
{
    write_file(work + "/plain.bin", save_like_bytes(3000, 42));
}

void packed_input(const std::string& work, bytes packed)
{
    write_file(work + "/in.sav", packed);
}

bytes good_packed()
{
    return packed_save_of(save_like_bytes(3000, 42));
}

class cli_causes : public cli_fixture, public ::testing::WithParamInterface<cause_case> {
protected:
    void TearDown() override
    {
        if (mounted_) {
            EXPECT_EQ(umount2((work + "/disk").c_str(), MNT_DETACH), 0);
        }
        cli_fixture::TearDown();
    }

    // A tmpfs of 256 KiB at work/disk, or the reason there is none.
    std::string mount_small_disk()
    {
        const std::string disk = work + "/disk";
        make_folder(disk);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
            return std::string("can't mount a tmpfs here: ") + std::strerror(errno);
        mounted_ = true;
        return "";
    }

private:
    bool mounted_ = false;
};

} // namespace

TEST_P(cli_causes, the_failure_line_is_followed_by_its_cause)
{
    const cause_case& c = GetParam();
    if (c.not_on_windows && windows_target())
        GTEST_SKIP() << c.not_on_windows;
    if (c.need == needs::a_small_disk || c.need == needs::a_read_only_disk) {
        std::string why_not = mount_small_disk();
        if (!why_not.empty())
            GTEST_SKIP() << why_not;
    }
    c.prepare(work);
    if (c.need == needs::a_read_only_disk) {
        ASSERT_EQ(
            mount(nullptr, (work + "/disk").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }
    std::vector<std::string> tree_before = tree(work);

    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments)
        arguments.push_back(on_target(argument));
    std::function<void()> in_child = [] {};
    // Declared here so that it outlives the run it is for.
    std::unique_ptr<unprivileged_user> user;
    if (c.need == needs::an_ordinary_user && !windows_target()) {
        user = std::make_unique<unprivileged_user>(folder, work);
        if (!user->ready())
            GTEST_SKIP() << "the suite runs as root and there is no user nobody";
        in_child = user->in_child();
    }
    if (c.file_size_limit)
        in_child = [] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                65536, 65536
            };
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(125);
        };
    run_result result = run_with(arguments, in_child);

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, on_target(windows_target() && c.windows_err ? c.windows_err : c.err));
    // A failed run leaves what was there, and nothing of its own.
    EXPECT_EQ(settled_tree(work, tree_before), tree_before);
}

INSTANTIATE_TEST_SUITE_P(
    causes, cli_causes,
    ::testing::Values(
        cause_case{"missing_input",
                   [](const std::string&) {},
                   {"-decompile", "missing.sav"},
                   "decompiling missing.sav\ncan't read missing.sav\nno such file\n"},
        cause_case{"a_folder_as_input",
                   [](const std::string& work) { make_folder(work + "/folder"); },
                   {"-compile", "folder", "-out", "x.sav"},
                   "compiling folder\ncan't read folder\na folder\n"},
        cause_case{
            "a_fifo_as_input",
            [](const std::string& work) { ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0666), 0); },
            {"-decompile", "fifo"},
            "decompiling fifo\ncan't read fifo\nnot a regular file\n"},
        // Sparse: 4 GiB that take no room.
        cause_case{"an_input_of_4_gib",
                   [](const std::string& work) {
                       write_file(work + "/huge.bin", {1});
                       ASSERT_EQ(truncate((work + "/huge.bin").c_str(), off_t(1) << 32), 0);
                   },
                   {"-compile", "huge.bin", "-out", "x.sav"},
                   "compiling huge.bin\ncan't read huge.bin\n4 GiB or more\n"},
        cause_case{"a_damaged_stream",
                   [](const std::string& work) {
                       bytes packed = good_packed();
                       store_le32(packed, 8, 2999); // the stream holds more
                       packed_input(work, packed);
                   },
                   {"-decompile", "in.sav"},
                   "decompiling in.sav\ncan't unpack in.sav\nthe save's stream is damaged\n"},
        cause_case{"a_stream_cut_short",
                   [](const std::string& work) {
                       bytes packed = good_packed();
                       packed.resize(packed.size() - 4);
                       packed_input(work, packed);
                   },
                   {"-decompile", "in.sav"},
                   "decompiling in.sav\ncan't unpack in.sav\nthe stream ends early\n"},
        cause_case{"bytes_after_the_stream",
                   [](const std::string& work) {
                       bytes packed = good_packed();
                       packed.push_back(0);
                       packed_input(work, packed);
                   },
                   {"-decompile", "in.sav"},
                   "decompiling in.sav\ncan't unpack in.sav\nextra bytes after the stream\n"},
        cause_case{"shorter_than_the_header",
                   [](const std::string& work) { packed_input(work, bytes(11, 0xFF)); },
                   {"-decompile", "in.sav"},
                   "decompiling in.sav\ncan't unpack in.sav\nshorter than the packed header\n"},
        cause_case{"a_folder_at_the_output",
                   [](const std::string& work) {
                       plain_input(work);
                       make_folder(work + "/folder");
                   },
                   {"-compile", "plain.bin", "-out", "folder"},
                   "compiling plain.bin\ncan't write folder\na folder stands at the output path\n"},
        // Mapped from one page (4 KiB here, 64 KiB on Windows) on.
        cause_case{"packing_a_file_onto_itself",
                   [](const std::string& work) {
                       write_file(work + "/big.sav", save_like_bytes(65536, 7));
                   },
                   {"-compile", "big.sav", "-out", "big.sav"},
                   "compiling big.sav\ncan't write big.sav\nthe output is the run's own input\n"},
        cause_case{"unpacking_output_bin_onto_itself",
                   [](const std::string& work) {
                       write_file(work + "/output.bin", packed_save_of(random_bytes(70000, 8)));
                   },
                   {"-decompile", "output.bin"},
                   "decompiling output.bin\ncan't write output.bin\nthe output is the run's "
                   "own input\n"},
        // On Windows the file's read-only attribute, which wine gives a
        // file without write permission.
        cause_case{"a_read_only_save",
                   [](const std::string& work) {
                       plain_input(work);
                       write_file(work + "/slot.sav", {'o', 'l', 'd'});
                       ASSERT_EQ(chmod((work + "/slot.sav").c_str(), 0444), 0);
                   },
                   {"-compile", "plain.bin", "-out", "slot.sav"},
                   "compiling plain.bin\ncan't write slot.sav\nno permission\n",
                   nullptr,
                   needs::an_ordinary_user},
        cause_case{"a_folder_its_user_may_not_write",
                   [](const std::string& work) {
                       plain_input(work);
                       make_folder(work + "/locked");
                       ASSERT_EQ(chmod((work + "/locked").c_str(), 0555), 0);
                   },
                   {"-compile", "plain.bin", "-out", "locked/slot.sav"},
                   "compiling plain.bin\ncan't write locked/slot.sav\nno permission\n",
                   "POSIX permission bits on folders, which root under wine passes",
                   needs::an_ordinary_user},
        cause_case{"a_full_disk",
                   [](const std::string& work) {
                       write_file(work + "/noise.bin", random_bytes(400000, 2));
                   },
                   {"-compile", "noise.bin", "-out", "disk/slot.sav"},
                   "compiling noise.bin\ncan't write disk/slot.sav\nno space left\n",
                   nullptr,
                   needs::a_small_disk},
        cause_case{"a_read_only_disk",
                   [](const std::string& work) {
                       plain_input(work);
                       write_file(work + "/disk/slot.sav", {'o', 'l', 'd'});
                   },
                   {"-compile", "plain.bin", "-out", "disk/slot.sav"},
                   "compiling plain.bin\ncan't write disk/slot.sav\nread-only file system\n",
                   nullptr,
                   needs::a_read_only_disk,
                   false,
                   // wine tells a read-only mount as a refused access.
                   "compiling plain.bin\ncan't write disk/slot.sav\nno permission\n"},
        cause_case{"a_file_size_limit",
                   [](const std::string& work) {
                       write_file(work + "/noise.bin", random_bytes(200000, 3));
                   },
                   {"-compile", "noise.bin", "-out", "slot.sav"},
                   "compiling noise.bin\ncan't write slot.sav\nfile too large\n",
                   "Windows has no file-size limit of a process",
                   needs::nothing,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });
