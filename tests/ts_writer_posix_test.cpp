// The POSIX writer's commit: what changes at the output's path while it is
// written, and outputs made in their own pages.
#include "ts_file_system.h"
#include "ts_writer_posix.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_threads.h"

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
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessra;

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
// default action; exits 0 when the mapping was refused (the length cannot
// be had, so the data is to be written as it comes, from an empty file)
// and the write past the limit then failed the output.
int map_past_a_size_limit(void*)
{
    if (!limit_file_size_to_64_kib())
        return 3;
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    unsigned char* data = nullptr;
    if (!writer ||
        writer->map_output(std::size_t(1) << 20, data) != ts_writer::map_result::refused || data)
        return 4;
    const bytes content = random_bytes(std::size_t(1) << 20, 3);
    if (writer->tell() != 0 || writer->write_bytes(content.data(), content.size()))
        return 6;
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

namespace {
// What another program does to the new file between its sync and its
// commit, in the pause the writer gives the tests.
void cut_short(int fd)
{
    EXPECT_EQ(ftruncate(fd, 5000), 0);
}
void add_to(int fd)
{
    EXPECT_EQ(pwrite(fd, "x", 1, 200000), 1);
}
} // namespace

// A file changed after its data was written (cut short or grown by another
// program, a file system that lost its tail) is not put in place: the
// commit checks that it holds exactly what was written.
TEST_F(posix_file_system_test, a_file_changed_before_its_commit_is_not_put_in_place)
{
    const bytes content = random_bytes(100000, 12);
    struct {
        const char* name;
        void (*change)(int fd);
        bool existing, mapped;
    } cases[] = {{"new, written, cut short", cut_short, false, false},
                 {"replacing, written, cut short", cut_short, true, false},
                 {"replacing, mapped, cut short", cut_short, true, true},
                 {"new, mapped, grown", add_to, false, true},
                 {"replacing, written, grown", add_to, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(path("out.bin"));
        if (c.existing)
            write_file("out.bin", {'o', 'l', 'd'});
        std::unique_ptr<ts_writer> writer = fs.open_writer("out.bin");
        ASSERT_NE(writer, nullptr);
        unsigned char* data = nullptr;
        if (c.mapped) {
            ASSERT_EQ(writer->map_output(content.size(), data, false),
                      ts_writer::map_result::mapped);
            std::memcpy(data, content.data(), content.size());
            ASSERT_TRUE(writer->unmap_output(content.size()));
        } else {
            ASSERT_TRUE(write_all(*writer, content));
        }
        set_commit_pause(c.change);
        bool finished = writer->finish();
        set_commit_pause(nullptr);
        EXPECT_FALSE(finished);
        EXPECT_EQ(writer->failure(), ts_failure::output_changed);
        if (c.existing) {
            EXPECT_EQ(read_file("out.bin"), (bytes{'o', 'l', 'd'}));
        }
        EXPECT_EQ(folder_entries(folder),
                  c.existing ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
    }
    // Left alone, the same file is put in place.
    remove_tree(path("out.bin"));
    std::unique_ptr<ts_writer> writer = fs.open_writer("out.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, content));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(read_file("out.bin"), content);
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
