// End-to-end cases of the Windows build under wine: folders as they were
// created, large saves written while they are unpacked, a folder put at
// the output while it is written, and an input cut short while mapped.
#include "cli_support.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define SKIP_UNLESS_WINDOWS()                                                                      \
    do {                                                                                           \
        if (!windows_target())                                                                     \
            GTEST_SKIP() << "the Windows build";                                                   \
    } while (0)

// Whether a name that begins with "." (a temporary output) was created in
// the folder `watch` watches since it began; closes `watch`.
bool temporary_output_was_created(int watch)
{
    alignas(inotify_event) char events[4096];
    bool created = false;
    pollfd ready{watch, POLLIN, 0};
    for (ssize_t got; poll(&ready, 1, 0) == 1 && (got = read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            created = created || (event->len > 0 && event->name[0] == '.');
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    return created;
}

// For start_with(): the run may use the first two processors only.
void on_two_processors()
{
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    if (sched_setaffinity(0, sizeof two, &two) != 0)
        _exit(125);
}

// For start_with(): the run may use the first `count` processors only;
// 0 leaves it all it may use.
std::function<void()> on_processors(unsigned count)
{
    return [count] {
        if (count == 0)
            return;
        cpu_set_t first;
        CPU_ZERO(&first);
        for (unsigned cpu = 0; cpu < count; ++cpu)
            CPU_SET(cpu, &first);
        if (sched_setaffinity(0, sizeof first, &first) != 0)
            _exit(125);
    };
}

} // namespace

class cli_windows_test : public cli_fixture {};

// In a case-sensitive folder (a per-folder setting of NTFS, which WSL sets)
// "Saves" and "saves" are two names, and the output must be opened in the
// folders as they were made, in lower case. wine looks a name up without
// regard to case only when its exact spelling is missing, so a file named
// "Saves" beside a folder "saves" shows the same: only "saves\X.sav" is a
// path to a file there.
TEST_F(cli_windows_test, an_output_is_opened_in_its_folders_as_they_were_made)
{
    SKIP_UNLESS_WINDOWS();
    const bytes plain = save_like_bytes(1000, 10);
    write_file(work + "/plain.bin", plain);
    write_file(work + "/Saves", {'f'});
    ASSERT_EQ(mkdir((work + "/saves").c_str(), 0777), 0);
    for (const char* out : {"Saves\\X.sav", "Saves\\New\\Y.sav"}) {
        run_result result = run({"-compile", "plain.bin", "-out", out});
        EXPECT_EQ(result.status, 0) << out;
        EXPECT_EQ(result.err, "compiling plain.bin\n");
    }
    EXPECT_EQ(tree(work), (std::vector<std::string>{"Saves", "plain.bin", "saves/", "saves/X.sav",
                                                    "saves/new/", "saves/new/Y.sav"}));
    EXPECT_EQ(read_file(work + "/saves/X.sav"), packed_save_of(plain));
    EXPECT_EQ(read_file(work + "/Saves"), bytes{'f'});
}

// "/" separates folders on Windows as "\" does (the table of cases runs
// with "\"), so a path that ends with it names no file either, and no
// folder on it is made.
TEST_F(cli_windows_test, an_output_ending_with_a_slash_is_refused_and_nothing_is_made)
{
    SKIP_UNLESS_WINDOWS();
    write_file(work + "/plain.bin", save_like_bytes(1000, 10));
    for (const char* out : {"saves/", "Saves\\New/", "Saves/New\\"}) {
        run_result result = run({"-compile", "plain.bin", "-out", out});
        EXPECT_EQ(result.status, 2) << out;
        EXPECT_EQ(result.err, std::string("compiling plain.bin\ncan't write ") + out +
                                  "\nthe output path names no file\n");
    }
    EXPECT_EQ(tree(work), std::vector<std::string>{"plain.bin"});
}

// A large save is written while it is unpacked, by a second thread that
// writes what the decoder has finished, into a new output.bin or over an
// existing one; on two processors helpers also fault the result's pages
// in ahead of the decoder. Sizes off the page and stretch edges.
TEST_F(cli_windows_test, a_large_save_is_unpacked_into_a_new_or_an_existing_output)
{
    SKIP_UNLESS_WINDOWS();
    const bytes old_content = {'o', 'l', 'd'};
    for (std::size_t size : {(std::size_t(5) << 20) + 12345, std::size_t(40) << 20}) {
        const bytes plain = save_like_bytes(size, 12);
        write_file(work + "/large.sav", packed_save_of(plain));
        for (bool two_processors : {false, true}) {
            for (bool existing : {false, true}) {
                SCOPED_TRACE(testing::Message() << size << (two_processors ? ", 2 processors" : "")
                                                << (existing ? ", replacing" : ", new"));
                if (existing)
                    write_file(work + "/output.bin", old_content);
                else
                    unlink((work + "/output.bin").c_str());
                run_result result = two_processors
                                        ? run_with({"-decompile", "large.sav"}, on_two_processors)
                                        : run({"-decompile", "large.sav"});
                EXPECT_EQ(result.status, 0);
                EXPECT_EQ(result.err, "decompiling large.sav\n");
                EXPECT_TRUE(read_file(work + "/output.bin") == plain);
                EXPECT_EQ(settled_tree(work, {"large.sav", "output.bin"}),
                          (std::vector<std::string>{"large.sav", "output.bin"}));
            }
        }
    }
}

// A damaged large save is found damaged only at the end of its stream (a
// byte after the end marker), when most of it has been written behind:
// its temporary file came and went, and output.bin is as it was, or still
// missing.
TEST_F(cli_windows_test, a_damaged_large_save_was_written_behind_and_leaves_the_old_output)
{
    SKIP_UNLESS_WINDOWS();
    bytes packed = packed_save_of(save_like_bytes(std::size_t(24) << 20, 13));
    packed.push_back(0);
    write_file(work + "/large.sav", packed);
    const bytes old_content = {'o', 'l', 'd'};
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing" : "new");
        if (existing)
            write_file(work + "/output.bin", old_content);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, work.c_str(), IN_CREATE), 0);
        run_result result = run({"-decompile", "large.sav"});
        EXPECT_TRUE(temporary_output_was_created(watch)) << "not written while unpacked";
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err,
                  "decompiling large.sav\ncan't unpack large.sav\nextra bytes after the stream\n");
        std::vector<std::string> expected = {"large.sav"};
        if (existing)
            expected.push_back("output.bin");
        EXPECT_EQ(settled_tree(work, expected), expected);
        if (existing) {
            EXPECT_EQ(read_file(work + "/output.bin"), old_content);
        }
    }
}

// A folder put at the output's path while the new save is written (by a
// user, or a program that moved the old save away) is another's: the run
// leaves it where it is, with all it holds, fails with "can't write", and
// leaves nothing of its own behind.
TEST_F(cli_windows_test, a_folder_put_at_the_output_while_it_is_written_stays_where_it_is)
{
    SKIP_UNLESS_WINDOWS();
    write_file(work + "/plain.bin", save_like_bytes(std::size_t(64) << 20, 11));
    const std::string target = work + "/slot.sav";
    for (bool replacing : {true, false}) {
        SCOPED_TRACE(replacing ? "replacing a save" : "a new save");
        if (replacing)
            write_file(target, {'o', 'l', 'd'});
        pid_t child =
            start_and_when_writing({"-compile", "plain.bin", "-out", "slot.sav"}, [&](pid_t) {
                if (replacing) {
                    EXPECT_EQ(rename(target.c_str(), (work + "/moved.sav").c_str()), 0);
                }
                EXPECT_EQ(mkdir(target.c_str(), 0777), 0);
                write_file(target + "/keep.txt", {'k'});
            });
        run_result result = finish(child);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(
            result.err,
            "compiling plain.bin\ncan't write slot.sav\na folder stands at the output path\n");
        std::vector<std::string> expected = {"plain.bin", "slot.sav/", "slot.sav/keep.txt"};
        if (replacing)
            expected.insert(expected.begin(), "moved.sav");
        EXPECT_EQ(settled_tree(work, expected), expected);
        EXPECT_EQ(read_file(target + "/keep.txt"), bytes{'k'});
        for (const std::string& name : folder_entries(work))
            if (name != "plain.bin")
                remove_tree(work + "/" + name);
    }
}

// A Linux program cuts the mapped input short while the run reads it: wine
// then raises an access violation on whichever thread reads a lost page
// (the decoder's or the packer's helpers, the write-behind thread, the
// main thread), as Windows raises an in-page error for a save on a failing
// network share or USB stick. Either way the run ends with "can't read",
// status 2, the old output kept and no temporary file left, on any number
// of processors.
TEST_F(cli_windows_test, an_input_cut_short_while_mapped_fails_with_cant_read)
{
    SKIP_UNLESS_WINDOWS();
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 4)
        GTEST_SKIP() << "runs on 1, 2, 4 and all processors: " << CPU_COUNT(&allowed) << " here";
    const std::size_t stored_size = std::size_t(256) << 20;
    bytes stored(12 + stored_size, 's');
    store_le32(stored, 8, std::uint32_t(stored_size));
    const bytes plain = save_like_bytes(std::size_t(160) << 20, 14);
    const bytes packed = packed_save_of(plain);
    const bytes old_content = {'o', 'l', 'd'};
    struct {
        const char* name;
        const bytes& input;
        std::vector<std::string> arguments;
        const char* output;
        const char* first_line;
    } runs[] = {{"stored, written out from the mapping", stored, {"-decompile", "cut.sav"},
                 "output.bin", "decompiling cut.sav\n"},
                {"packed, decoded on the threads", packed, {"-decompile", "cut.sav"},
                 "output.bin", "decompiling cut.sav\n"},
                {"plain, packed on the threads", plain, {"-compile", "cut.sav", "-out", "slot.sav"},
                 "slot.sav", "compiling cut.sav\n"}};
    for (const auto& r : runs) {
        for (unsigned processors : {1u, 2u, 4u, 0u}) {
            SCOPED_TRACE(testing::Message() << r.name << " on "
                                            << (processors ? processors : CPU_COUNT(&allowed))
                                            << " processors");
            write_file(work + "/cut.sav", r.input);
            write_file(work + "/" + r.output, old_content);
            const std::string cut = work + "/cut.sav";
            pid_t child = start_with_and_when_writing(
                r.arguments, on_processors(processors),
                [&](pid_t) { EXPECT_EQ(truncate(cut.c_str(), 65536), 0); });
            run_result result = finish(child);
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err, std::string(r.first_line) + "can't read cut.sav\ncut short while read\n");
            EXPECT_EQ(settled_tree(work, {"cut.sav", r.output}),
                      (std::vector<std::string>{"cut.sav", r.output}));
            EXPECT_EQ(read_file(work + "/" + r.output), old_content);
            unlink((work + "/" + r.output).c_str());
        }
    }
}
