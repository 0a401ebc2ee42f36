// End-to-end cases of runs ended from outside, on whichever program the
// suite is given: killed outright while they pack or unpack a large save.
// Each table holds the cases of both platforms, the Linux program's and
// the Windows program's (under wine) expected outcomes as its columns.
#include "cli_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

const char* which(const bytes& now, const bytes& old_content, const bytes& new_content)
{
    return now == old_content ? "old" : now == new_content ? "new" : "damaged";
}

} // namespace

class cli_interrupted_test : public cli_test {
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
