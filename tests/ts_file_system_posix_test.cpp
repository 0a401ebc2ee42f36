// The support layer's file system on POSIX: readers, folders, writers and
// what befalls an output while it is written (the contract that both
// platforms keep is in ts_file_system_test.cpp).
#include "ts_file_system.h"
#include "ts_file_system_posix.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_threads.h"

#include "failing_calls.h"
#include "posix_test_support.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessra;

// --- readers ---------------------------------------------------------------

TEST_F(posix_file_system_test, copies_files_below_the_granularity_and_maps_the_others)
{
    const std::size_t granularity = fs.mapping_granularity();
    struct {
        std::size_t size;
        bool copied;
    } cases[] = {{0, true},
                 {1, true},
                 {granularity - 1, true},
                 {granularity, false},
                 {granularity * 3 + 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        bytes content = random_bytes(c.size, 21);
        write_file("f.bin", content);
        std::unique_ptr<ts_reader> reader = fs.open_reader("f.bin");
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(dynamic_cast<ts_temp_reader*>(reader.get()) != nullptr, c.copied);
        EXPECT_EQ(reader->cursor, reader->data);
        ASSERT_EQ(std::size_t(reader->end - reader->data), c.size);
        EXPECT_EQ(bytes(reader->data, reader->end), content);
    }
}

// Cut within a page, or emptied, so that the first lost byte is the
// mapping's very first.
TEST_F(posix_file_system_test, a_mapped_file_cut_short_reads_as_zeros_and_is_no_longer_intact)
{
    if (!why_lost_pages_cannot_be_handled().empty())
        GTEST_SKIP() << why_lost_pages_cannot_be_handled();
    const std::size_t granularity = fs.mapping_granularity();
    bytes content = random_bytes(granularity * 8, 5);
    for (std::size_t kept : {granularity * 2 + 10, std::size_t(0)}) {
        for (bool read_lost_pages : {true, false}) {
            SCOPED_TRACE(std::to_string(kept) + " bytes kept" +
                         (read_lost_pages ? ", lost pages read" : ""));
            write_file("f.bin", content);
            std::unique_ptr<ts_reader> reader = fs.open_reader("f.bin");
            ASSERT_NE(reader, nullptr);
            EXPECT_TRUE(reader->intact());
            ASSERT_EQ(truncate("f.bin", off_t(kept)), 0);
            if (read_lost_pages) {
                // Without the handler this read would end the process by SIGBUS.
                bytes seen(reader->data, reader->end);
                EXPECT_TRUE(
                    std::equal(content.begin(), content.begin() + long(kept), seen.begin()));
                std::size_t whole_pages_lost = (kept + granularity - 1) / granularity * granularity;
                EXPECT_EQ(std::count(seen.begin() + long(whole_pages_lost), seen.end(), 0),
                          std::ptrdiff_t(content.size() - whole_pages_lost));
            }
            EXPECT_FALSE(reader->intact());
        }
    }
}

// /proc files say they are empty, sysfs files say they are a page long
// and refuse to be mapped; both are read to their end.
TEST_F(posix_file_system_test, a_file_whose_size_says_nothing_is_read_to_its_end)
{
    int checked = 0;
    for (const char* name :
         {"/proc/version", "/proc/kallsyms", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        SCOPED_TRACE(name);
        if (!file_exists(name))
            continue;
        bytes content = read_file(name);
        ASSERT_FALSE(content.empty());
        std::unique_ptr<ts_reader> reader = fs.open_reader(name);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(bytes(reader->data, reader->end), content);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST_F(posix_file_system_test, opens_no_reader_for_what_is_not_a_whole_regular_file)
{
    ASSERT_EQ(mkdir("folder", 0777), 0);
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    for (const char* path : {"missing.bin", "folder", "fifo", "/dev/null"})
        EXPECT_EQ(fs.open_reader(path), nullptr) << path;
}

TEST_F(posix_file_system_test, opens_no_reader_for_a_file_of_4_gib_or_more)
{
    // Sparse files: the sizes cost no disk space.
    for (const char* name : {"limit.bin", "over.bin"}) {
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        off_t size = std::string(name) == "limit.bin" ? 0xFFFFFFFFll : 0x100000000ll;
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(close(fd), 0);
    }
    std::unique_ptr<ts_reader> limit = fs.open_reader("limit.bin");
    if (sizeof(void*) < 8) {
        // A 32-bit process has no room for 4 GiB - 1 bytes: no reader, as
        // for a file too large for the format.
        EXPECT_EQ(limit, nullptr);
    } else {
        ASSERT_NE(limit, nullptr);
        EXPECT_EQ(std::size_t(limit->end - limit->data), 0xFFFFFFFFull);
    }
    EXPECT_EQ(fs.open_reader("over.bin"), nullptr);
}

// --- folders ---------------------------------------------------------------

TEST_F(posix_file_system_test, folder_part_keeps_the_folders_and_their_last_separator)
{
    struct {
        const char* path;
        const char* folder;
    } cases[] = {{"Saves/Slot1/out.bin", "Saves/Slot1/"},
                 {"Data/x.bin", "Data/"},
                 {"output.bin", ""},
                 {"/abs/x", "/abs/"},
                 {"/x", "/"},
                 {"a\\b.bin", ""},
                 {"folder/", "folder/"}};
    for (const auto& c : cases)
        EXPECT_EQ(fs.folder_part(c.path), std::optional<std::string>(c.folder)) << c.path;

    std::string too_long = std::string(PATH_MAX, 'd') + "/x.bin";
    EXPECT_EQ(fs.folder_part(too_long.c_str()), std::nullopt);
}

TEST_F(posix_file_system_test, make_folders_creates_each_missing_folder_in_its_own_case)
{
    EXPECT_TRUE(fs.make_folders("Out/Sub/"));
    EXPECT_TRUE(fs.folder_exists("Out/Sub"));
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"Out"});

    // All there already: nothing changes.
    EXPECT_TRUE(fs.make_folders("Out/Sub/"));
    EXPECT_EQ(folder_entries("Out"), std::vector<std::string>{"Sub"});

    EXPECT_TRUE(fs.make_folders(path("abs/deeper/")));
    EXPECT_TRUE(fs.folder_exists(path("abs/deeper")));
    EXPECT_TRUE(fs.make_folders("no/trailing/separator"));
    EXPECT_TRUE(fs.folder_exists("no/trailing/separator"));
}

TEST_F(posix_file_system_test, make_folders_fails_where_a_file_stands_or_nothing_is_named)
{
    write_file("f.bin", {1});
    EXPECT_FALSE(fs.make_folders("f.bin/sub/"));
    EXPECT_FALSE(fs.make_folders(""));
    EXPECT_FALSE(fs.folder_exists(""));
    EXPECT_FALSE(fs.folder_exists("f.bin"));
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"f.bin"});
}

// --- writers ---------------------------------------------------------------

// The folders take the umask, set here so that a runner's umask of 0
// cannot hide one that is ignored. (The file's mode is checked with the
// others a new file gets, and end to end.)
TEST_F(posix_file_system_test, open_writer_creates_the_missing_folders_and_retries)
{
    const mode_t saved = umask(027);
    std::unique_ptr<ts_writer> writer = fs.open_writer("Out/Sub/f.bin");
    bool written = writer && write_all(*writer, {1, 2, 3}) && writer->finish();
    umask(saved);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_file("Out/Sub/f.bin"), (bytes{1, 2, 3}));
    EXPECT_EQ(mode_of("Out") & 0777, 0750u);
    EXPECT_EQ(mode_of("Out/Sub") & 0777, 0750u);
}

TEST_F(posix_file_system_test, seek_and_tell_move_within_the_output)
{
    std::unique_ptr<ts_writer> writer = fs.open_writer("f.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {1, 2, 3, 4, 5}));
    EXPECT_EQ(writer->tell(), 5u);
    ASSERT_TRUE(writer->seek(1));
    EXPECT_EQ(writer->tell(), 1u);
    ASSERT_TRUE(write_all(*writer, {9}));
    EXPECT_EQ(writer->tell(), 2u);
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(read_file("f.bin"), (bytes{1, 9, 3, 4, 5}));
}

TEST_F(posix_file_system_test, a_replaced_file_keeps_its_permission_bits)
{
    write_file("save.bin", {1});
    ASSERT_EQ(chmod("save.bin", 0640), 0);
    std::unique_ptr<ts_writer> writer = fs.open_writer("save.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {2}));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(mode_of("save.bin") & 07777, 0640u);
}

TEST_F(posix_file_system_test, a_link_at_the_output_has_its_target_replaced)
{
    ASSERT_EQ(mkdir("real", 0777), 0);
    write_file("real/save.bin", {1});
    ASSERT_EQ(symlink("real/save.bin", "link.bin"), 0);
    ASSERT_EQ(symlink("link.bin", "link2.bin"), 0);
    std::unique_ptr<ts_writer> writer = fs.open_writer("link2.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {2}));
    ASSERT_TRUE(writer->finish());

    struct stat link {};
    ASSERT_EQ(lstat("link.bin", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(read_file("real/save.bin"), bytes{2});
    EXPECT_EQ(folder_entries("real"), std::vector<std::string>{"save.bin"});
}

// The kernel follows the link (the open finds no file, not a link it may
// not follow), so the new file is made where the link points.
TEST_F(posix_file_system_test, a_link_to_a_file_yet_to_be_made_has_it_made_where_it_points)
{
    ASSERT_EQ(mkdir("real", 0777), 0);
    ASSERT_EQ(symlink("real/new.bin", "link.bin"), 0);
    std::unique_ptr<ts_writer> writer = fs.open_writer("link.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {7}));
    ASSERT_TRUE(writer->finish());
    struct stat link {};
    ASSERT_EQ(lstat("link.bin", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(read_file("real/new.bin"), bytes{7});
}

// The kernel follows at most 40 links on a path; a save it opens through
// as many is replaced where the chain ends, and one it refuses is left.
TEST_F(posix_file_system_test, a_chain_of_links_is_followed_as_far_as_the_kernel_follows_it)
{
    for (bool exists : {true, false}) {
        for (int links : {40, 41}) {
            SCOPED_TRACE((exists ? "an existing save behind " : "a new save behind ") +
                         std::to_string(links) + " links");
            remove_tree("chain");
            ASSERT_EQ(mkdir("chain", 0777), 0);
            if (exists)
                write_file("chain/save.bin", {1});
            for (int link = 1; link <= links; ++link) {
                std::string target = link == 1 ? "save.bin" : "l" + std::to_string(link - 1);
                ASSERT_EQ(symlink(target.c_str(), ("chain/l" + std::to_string(link)).c_str()), 0);
            }
            std::string path = "chain/l" + std::to_string(links);
            std::unique_ptr<ts_writer> writer = fs.open_writer(path.c_str());
            if (links > 40) {
                EXPECT_EQ(writer, nullptr);
                if (exists) {
                    EXPECT_EQ(read_file("chain/save.bin"), bytes{1});
                }
                EXPECT_EQ(folder_entries("chain").size(), std::size_t(links) + (exists ? 1 : 0));
                continue;
            }
            ASSERT_NE(writer, nullptr);
            ASSERT_TRUE(write_all(*writer, {2}));
            ASSERT_TRUE(writer->finish());
            EXPECT_EQ(read_file("chain/save.bin"), bytes{2});
            struct stat link {};
            ASSERT_EQ(lstat(path.c_str(), &link), 0);
            EXPECT_TRUE(S_ISLNK(link.st_mode));
            EXPECT_EQ(folder_entries("chain").size(), std::size_t(links) + 1);
        }
    }
}

TEST_F(posix_file_system_test, a_special_file_is_written_in_place)
{
    std::unique_ptr<ts_writer> writer = fs.open_writer("/dev/null");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, random_bytes(1000, 1)));
    ASSERT_TRUE(writer->finish());
    struct stat device {};
    ASSERT_EQ(stat("/dev/null", &device), 0);
    EXPECT_TRUE(S_ISCHR(device.st_mode));
    EXPECT_EQ(device.st_mode & 0777, 0666u);

    std::unique_ptr<ts_writer> full = fs.open_writer("/dev/full");
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(write_all(*full, {1, 2, 3}));
    EXPECT_FALSE(full->finish());
}

TEST_F(posix_file_system_test, a_block_larger_than_one_system_write_is_written_whole)
{
    // One write() moves at most 0x7ffff000 bytes. The pages are never
    // touched: /dev/null does not read them.
    const std::size_t size = (std::size_t(1) << 31) + 5;
    void* block =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::unique_ptr<ts_writer> writer = fs.open_writer("/dev/null");
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->write_bytes(block, size));
    EXPECT_EQ(writer->tell(), std::uint32_t(size));
    EXPECT_TRUE(writer->finish());
    ASSERT_EQ(munmap(block, size), 0);
}

TEST_F(posix_file_system_test, a_mapped_file_cannot_be_opened_for_writing)
{
    bytes content = random_bytes(fs.mapping_granularity(), 2);
    write_file("mapped.bin", content);
    ASSERT_EQ(link("mapped.bin", "hard.bin"), 0);
    ASSERT_EQ(symlink("mapped.bin", "soft.bin"), 0);
    {
        std::unique_ptr<ts_reader> reader = fs.open_reader("mapped.bin");
        ASSERT_NE(reader, nullptr);
        for (const char* name : {"mapped.bin", "hard.bin", "soft.bin"})
            EXPECT_EQ(fs.open_writer(name), nullptr) << name;
    }
    EXPECT_EQ(read_file("mapped.bin"), content);
    EXPECT_NE(fs.open_writer("mapped.bin"), nullptr);

    // A copied file is closed already and can be replaced.
    write_file("small.bin", {1, 2});
    std::unique_ptr<ts_reader> small = fs.open_reader("small.bin");
    ASSERT_NE(small, nullptr);
    EXPECT_NE(fs.open_writer("small.bin"), nullptr);
}

namespace {
// Writes 1 MiB over save.bin under a 64 KiB file-size limit, as on a disk
// that fills up, with SIGXFSZ ignored when `context` says so; exits 0 when
// the writer reported the failure.
int write_past_a_size_limit(void* context)
{
    if (*static_cast<bool*>(context))
        signal(SIGXFSZ, SIG_IGN);
    if (!limit_file_size_to_64_kib())
        return 3;
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    if (!writer)
        return 4;
    bytes content = random_bytes(1 << 20, 3);
    if (writer->write_bytes(content.data(), content.size()))
        return 5;
    return writer->finish() ? 6 : 0;
}

} // namespace

// A read that fails, as on a failing disk, is a file that cannot be read.
// /proc/self/mem says it is a regular file, and reading its first bytes
// (the process's own address 0) fails with EIO.
// A reader that kept trying would never return: the attempt runs in a
// child that an alarm ends after a minute.
TEST_F(posix_file_system_test, a_file_whose_read_fails_opens_no_reader)
{
    if (!file_exists("/proc/self/mem"))
        GTEST_SKIP() << "no /proc/self/mem";
    int status = wait_status_of_child(
        [](void*) {
            alarm(60);
            return ts_file_system::get().open_reader("/proc/self/mem") ? 4 : 0;
        },
        nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A file-size limit is a full disk: the write fails and the old file
// stays, whether SIGXFSZ is ignored or keeps its default action (which
// would end the process).
TEST_F(posix_file_system_test, a_size_limit_fails_the_write_and_leaves_the_old_file)
{
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default action");
        write_file("save.bin", {'o', 'l', 'd'});
        int status = wait_status_of_child(write_past_a_size_limit, &ignored);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
    }
}

namespace {
// As the user 1000, with syncfs failing, replaces shared/save.bin, in a
// folder that the user may write but not read; exits 0 when the new save
// is in place and finish() said that it may not survive a power cut.
int replace_in_an_unreadable_folder_with_syncfs_failing(void*)
{
    gid_t group = 1000;
    if (setgroups(1, &group) != 0 || setresgid(1000, 1000, 1000) != 0 ||
        setresuid(1000, 1000, 1000) != 0)
        return 3;
    if (!make_call_fail(__NR_syncfs))
        return 3;
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("shared/save.bin");
    if (!writer || !writer->write_bytes("new", 3))
        return 4;
    return writer->finish() ? 5 : 0;
}

// With fsync failing, replaces save.bin and creates new.bin; exits 0 when
// the replacement failed and the new file was written.
int write_with_fsync_failing(void*)
{
    if (!make_call_fail(__NR_fsync))
        return 3;
    std::unique_ptr<ts_writer> replacing = ts_file_system::get().open_writer("save.bin");
    if (!replacing || !replacing->write_bytes("new", 3))
        return 4;
    if (replacing->finish())
        return 5;
    std::unique_ptr<ts_writer> creating = ts_file_system::get().open_writer("new.bin");
    if (!creating || !creating->write_bytes("new", 3))
        return 6;
    return creating->finish() ? 0 : 7;
}
} // namespace

// A folder its user may write but not read (mode 0333) cannot be opened to
// be synced after the rename: the whole file system is synced instead
// (syncfs), whose failure is a failed write like any folder sync's. A sync
// of the new file alone would leave the rename where it was.
TEST_F(posix_file_system_test, an_unreadable_folder_is_made_durable_by_syncing_its_file_system)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the system-call filter is written for x86-64";
#endif
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    make_folder("shared");
    write_file("shared/save.bin", {'o', 'l', 'd'});
    ASSERT_EQ(chown("shared/save.bin", 1000, 1000), 0);
    ASSERT_EQ(chmod("shared", 0333), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    int status = wait_status_of_child(replace_in_an_unreadable_folder_with_syncfs_failing, nullptr);
    ASSERT_EQ(chmod("shared", 0755), 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not act as the user 1000 with syncfs failing";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("shared/save.bin"), (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(folder_entries("shared"), std::vector<std::string>{"save.bin"});
}

// An append-only folder (chattr +a) takes new names but lets none be
// renamed or removed: a replacement there is refused as it is opened,
// before anything is made, and a new file that finds another file come to
// its path when it is to be named fails and leaves nothing of its own, as
// the rename over that file could not follow.
TEST_F(posix_file_system_test, an_append_only_folder_refuses_what_would_need_a_rename)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chattr +a needs root";
    make_folder("kept");
    write_file("kept/save.bin", {'o', 'l', 'd'});
    if (std::system("chattr +a kept 2>/dev/null") != 0)
        GTEST_SKIP() << "the test folder's file system keeps no chattr +a on folders";
    bool replacement_opened = ts_file_system::get().open_writer("kept/save.bin") != nullptr;
    std::unique_ptr<ts_writer> creating = ts_file_system::get().open_writer("kept/new.bin");
    bool written = creating && creating->write_bytes("new", 3);
    write_file("kept/new.bin", {'o', 't', 'h', 'e', 'r'});
    bool finished = written && creating->finish();
    creating.reset();
    EXPECT_EQ(std::system("chattr -a kept"), 0);
    EXPECT_FALSE(replacement_opened);
    EXPECT_TRUE(written);
    EXPECT_FALSE(finished);
    EXPECT_EQ(folder_entries("kept"), (std::vector<std::string>{"new.bin", "save.bin"}));
    EXPECT_EQ(read_file("kept/save.bin"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(read_file("kept/new.bin"), (bytes{'o', 't', 'h', 'e', 'r'}));
}

// A replaced save is synced before the rename, so a sync that fails is a
// failed write; a new file is left to the system.
TEST_F(posix_file_system_test, a_failed_sync_keeps_the_old_file_and_a_new_file_needs_none)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the system-call filter is written for x86-64";
#endif
    write_file("save.bin", {'o', 'l', 'd'});
    int status = wait_status_of_child(write_with_fsync_failing, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(read_file("new.bin"), (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"new.bin", "save.bin"}));
}
