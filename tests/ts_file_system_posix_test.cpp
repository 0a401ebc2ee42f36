#include "ts_file_system.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_threads.h"

#include "test_support.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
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

namespace {

class posix_file_system_test : public temp_folder_test {
protected:
    ts_file_system& fs = ts_file_system::get();
};

mode_t mode_of(const std::string& path)
{
    struct stat file {};
    EXPECT_EQ(stat(path.c_str(), &file), 0) << path;
    return file.st_mode;
}

bool write_all(ts_writer& writer, const bytes& content)
{
    return writer.write_bytes(content.data(), content.size());
}

std::string text_of_file(const std::string& path)
{
    bytes content = read_file(path);
    return std::string(content.begin(), content.end());
}

} // namespace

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

TEST_F(posix_file_system_test, names_a_file_unless_the_path_ends_in_a_folder)
{
    struct {
        const char* path;
        bool names_a_file;
    } cases[] = {{"x.sav", true},    {"Saves/x.sav", true}, {"/abs/x", true}, {"saves\\", true},
                 {".x", true},       {"x/...", true},       {"", false},      {"/", false},
                 {"saves/", false},  {"a/b/", false},       {".", false},     {"..", false},
                 {"saves/.", false}, {"saves/..", false},   {"/abs//", false}};
    for (const auto& c : cases)
        EXPECT_EQ(fs.names_a_file(c.path), c.names_a_file) << c.path;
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

TEST_F(posix_file_system_test, open_writer_gives_none_where_no_file_can_be)
{
    write_file("f.bin", {1});
    ASSERT_EQ(mkdir("folder", 0777), 0);
    ASSERT_EQ(symlink("loop", "loop"), 0);
    for (const char* target : {"f.bin/x.bin", "folder", "loop", "", "new/"})
        EXPECT_EQ(fs.open_writer(target), nullptr) << target;
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"f.bin", "folder", "loop"}));
}

TEST_F(posix_file_system_test, an_output_appears_only_when_its_writer_finishes)
{
    write_file("save.bin", {'o', 'l', 'd'});
    {
        std::unique_ptr<ts_writer> writer = fs.open_writer("save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, random_bytes(100000, 1)));
        EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
        // Destroyed unfinished: the write is abandoned.
    }
    EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});

    std::unique_ptr<ts_writer> writer = fs.open_writer("save.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {'n', 'e', 'w'}));
    ASSERT_TRUE(writer->finish());
    EXPECT_FALSE(writer->finish());
    EXPECT_EQ(read_file("save.bin"), (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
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
// Runs `body` in a forked child and gives its wait status. The child ends
// with body's result as its exit status, without running exit handlers.
int wait_status_of_child(int (*body)(void*), void* context)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
        _exit(body(context));
    int status = -1;
    EXPECT_GT(child, 0);
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

// A file-size limit of 64 KiB for this process, with no core files;
// false when it cannot be set.
bool limit_file_size_to_64_kib()
{
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
    struct rlimit limit {
        65536, 65536
    };
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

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
// From here on every fsync() of this process fails with EIO, as it does
// when the disk cannot store what it was given.
bool make_fsync_fail()
{
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// With fsync failing, replaces save.bin and creates new.bin; exits 0 when
// the replacement failed and the new file was written.
int write_with_fsync_failing(void*)
{
    if (!make_fsync_fail())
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

// --- what changes at the output's path while it is written ---------------

namespace {

struct meanwhile_case {
    const char* name;
    bool old_file;     // save.bin exists when the writer opens
    bool folder_comes; // save.bin is then made a folder; otherwise a file
    bool finishes;     // what finish() says
};

const meanwhile_case meanwhile_cases[] = {
    {"a replaced file turned into a folder", true, true, false},
    {"a folder made at a new output's path", false, true, false},
    {"a file made at a new output's path", false, false, true},
};

struct meanwhile_run {
    const meanwhile_case* c;
    bool hide_proc;
};

// Where /proc is not mounted the writer has no unnamed file and writes a
// named temporary file instead.
// Opens a writer for save.bin, writes, changes what stands at save.bin as
// the case says, and finishes: exits 0 or 1 as finish() succeeds or fails,
// 3 when /proc could not be hidden, 4 on any other trouble.
int change_the_path_while_writing(void* context)
{
    const meanwhile_run& run = *static_cast<const meanwhile_run*>(context);
    if (run.hide_proc && !hide_proc_in_a_mount_namespace())
        return 3;
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    bytes content = random_bytes(100000, 9);
    if (!writer || !writer->write_bytes(content.data(), content.size()))
        return 4;
    if (run.c->old_file && unlink("save.bin") != 0)
        return 4;
    if (run.c->folder_comes) {
        if (mkdir("save.bin", 0777) != 0)
            return 4;
    } else {
        write_file("save.bin", {'o', 't', 'h', 'e', 'r'});
    }
    return writer->finish() ? 0 : 1;
}

} // namespace

// A commit that fails leaves nothing of its own behind: no ".save.bin.XXXXXX"
// beside the folder that took the output's name. A file that came to a new
// output's path meanwhile is replaced, as an old save would be. Both with an
// unnamed new file and, without /proc, with a named temporary file.
TEST_F(posix_file_system_test, a_path_that_changes_while_written_leaves_no_temporary_file)
{
    const bytes content = random_bytes(100000, 9);
    for (bool without_proc : {false, true}) {
        if (without_proc && (geteuid() != 0 || under_qemu())) {
            std::printf("without /proc: skipped, %s\n", geteuid() != 0
                                                            ? "a mount namespace needs root"
                                                            : "qemu-user needs /proc itself");
            continue;
        }
        for (const meanwhile_case& c : meanwhile_cases) {
            SCOPED_TRACE(std::string(c.name) + (without_proc ? ", without /proc" : ""));
            remove_tree("save.bin");
            if (c.old_file)
                write_file("save.bin", {'o', 'l', 'd'});
            meanwhile_run run{&c, without_proc};
            int status = wait_status_of_child(change_the_path_while_writing, &run);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ASSERT_NE(WEXITSTATUS(status), 3) << "/proc could not be hidden";
            EXPECT_EQ(WEXITSTATUS(status), c.finishes ? 0 : 1);
            EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
            if (c.folder_comes)
                EXPECT_TRUE(S_ISDIR(mode_of("save.bin")) && folder_entries("save.bin").empty());
            else
                EXPECT_EQ(read_file("save.bin"), content);
        }
    }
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

namespace {
// No core files in the test's folder from the signals below.
void without_core_files()
{
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
}

// Every catchable signal whose default action ends the process, as a
// table: SIGXFSZ is not one, it is ignored while writing.
std::vector<int> signals_that_end_a_run()
{
    std::vector<int> numbers = {SIGHUP,  SIGINT,  SIGQUIT,  SIGILL,       SIGTRAP, SIGABRT,
                                SIGBUS,  SIGFPE,  SIGUSR1,  SIGSEGV,      SIGUSR2, SIGPIPE,
                                SIGALRM, SIGTERM, SIGXCPU,  SIGVTALRM,    SIGPROF, SIGSYS,
                                SIGIO,   SIGPWR,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
#ifdef SIGSTKFLT
    numbers.push_back(SIGSTKFLT);
#endif
    return numbers;
}

// Raises the signal in `context` while save.bin is being replaced, 64 KiB
// into the write. The signal is at its default action first: a test run
// started in the background may have SIGINT ignored.
int raise_while_writing(void* context)
{
    int signal_number = *static_cast<int*>(context);
    without_core_files();
    signal(signal_number, SIG_DFL);
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    bytes content = random_bytes(1 << 16, 3);
    if (!writer || !writer->write_bytes(content.data(), content.size()))
        return 4;
    raise(signal_number);
    return 5;
}

// Ignores the signal in `context`, then raises it while save.bin is being
// replaced; exits 0 when the write went on and finished.
int raise_ignored_while_writing(void* context)
{
    int signal_number = *static_cast<int*>(context);
    signal(signal_number, SIG_IGN);
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    if (!writer || !writer->write_bytes("new", 3))
        return 4;
    raise(signal_number);
    return writer->finish() ? 0 : 5;
}

// A failed check while save.bin is being replaced.
int fail_a_check_while_writing(void*)
{
    without_core_files();
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    if (!writer || !writer->write_bytes("new", 3))
        return 4;
    check_failed("writer.cpp", 1);
}

// Replaces save.bin, then is sent SIGTERM; exits 0 when the signal waited
// for the run to end.
int signal_after_the_commit(void*)
{
    signal(SIGTERM, SIG_DFL);
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    if (!writer || !writer->write_bytes("new", 3) || !writer->finish())
        return 4;
    raise(SIGTERM);
    return 0;
}

// Maps big.bin, then is sent SIGBUS.
int send_a_bus_error_while_mapped(void*)
{
    without_core_files();
    signal(SIGBUS, SIG_DFL); // a sanitizer's handler would report it instead
    std::unique_ptr<ts_reader> reader = ts_file_system::get().open_reader("big.bin");
    if (!reader || dynamic_cast<ts_temp_reader*>(reader.get()))
        return 4;
    raise(SIGBUS);
    return 5;
}
} // namespace

TEST_F(posix_file_system_test, every_signal_that_ends_a_write_removes_its_temporary_file_first)
{
    for (int signal_number : signals_that_end_a_run()) {
        SCOPED_TRACE(signal_number);
        // qemu-user has no host signal left to stand for the target's last
        // real-time signal: raising it there does nothing.
        if (under_qemu() && signal_number == SIGRTMAX)
            continue;
        write_file("save.bin", {'o', 'l', 'd'});
        int status = wait_status_of_child(raise_while_writing, &signal_number);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
    }
}

TEST_F(posix_file_system_test, every_signal_ignored_before_the_write_stays_ignored)
{
    for (int signal_number : signals_that_end_a_run()) {
        SCOPED_TRACE(signal_number);
        write_file("save.bin", {'o', 'l', 'd'});
        int status = wait_status_of_child(raise_ignored_while_writing, &signal_number);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file("save.bin"), (bytes{'n', 'e', 'w'}));
    }
}

TEST_F(posix_file_system_test, a_failed_check_while_writing_removes_the_temporary_file)
{
    write_file("save.bin", {'o', 'l', 'd'});
    int status = wait_status_of_child(fail_a_check_while_writing, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
}

// Once the new file is in place, a signal no longer ends the run: its
// caller sees the status of a run that did its work.
TEST_F(posix_file_system_test, a_signal_after_the_output_is_in_place_waits_for_the_exit)
{
    write_file("save.bin", {'o', 'l', 'd'});
    int status = wait_status_of_child(signal_after_the_commit, nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("save.bin"), (bytes{'n', 'e', 'w'}));
}

// Only a bus error at a page of a mapped input is a lost page; one sent
// with kill() ends the process as it would.
namespace {
// With SIGBUS ignored, as a launcher may leave it, maps big.bin, cuts it
// short and reads it through; exits 0 when the lost pages read as zeros
// and the reader says it is no longer intact.
int read_a_cut_input_with_bus_errors_ignored(void*)
{
    signal(SIGBUS, SIG_IGN);
    ts_file_system& fs = ts_file_system::get();
    std::unique_ptr<ts_reader> reader = fs.open_reader("big.bin");
    if (!reader || dynamic_cast<ts_temp_reader*>(reader.get()))
        return 4;
    if (truncate("big.bin", off_t(fs.mapping_granularity())) != 0)
        return 5;
    bytes seen(reader->data, reader->end);
    if (std::count(seen.begin() + long(fs.mapping_granularity()), seen.end(), 0) !=
        std::ptrdiff_t(seen.size() - fs.mapping_granularity()))
        return 6;
    return reader->intact() ? 7 : 0;
}
} // namespace

// A lost page of a mapped input is a bus error that the kernel delivers
// even when SIGBUS is ignored, and would end the process: the layer takes
// SIGBUS all the same while an input is mapped.
TEST_F(posix_file_system_test, a_mapped_input_cut_short_is_read_through_with_bus_errors_ignored)
{
    if (!why_lost_pages_cannot_be_handled().empty())
        GTEST_SKIP() << why_lost_pages_cannot_be_handled();
    write_file("big.bin", random_bytes(fs.mapping_granularity() * 4, 6));
    int status = wait_status_of_child(read_a_cut_input_with_bus_errors_ignored, nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(posix_file_system_test, a_bus_error_sent_while_an_input_is_mapped_ends_the_process)
{
    write_file("big.bin", random_bytes(fs.mapping_granularity() * 4, 6));
    int status = wait_status_of_child(send_a_bus_error_while_mapped, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

// --- outputs made in their own pages ---------------------------------------

namespace {

// The descriptor of the one regular file of `size` bytes this process has
// open for writing (a writer's new file), or -1.
int descriptor_of_new_file(std::size_t size)
{
    int found = -1;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat file;
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &file) == 0 &&
            S_ISREG(file.st_mode) && std::size_t(file.st_size) == size)
            found = found < 0 ? fd : -2;
    }
    return found < 0 ? -1 : found;
}

// Maps a new save.bin of 1 MiB, then cuts the new file to nothing behind the
// writer's back, as a file system that runs out of room after all would
// lose its pages: writing the memory raises SIGBUS on every page. Exits 0
// when the run went on to its end and the writer refused the output.
int write_into_pages_that_are_lost(void*)
{
    const std::size_t size = std::size_t(1) << 20;
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    unsigned char* data = nullptr;
    if (!writer || writer->map_output(size, data) != ts_writer::map_result::mapped)
        return 3;
    int fd = descriptor_of_new_file(size);
    if (fd < 0 || ftruncate(fd, 0) != 0)
        return 4;
    bytes content = random_bytes(size, 12);
    std::memcpy(data, content.data(), size);
    if (data[size - 1] != content[size - 1])
        return 5;
    if (writer->unmap_output(size))
        return 6;
    return writer->finish() ? 7 : 0;
}

// Maps 1 MiB for save.bin under a 64 KiB file-size limit, SIGXFSZ at its
// default action; exits 0 when the mapping failed at once and the writer
// then refused the output.
int map_past_a_size_limit(void*)
{
    if (!limit_file_size_to_64_kib())
        return 3;
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    unsigned char* data = nullptr;
    if (!writer ||
        writer->map_output(std::size_t(1) << 20, data) != ts_writer::map_result::failed || data)
        return 4;
    return writer->finish() ? 5 : 0;
}

} // namespace

// The data made in the file's pages is the output, cut to the length it
// came to, and appears only when the writer finishes, as written bytes do.
TEST_F(posix_file_system_test, a_mapped_output_is_what_was_made_in_it_up_to_its_length)
{
    const std::size_t small = (std::size_t(1) << 20) + 4321, large = (std::size_t(9) << 20) + 4321;
    const bytes content = random_bytes(large, 8);
    struct {
        const char* name;
        bool existing;
        std::size_t mapped, kept;
        bool fault_ahead; // helpers fault the pages in while they are written
    } cases[] = {{"new, whole", false, small, small, false},
                 {"new, cut", false, small, 70000, false},
                 {"replacing, whole", true, small, small, false},
                 {"replacing, cut to nothing", true, small, 0, false},
                 {"new, faulted in ahead", false, large, large - 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(path("out.bin"));
        if (c.existing)
            write_file("out.bin", {'o', 'l', 'd'});
        std::unique_ptr<ts_writer> writer = fs.open_writer("out.bin");
        ASSERT_NE(writer, nullptr);
        unsigned char* data = nullptr;
        ASSERT_EQ(writer->map_output(c.mapped, data, c.fault_ahead), ts_writer::map_result::mapped);
        ASSERT_NE(data, nullptr);
        for (std::size_t at = 0; at < c.mapped; at += 4096) // a page at a time, as a decoder
            std::memcpy(data + at, content.data() + at, std::min<std::size_t>(4096, c.mapped - at));
        ASSERT_TRUE(writer->unmap_output(c.kept));
        EXPECT_EQ(file_exists("out.bin") ? read_file("out.bin") : bytes(),
                  c.existing ? (bytes{'o', 'l', 'd'}) : bytes());
        ASSERT_TRUE(writer->finish());
        EXPECT_EQ(read_file("out.bin"), bytes(content.begin(), content.begin() + c.kept));
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"out.bin"});
    }
}

// Where the output cannot be mapped, nothing of it changes: its bytes are
// written as ever.
TEST_F(posix_file_system_test, an_output_written_in_place_or_begun_is_not_mapped)
{
    unsigned char* data = nullptr;
    std::unique_ptr<ts_writer> device = fs.open_writer("/dev/null");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->map_output(1 << 20, data), ts_writer::map_result::refused);
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(write_all(*device, {1, 2, 3}));
    EXPECT_TRUE(device->finish());

    std::unique_ptr<ts_writer> begun = fs.open_writer("out.bin");
    ASSERT_NE(begun, nullptr);
    ASSERT_TRUE(write_all(*begun, {1, 2, 3}));
    EXPECT_EQ(begun->map_output(1 << 20, data), ts_writer::map_result::refused);
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(begun->unmap_output(3));
    ASSERT_TRUE(write_all(*begun, {4}));
    ASSERT_TRUE(begun->finish());
    EXPECT_EQ(read_file("out.bin"), (bytes{1, 2, 3, 4}));
}

// A mapped output that cannot be made leaves the old file: a size limit
// fails the mapping itself, as the room is taken before anything is made;
// a page that the file system loses raises SIGBUS, which would end the
// run with the output half made: the run goes on, and the output is
// refused as on a full disk.
TEST_F(posix_file_system_test, a_mapped_output_that_cannot_be_made_leaves_the_old_file)
{
    const struct {
        const char* name;
        int (*child)(void*);
        bool needs_lost_pages_handled;
    } cases[] = {{"size limit", map_past_a_size_limit, false},
                 {"lost pages", write_into_pages_that_are_lost, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_lost_pages_handled && !why_lost_pages_cannot_be_handled().empty()) {
            std::printf("%s: skipped, %s\n", c.name, why_lost_pages_cannot_be_handled().c_str());
            continue;
        }
        write_file("save.bin", {'o', 'l', 'd'});
        int status = wait_status_of_child(c.child, nullptr);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
    }
}

// A descriptor of the process, named as /dev/fd/N and the like, is written
// at its own position and stays open: nothing is opened anew or renamed.
TEST_F(posix_file_system_test, an_open_descriptor_named_as_the_output_is_written_through)
{
    int fd = open("log", O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "head ", 5), 5);
    for (std::string name : {"/dev/fd/", "/proc/self/fd/"}) {
        name += std::to_string(fd);
        std::unique_ptr<ts_writer> writer = fs.open_writer(name.c_str());
        ASSERT_NE(writer, nullptr) << name;
        ASSERT_TRUE(write_all(*writer, {'s', 'a', 'v', 'e', ' '}));
        ASSERT_TRUE(writer->finish());
    }
    ASSERT_EQ(write(fd, "tail", 4), 4);
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(text_of_file("log"), "head save save tail");
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"log"});

    // Closed, or open for reading only: nothing to write through.
    int reading = open("log", O_RDONLY);
    ASSERT_GE(reading, 0);
    for (std::string name : {"/dev/fd/" + std::to_string(reading), std::string("/dev/fd/999")})
        EXPECT_EQ(fs.open_writer(name.c_str()), nullptr) << name;
    ASSERT_EQ(close(reading), 0);
}

// --- processors ------------------------------------------------------------

namespace {
// Pins the process to the first `*context` processors it may use, as
// taskset does, and exits with the count the layer reads (99 when the
// pinning failed).
int count_when_pinned(void* context)
{
    int wanted = *static_cast<int*>(context);
    cpu_set_t allowed, pinned;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 99;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    if (sched_setaffinity(0, sizeof pinned, &pinned) != 0)
        return 99;
    return static_cast<int>(processor_count());
}
} // namespace

// Packing uses as many threads as the layer counts processors, so a run
// pinned to some cores counts exactly those.
TEST_F(posix_file_system_test, processor_count_is_the_number_of_cores_the_process_may_use)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int available = CPU_COUNT(&allowed);
    EXPECT_EQ(processor_count(), unsigned(available));
    for (int cores : {1, 2, 3}) {
        if (cores > available)
            continue; // this machine lets the tests use fewer
        SCOPED_TRACE(cores);
        int status = wait_status_of_child(count_when_pinned, &cores);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), cores);
    }
}

// A packing thread leaves its starter's processor this way: it must be
// somewhere else afterwards, and free to run wherever it could before.
TEST_F(posix_file_system_test, leave_processor_moves_the_thread_off_it_and_keeps_its_processors)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int here = leave_processor(-1);
    ASSERT_GE(here, 0);
    ASSERT_TRUE(CPU_ISSET(here, &before));
    const int moved = leave_processor(here);
    if (CPU_COUNT(&before) >= 2)
        EXPECT_NE(moved, here);
    else
        EXPECT_EQ(moved, here);
    EXPECT_TRUE(CPU_ISSET(moved, &before));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before));

    // The lowest processor, 0 where the process may run there, is left
    // like any other: the thread is put there, then given a second one.
    if (CPU_COUNT(&before) < 2)
        return;
    cpu_set_t lowest_two;
    CPU_ZERO(&lowest_two);
    int lowest = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&lowest_two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            lowest = lowest < 0 ? cpu : lowest;
            CPU_SET(cpu, &lowest_two);
        }
    cpu_set_t only_lowest;
    CPU_ZERO(&only_lowest);
    CPU_SET(lowest, &only_lowest);
    ASSERT_EQ(sched_setaffinity(0, sizeof only_lowest, &only_lowest), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof lowest_two, &lowest_two), 0);
    EXPECT_NE(leave_processor(lowest), lowest);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

// --- messages --------------------------------------------------------------

TEST(report, prints_one_line_on_the_error_stream_only)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report("can't write %s", "x/y.sav");
    report("%s", std::string(1022, 'a').c_str());
    report("%s", std::string(1023, 'b').c_str()); // too long: dropped
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "can't write x/y.sav\n" + std::string(1022, 'a') + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(check_failed, prints_its_line_and_aborts)
{
    // Under qemu-user the emulator adds a line of its own for the signal.
    const std::string emulator_line =
        under_qemu() ? "qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n" : "";
    EXPECT_EXIT(check_failed("some_file.cpp", 42), testing::KilledBySignal(SIGABRT),
                "^\\[bug\\] assertion failed at some_file.cpp:42\n" + emulator_line + "$");
}

// Helpers fault the pages of a result buffer in while it is written: what
// the writer put there must stay, whether it was there first or they were,
// and a buffer released while they run must release cleanly.
TEST_F(posix_file_system_test, a_buffer_faulted_in_ahead_keeps_every_byte_written_into_it)
{
    for (std::size_t size : {std::size_t(5) << 20, (std::size_t(64) << 20) + 4095}) {
        ts_buffer buffer = allocate_result(size, true);
        ASSERT_TRUE(buffer);
        // From the start, as a decoder writes, and from the end, ahead of them.
        for (std::size_t at = size; at-- > size - (std::size_t(1) << 20);)
            buffer[at] = static_cast<unsigned char>(at * 7);
        for (std::size_t at = 0; at < size - (std::size_t(1) << 20); ++at)
            buffer[at] = static_cast<unsigned char>(at * 7);
        std::size_t wrong = 0;
        for (std::size_t at = 0; at < size; ++at)
            wrong += buffer[at] != static_cast<unsigned char>(at * 7);
        EXPECT_EQ(wrong, 0u) << size << " bytes";
    }
    ts_buffer released_early = allocate_result(std::size_t(256) << 20, true);
    ASSERT_TRUE(released_early);
    released_early[0] = 1;
}
