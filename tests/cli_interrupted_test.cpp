// End-to-end cases of runs ended from outside, on whichever program the
// suite is given: killed outright while they pack or unpack a large save,
// or signalled around the moment the new file is put in place.
// Each table holds the cases of both platforms, the Linux program's and
// the Windows program's (under wine) expected outcomes as its columns.
#include "cli_support.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

const char* which(const bytes& now, const bytes& old_content, const bytes& new_content)
{
    return now == old_content ? "old" : now == new_content ? "new" : "damaged";
}

} // namespace

class cli_interrupted_test : public cli_fixture {
protected:
    // How long a run goes on after its temporary file appears, unsignalled:
    // the shortest of `timings` runs that replace `old_content` at `target`
    // with `result`, in microseconds.
    long writing_time(
        int timings, const std::vector<std::string>& arguments, const std::string& target,
        const bytes& old_content, const bytes& result,
        const std::function<void()>& in_child = [] {})
    {
        long writing = 0;
        for (int timing = 0; timing < timings; ++timing) {
            write_file(target, old_content);
            auto created = std::chrono::steady_clock::now();
            pid_t timed = start_with_and_when_writing(
                arguments, in_child, [&](pid_t) { created = std::chrono::steady_clock::now(); });
            EXPECT_EQ(finish(timed).status, 0);
            long took = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - created)
                                              .count());
            writing = timing == 0 || took < writing ? took : writing;
            EXPECT_EQ(read_file(target), result);
        }
        return writing;
    }

    // The files left in `work` once the run has ended: under wine only once
    // wineserver has closed the ended process's handles.
    std::vector<std::string> files_left(const std::vector<std::string>& expected)
    {
        return windows_target() ? settled_tree(work, expected) : tree(work);
    }
};

// --- a run killed outright ------------------------------------------------------
//
// SIGKILL, the out-of-memory killer, TerminateProcess or End Task end a run
// without any handler: packing or unpacking a large save, the old file is
// there or the complete new one, and nothing else is left in the folder.

namespace {

// When the kills of a case come, from the moment the temporary output
// appears.
enum class kill_moments {
    // The first at once, the others at random over the whole run, the
    // commit included: on POSIX the new file has no name until it is
    // renamed into place, and a kill there leaves nothing.
    anywhere_in_the_run,
    // Spread over the first third of the writing, well after the one call
    // between the file's creation and its marking for deletion, and well
    // before the short step that puts it in place: on Windows a kill there
    // can leave it.
    early_in_the_writing,
};

struct killed_run_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* target;
    bool packs; // the target gets the packed save, else the plain one
    kill_moments on_posix, on_windows;
};

void PrintTo(const killed_run_case& c, std::ostream* out)
{
    *out << c.name;
}

// The large save each platform's cases pack and unpack: sized so that a
// run writes long enough to be killed at each moment.
struct killed_run_save {
    std::size_t size;
    std::uint32_t seed;
    int timings; // runs timed for the moments, the shortest counting
};
const killed_run_save posix_killed_save = {std::size_t(160) << 20, 11, 1};
const killed_run_save windows_killed_save = {std::size_t(192) << 20, 9, 2};

class killed_run : public cli_interrupted_test,
                   public ::testing::WithParamInterface<killed_run_case> {};

} // namespace

TEST_P(killed_run, leaves_the_old_or_the_new_file_and_nothing_else)
{
    const killed_run_case& c = GetParam();
    const killed_run_save& save = windows_target() ? windows_killed_save : posix_killed_save;
    const kill_moments moments = windows_target() ? c.on_windows : c.on_posix;
    const bytes plain = save_like_bytes(save.size, save.seed);
    const bytes packed = packed_save_of(plain);
    const bytes& result = c.packs ? packed : plain;
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/plain.bin", plain);
    write_file(work + "/packed.sav", packed);
    const std::string target = work + "/" + c.target;
    std::vector<std::string> expected = {"packed.sav", "plain.bin", c.target};
    std::sort(expected.begin(), expected.end());

    const long writing = writing_time(save.timings, c.arguments, target, old_content, result);
    ASSERT_FALSE(HasFailure());
    std::mt19937 random(20261223);
    std::uniform_int_distribution<long> anywhere_us(0, writing);
    int killed = 0, finished = 0;
    for (int moment = 0; moment < 6 && !HasFailure(); ++moment) {
        write_file(target, old_content);
        long delay = moments == kill_moments::early_in_the_writing ? writing * (2 * moment + 1) / 32
                     : moment == 0                                 ? 0
                                                                   : anywhere_us(random);
        pid_t child = start_and_when_writing(c.arguments, [&](pid_t running) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            EXPECT_EQ(kill(running, SIGKILL), 0);
        });
        run_result run = finish(child);
        killed += run.status == -SIGKILL;
        finished += run.status == 0;
        bytes now = read_file(target);
        // A run that was quicker than the timed ones may be killed with its
        // output in place: then the new file is complete.
        EXPECT_TRUE(now == old_content || now == result)
            << "killed " << delay << " us in: status " << run.status << " with the "
            << which(now, old_content, result) << " file of " << now.size() << " bytes";
        EXPECT_EQ(files_left(expected), expected) << "killed " << delay << " us in";
    }
    std::printf("%s (writes for %ld us): %d of 6 runs killed before their end, %d finished "
                "first\n",
                c.name, writing, killed, finished);
    EXPECT_GT(killed, 0);
}

namespace {
// Each case: its arguments, the file it replaces, whether that gets the
// packed save, and when the kills come on POSIX and on Windows.
const killed_run_case killed_run_cases[] = {
    {"packing",
     {"-compile", "plain.bin", "-out", "slot.sav"},
     "slot.sav",
     true,
     kill_moments::anywhere_in_the_run,
     kill_moments::early_in_the_writing},
    {"unpacking",
     {"-decompile", "packed.sav"},
     "output.bin",
     false,
     kill_moments::anywhere_in_the_run,
     kill_moments::early_in_the_writing},
};
} // namespace

INSTANTIATE_TEST_SUITE_P(large_saves, killed_run, ::testing::ValuesIn(killed_run_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a signal around the commit -------------------------------------------------
//
// A run that replaces a save and gets a signal (on Windows, Ctrl-C, which
// wine turns into a console event) ends in one of two ways: by the signal,
// with the old save kept, or with status 0 and the new save in place; never
// by the signal with the new save already there.

namespace {

// No status: the Windows program gets no such signal, a console program
// only Ctrl-C.
constexpr int not_sent = INT_MIN;
// STATUS_CONTROL_C_EXIT (0xC000013A), which wine passes on as its low byte.
constexpr int ctrl_c_status = 0x3A;

struct commit_signal_case {
    const char* name;
    int signal_number;
    // The status of a run the signal ended, on POSIX and on Windows.
    int posix_status, windows_status;
};

void PrintTo(const commit_signal_case& c, std::ostream* out)
{
    *out << c.name;
}

// When the signals of a case go out.
enum class signal_moments {
    // Half of them just as the new file is renamed into place; of the
    // others, every other one as the new file appears and the rest at
    // random over the write and the sync.
    around_the_rename,
    // Half early in the writing, the other half around its end, the commit
    // and after.
    early_and_late,
};

// Each platform's runs: a save that takes a while to write, and enough
// runs, at random moments, that both sides of the commit are reached.
struct commit_window_plan {
    std::size_t size;
    int timings; // runs timed for the moments, the shortest counting
    int runs;
    int seconds; // the runs stop after this long, however many were made
    signal_moments moments;
};
const commit_window_plan posix_commit_plan = {std::size_t(4) << 20, 1, 20, 12,
                                              signal_moments::around_the_rename};
const commit_window_plan windows_commit_plan = {std::size_t(64) << 20, 2, 40, 90,
                                                signal_moments::early_and_late};

// Waits until an event of `mask` comes from `watch`; false after a minute.
bool wait_for_event(int watch, std::uint32_t mask)
{
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        ssize_t got = poll(&ready, 1, 60000) == 1 ? read(watch, events, sizeof events) : -1;
        if (got <= 0)
            return false;
        for (char* at = events; at < events + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->mask & mask)
                return true;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

class commit_window : public cli_interrupted_test,
                      public ::testing::WithParamInterface<commit_signal_case> {};

} // namespace

TEST_P(commit_window, a_signal_keeps_the_old_save_or_the_run_ends_with_status_0)
{
    const commit_signal_case& c = GetParam();
    const int ended_status = windows_target() ? c.windows_status : c.posix_status;
    if (ended_status == not_sent)
        GTEST_SKIP() << "a Windows console program gets Ctrl-C alone";
    const commit_window_plan& plan = windows_target() ? windows_commit_plan : posix_commit_plan;
    const bytes plain = save_like_bytes(plan.size, 7);
    const bytes packed = packed_save_of(plain);
    const bytes old_content = random_bytes(std::size_t(1) << 20, 8);
    write_file(work + "/plain.bin", plain);
    const std::vector<std::string> arguments = {"-compile", "plain.bin", "-out", "slot.sav"};
    const int signal_number = c.signal_number;
    const auto at_default = [signal_number] {
        without_core_files();
        signal(signal_number, SIG_DFL);
    };

    const long writing =
        writing_time(plan.timings, arguments, work + "/slot.sav", old_content, packed, at_default);
    ASSERT_FALSE(HasFailure());

    std::mt19937 random(20261222);
    const auto within_us = [&random](long least, long most) {
        return std::uniform_int_distribution<long>(least, most)(random);
    };
    int kept_old = 0, put_new = 0, runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(plan.seconds);
    for (; runs < plan.runs && std::chrono::steady_clock::now() < deadline && !HasFailure();
         ++runs) {
        write_file(work + "/slot.sav", old_content);
        const bool around_the_rename = plan.moments == signal_moments::around_the_rename;
        pid_t child;
        long delay;
        if (around_the_rename && runs % 2 == 0) {
            int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, work.c_str(), IN_MOVED_TO), 0);
            child = start_with(arguments, at_default);
            EXPECT_TRUE(wait_for_event(watch, IN_MOVED_TO));
            close(watch);
            delay = within_us(0, 300);
        } else {
            child = start_with_and_when_writing(arguments, at_default, [](pid_t) {});
            // A signal as the new file appears may miss a later run whose
            // sync is quicker.
            delay = around_the_rename ? (runs % 4 == 1 ? 0 : within_us(0, writing))
                    : runs % 2 == 0   ? within_us(0, writing / 4)
                                      : within_us(writing * 3 / 4, writing * 3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        EXPECT_EQ(kill(child, signal_number), 0);
        run_result result = finish(child);

        bytes now = read_file(work + "/slot.sav");
        bool old_kept = result.status == ended_status && now == old_content;
        bool new_in_place = result.status == 0 && now == packed;
        EXPECT_TRUE(old_kept || new_in_place)
            << "run " << runs << ", signalled " << delay << " us in: status " << result.status
            << " with the " << which(now, old_content, packed) << " save";
        EXPECT_EQ(files_left({"plain.bin", "slot.sav"}),
                  (std::vector<std::string>{"plain.bin", "slot.sav"}));
        kept_old += old_kept;
        put_new += new_in_place;
    }
    std::printf("%d runs (a run writes for %ld us): %d ended by the signal with the old save, %d "
                "ended with status 0 and the new save\n",
                runs, writing, kept_old, put_new);
    // Both sides of the commit were reached.
    EXPECT_GT(kept_old, 0);
    EXPECT_GT(put_new, 0);
}

namespace {
const commit_signal_case commit_signal_cases[] = {
    {"terminate", SIGTERM, -SIGTERM, not_sent}, {"interrupt", SIGINT, -SIGINT, ctrl_c_status},
    {"hang_up", SIGHUP, -SIGHUP, not_sent},     {"quit", SIGQUIT, -SIGQUIT, not_sent},
    {"user_1", SIGUSR1, -SIGUSR1, not_sent},
};
} // namespace

INSTANTIATE_TEST_SUITE_P(signals, commit_window, ::testing::ValuesIn(commit_signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });
