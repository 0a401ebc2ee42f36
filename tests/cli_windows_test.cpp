// End-to-end cases of the Windows build under wine: a run ended by Ctrl-C
// (SIGINT, which wine turns into a console event) around the moment the new
// file is put in place, a run killed outright, and folders as they were
// created.
#include "cli_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

#define SKIP_UNLESS_WINDOWS()                                                                      \
    do {                                                                                           \
        if (!windows_target())                                                                     \
            GTEST_SKIP() << "the Windows build";                                                   \
    } while (0)

// STATUS_CONTROL_C_EXIT (0xC000013A), which wine passes on as its low byte.
constexpr int ctrl_c_status = 0x3A;

// The files under `root` once they are `expected`, or after ten seconds
// whatever they are then. A temporary file marked for deletion goes when
// wineserver closes the ended process's handles, which may come just after
// the process is seen to end.
std::vector<std::string> settled_tree(const std::string& root,
                                      const std::vector<std::string>& expected)
{
    std::vector<std::string> now = tree(root);
    for (int waited = 0; now != expected && waited < 10000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = tree(root);
    }
    return now;
}

const char* which(const bytes& now, const bytes& old_content, const bytes& new_content)
{
    return now == old_content ? "old" : now == new_content ? "new" : "damaged";
}

} // namespace

class windows_cli_test : public cli_test {
protected:
    // How long a run goes on after its temporary file appears, unsignalled:
    // the shorter of two runs that replace `old_content` at `target` with
    // `result`, in microseconds.
    long writing_time(const std::vector<std::string>& arguments, const std::string& target,
                      const bytes& old_content, const bytes& result)
    {
        long writing = 0;
        for (int timing = 0; timing < 2; ++timing) {
            write_file(target, old_content);
            auto created = std::chrono::steady_clock::now();
            pid_t timed = start_and_when_writing(
                arguments, [&](pid_t) { created = std::chrono::steady_clock::now(); });
            EXPECT_EQ(finish(timed).status, 0);
            long took = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - created)
                                              .count());
            writing = timing == 0 || took < writing ? took : writing;
            EXPECT_EQ(read_file(target), result);
        }
        return writing;
    }
};

// Ctrl-C at random moments from the temporary file's creation to a while
// after the run: it ends either by the event, with the old save kept, or
// with status 0 and the new save in place; never by the event once the
// new save is there. Half the events go out early in the writing, the
// other half around its end, the commit and after.
TEST_F(windows_cli_test, ctrl_c_around_the_commit_keeps_the_old_save_or_ends_with_status_0)
{
    SKIP_UNLESS_WINDOWS();
    const bytes plain = save_like_bytes(std::size_t(64) << 20, 7);
    const bytes packed = packed_save_of(plain);
    const bytes old_content = random_bytes(std::size_t(1) << 20, 8);
    write_file(work + "/plain.bin", plain);
    const std::vector<std::string> arguments = {"-compile", "plain.bin", "-out", "slot.sav"};

    const long writing = writing_time(arguments, work + "/slot.sav", old_content, packed);
    ASSERT_FALSE(HasFailure());

    std::mt19937 random(20261222);
    std::uniform_int_distribution<long> early_us(0, writing / 4);
    std::uniform_int_distribution<long> late_us(writing * 3 / 4, writing * 3);
    int kept_old = 0, put_new = 0, runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (; runs < 40 && std::chrono::steady_clock::now() < deadline && !HasFailure(); ++runs) {
        write_file(work + "/slot.sav", old_content);
        long delay = runs % 2 == 0 ? early_us(random) : late_us(random);
        pid_t child = start_and_when_writing(arguments, [&](pid_t started) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            kill(started, SIGINT);
        });
        run_result result = finish(child);
        bytes now = read_file(work + "/slot.sav");
        bool old_kept = result.status == ctrl_c_status && now == old_content;
        bool new_in_place = result.status == 0 && now == packed;
        EXPECT_TRUE(old_kept || new_in_place)
            << "Ctrl-C " << delay << " us into run " << runs << ": status " << result.status
            << " with the " << which(now, old_content, packed) << " save";
        EXPECT_EQ(settled_tree(work, {"plain.bin", "slot.sav"}),
                  (std::vector<std::string>{"plain.bin", "slot.sav"}));
        kept_old += old_kept;
        put_new += new_in_place;
    }
    std::printf("%d runs (a run writes for %ld us): %d ended by Ctrl-C with the old save, %d "
                "ended with status 0 and the new save\n",
                runs, writing, kept_old, put_new);
    EXPECT_GT(kept_old, 0);
    EXPECT_GT(put_new, 0);
}

// A run killed outright (SIGKILL here; TerminateProcess or End Task on
// Windows) at several moments of packing and of unpacking a large save
// leaves the old save and no other file: the temporary file is marked for
// deletion while it is written, and goes with the process's handles.
TEST_F(windows_cli_test, a_killed_run_leaves_the_old_save_and_nothing_else)
{
    SKIP_UNLESS_WINDOWS();
    const bytes plain = save_like_bytes(std::size_t(192) << 20, 9);
    const bytes packed = packed_save_of(plain);
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/plain.bin", plain);
    write_file(work + "/packed.sav", packed);
    struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* target;
        const bytes& result;
    } cases[] = {
        {"packing", {"-compile", "plain.bin", "-out", "slot.sav"}, "slot.sav", packed},
        {"unpacking", {"-decompile", "packed.sav"}, "output.bin", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = work + "/" + c.target;
        std::vector<std::string> expected = {"packed.sav", "plain.bin", c.target};
        std::sort(expected.begin(), expected.end());
        const long writing = writing_time(c.arguments, target, old_content, c.result);
        ASSERT_FALSE(HasFailure());
        // Moments spread over the first third of the writing, well after
        // the one call between the file's creation and its marking, and
        // well before the short step that puts it in place: there a kill
        // can leave it.
        int killed = 0;
        for (int moment = 0; moment < 6 && !HasFailure(); ++moment) {
            write_file(target, old_content);
            long delay = writing * (2 * moment + 1) / 32;
            pid_t child = start_and_when_writing(c.arguments, [&](pid_t started) {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                kill(started, SIGKILL);
            });
            run_result result = finish(child);
            killed += result.status == -SIGKILL;
            bytes now = read_file(target);
            // A run that was quicker than the timed ones may be killed
            // with its output in place: then the new file is complete.
            EXPECT_TRUE(now == old_content || now == c.result)
                << "killed " << delay << " us in: status " << result.status << " with the "
                << which(now, old_content, c.result) << " file";
            EXPECT_EQ(settled_tree(work, expected), expected) << "killed " << delay << " us in";
        }
        std::printf("%s (writes for %ld us): %d of 6 runs killed before their end, nothing left\n",
                    c.name, writing, killed);
        EXPECT_GT(killed, 0);
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
}

// In a case-sensitive folder (a per-folder setting of NTFS, which WSL sets)
// "Saves" and "saves" are two names, and the output must be opened in the
// folders as they were made, in lower case. wine looks a name up without
// regard to case only when its exact spelling is missing, so a file named
// "Saves" beside a folder "saves" shows the same: only "saves\X.sav" is a
// path to a file there.
TEST_F(windows_cli_test, an_output_is_opened_in_its_folders_as_they_were_made)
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
