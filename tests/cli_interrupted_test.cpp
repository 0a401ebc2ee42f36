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

#include <cstddef>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

    // A run killed outright leaves its commit, should it be under way, to a
    // child process of its own, which then comes to this process: the run
    // has ended once that has too.
    void SetUp() override
    {
        cli_fixture::SetUp();
        if (!windows_target()) {
            ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        }
    }
    void TearDown() override
    {
        if (!windows_target())
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        cli_fixture::TearDown();
    }
    run_result finish_with_helpers(pid_t child)
    {
        run_result result = finish(child);
        if (!windows_target())
            while (waitpid(-1, nullptr, 0) > 0) {
            }
        return result;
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
    // commit included: on POSIX the new file has no name until the commit,
    // whose link and rename a kill leaves to finish.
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
        run_result run = finish_with_helpers(child);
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
// by the signal with the new save already there. On Linux the test holds
// the program at the moment it asks for: at the new file's sync, just
// before the commit; at the rename that puts it in place; just after the
// rename. Each moment has one outcome, which is checked.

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

#if defined(__x86_64__)
// A pause point in the program that the test controls: the program,
// started with install() in its child, stops at its first call of one of
// the system calls given, until the test lets it go on. A seccomp filter
// hands each such call to the test, on this machine's own (x86-64) calls,
// so also those qemu-user makes for its program.
class system_call_pause {
public:
    explicit system_call_pause(std::vector<int> numbers)
    {
        ok_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) == 0;
        // The filter: the calls `numbers` go to the test, the others on.
        filter_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        filter_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
        filter_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (std::size_t i = 0; i < numbers.size(); ++i)
            filter_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(numbers[i]),
                                       std::uint8_t(numbers.size() - i), 0));
        filter_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter_.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    system_call_pause(const system_call_pause&) = delete;
    system_call_pause& operator=(const system_call_pause&) = delete;
    ~system_call_pause()
    {
        if (answering_.joinable())
            answering_.join();
        for (int fd : {sockets_[0], sockets_[1], listener_})
            if (fd >= 0)
                close(fd);
    }

    // In the child, after fork(): the filter, and its listener sent to the
    // test. Only calls that are safe there.
    void install() const
    {
        sock_fprog program{static_cast<unsigned short>(filter_.size()),
                           const_cast<sock_filter*>(filter_.data())};
        int listener = -1;
        if (!ok_ || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            (listener = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                 SECCOMP_FILTER_FLAG_NEW_LISTENER, &program))) < 0)
            _exit(124);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        char one = 1;
        iovec part{&one, 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
        if (sendmsg(sockets_[1], &message, 0) != 1)
            _exit(124);
        close(listener);
    }

    // Waits until the program is stopped at one of the calls; false, with
    // a test failure, when it never gets there.
    bool wait_until_stopped()
    {
        close(sockets_[1]);
        sockets_[1] = -1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        char one = 0;
        iovec part{&one, 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(sockets_[0], &message, 0) != 1 || !CMSG_FIRSTHDR(&message)) {
            ADD_FAILURE() << "the program's filter was not set";
            return false;
        }
        std::memcpy(&listener_, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
        if (!next_call(60000, stopped_)) {
            ADD_FAILURE() << "the program made none of the calls it was to be stopped at";
            return false;
        }
        return true;
    }

    // Lets the stopped call go on, and every later one, until the program
    // ends.
    void go_on()
    {
        answer(stopped_);
        answering_ = std::thread([this] {
            seccomp_notif call{};
            while (next_call(-1, call))
                answer(call);
        });
    }

private:
    // The next call the program stops at, within `ms` (-1: however long);
    // false once the program has ended.
    bool next_call(int ms, seccomp_notif& call) const
    {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, ms) != 1 || !(ready.revents & POLLIN))
            return false;
        call = {};
        return ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) == 0;
    }

    // The call goes on as the program made it. A call that a signal has
    // ended meanwhile is answered no more (ENOENT).
    void answer(const seccomp_notif& call) const
    {
        seccomp_notif_resp response{};
        response.id = call.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }

    std::vector<sock_filter> filter_;
    int sockets_[2] = {-1, -1};
    bool ok_ = false;
    int listener_ = -1;
    seccomp_notif stopped_{};
    std::thread answering_;
};
#endif

// The moments the signal comes at, on Linux.
enum class commit_moment {
    at_the_sync,   // the new file's sync, before the commit: the signal ends the run
    at_the_rename, // the commit under way: the signal waits, the run ends with 0
    after_the_rename,
};

struct commit_moment_case {
    const char* name;
    commit_moment moment;
    bool ended_by_the_signal;
};

const commit_moment_case commit_moment_cases[] = {
    {"at the new file's sync", commit_moment::at_the_sync, true},
    {"at the rename", commit_moment::at_the_rename, false},
    {"just after the rename", commit_moment::after_the_rename, false},
};

// The Windows program's runs: signals at random moments, half early in
// the writing, the other half around its end, the commit and after. Its
// commit's two sides are each driven in the unit tests, with the commit
// pause of its writer (ts_file_system_win32_test.cpp).
const std::size_t windows_commit_save_size = std::size_t(64) << 20;
const int windows_commit_runs = 40;
const int windows_commit_seconds = 90;

class commit_window : public cli_interrupted_test,
                      public ::testing::WithParamInterface<commit_signal_case> {
protected:
    void SetUp() override
    {
        cli_interrupted_test::SetUp();
        const commit_signal_case& c = GetParam();
        signal_number = c.signal_number;
        ended_status = windows_target() ? c.windows_status : c.posix_status;
        plain = save_like_bytes(windows_target() ? windows_commit_save_size : std::size_t(4) << 20,
                                7);
        packed = packed_save_of(plain);
        old_content = random_bytes(std::size_t(1) << 20, 8);
        write_file(work + "/plain.bin", plain);
    }

    // The run as its shell would start it, the signal at its default action.
    std::function<void()> at_default() const
    {
        const int number = signal_number;
        return [number] {
            without_core_files();
            signal(number, SIG_DFL);
        };
    }

    // One run with the signal at `moment`, its outcome checked; false
    // once a check failed.
    bool signalled_at(const commit_moment_case& m)
    {
        SCOPED_TRACE(m.name);
        write_file(work + "/slot.sav", old_content);
        pid_t child;
        if (m.moment == commit_moment::after_the_rename) {
            int watch = inotify_init1(IN_CLOEXEC);
            EXPECT_GE(watch, 0);
            EXPECT_GE(inotify_add_watch(watch, work.c_str(), IN_MOVED_TO), 0);
            child = start_with(arguments, at_default());
            EXPECT_TRUE(wait_for_event(watch, IN_MOVED_TO));
            close(watch);
            EXPECT_EQ(kill(child, signal_number), 0);
        } else {
#if defined(__x86_64__)
            system_call_pause pause(m.moment == commit_moment::at_the_sync
                                        ? std::vector<int>{__NR_fsync, __NR_fdatasync}
                                        : std::vector<int>{__NR_rename, __NR_renameat,
                                                           __NR_renameat2});
            const std::function<void()> in_child = at_default();
            child = start_with(arguments, [&pause, &in_child] {
                in_child();
                pause.install();
            });
            if (pause.wait_until_stopped()) {
                EXPECT_EQ(kill(child, signal_number), 0);
            }
            pause.go_on();
#else
            ADD_FAILURE() << "no pause point on this architecture";
            return false;
#endif
        }
        run_result result = finish(child);
        bytes now = read_file(work + "/slot.sav");
        if (m.ended_by_the_signal) {
            EXPECT_TRUE(result.status == ended_status && now == old_content)
                << "status " << result.status << " with the " << which(now, old_content, packed)
                << " save; the signal was to end the run with the old save kept";
        } else {
            EXPECT_TRUE(result.status == 0 && now == packed)
                << "status " << result.status << " with the " << which(now, old_content, packed)
                << " save; the run was to end with status 0 and the new save";
        }
        EXPECT_EQ(files_left({"plain.bin", "slot.sav"}),
                  (std::vector<std::string>{"plain.bin", "slot.sav"}));
        return !HasFailure();
    }

    const std::vector<std::string> arguments = {"-compile", "plain.bin", "-out", "slot.sav"};
    int signal_number = 0;
    int ended_status = 0;
    bytes plain, packed, old_content;
};

} // namespace

TEST_P(commit_window, a_signal_keeps_the_old_save_or_the_run_ends_with_status_0)
{
    if (ended_status == not_sent)
        GTEST_SKIP() << "a Windows console program gets Ctrl-C alone";
    if (!windows_target()) {
#if !defined(__x86_64__)
        GTEST_SKIP() << "the pause points are a seccomp filter written for x86-64";
#endif
        // Each moment a few times, as a signal can come at any of them.
        for (int round = 0; round < 3; ++round)
            for (const commit_moment_case& m : commit_moment_cases)
                if (!signalled_at(m))
                    return;
        return;
    }
    const long writing =
        writing_time(2, arguments, work + "/slot.sav", old_content, packed, at_default());
    ASSERT_FALSE(HasFailure());
    std::mt19937 random(20261222);
    const auto within_us = [&random](long least, long most) {
        return std::uniform_int_distribution<long>(least, most)(random);
    };
    int kept_old = 0, put_new = 0, runs = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(windows_commit_seconds);
    for (; runs < windows_commit_runs && std::chrono::steady_clock::now() < deadline &&
           !HasFailure();
         ++runs) {
        write_file(work + "/slot.sav", old_content);
        pid_t child = start_with_and_when_writing(arguments, at_default(), [](pid_t) {});
        long delay = runs % 2 == 0 ? within_us(0, writing / 4) : within_us(writing * 3 / 4, writing * 3);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        EXPECT_EQ(kill(child, signal_number), 0);
        // A run the signal leaves hanging fails here with its threads' states,
        // rather than at ctest's time-out with none.
        run_result result = finish_within(child, std::chrono::minutes(2));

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
}

// A run killed outright (SIGKILL) as its new file is renamed over the old
// save: the commit's link and rename finish all the same, and the new save
// is in place with nothing beside it, no ".slot.sav.XXXXXX".
TEST_F(cli_interrupted_test, a_run_killed_at_its_rename_leaves_the_new_save_and_nothing_else)
{
    if (windows_target())
        GTEST_SKIP() << "the Windows program's kills are the killed_run cases";
#if !defined(__x86_64__)
    GTEST_SKIP() << "the pause point is a seccomp filter written for x86-64";
#else
    const bytes plain = save_like_bytes(std::size_t(4) << 20, 3);
    const bytes packed = packed_save_of(plain);
    write_file(work + "/plain.bin", plain);
    write_file(work + "/slot.sav", {'o', 'l', 'd'});
    system_call_pause pause({__NR_rename, __NR_renameat, __NR_renameat2});
    pid_t child = start_with({"-compile", "plain.bin", "-out", "slot.sav"},
                             [&pause] { pause.install(); });
    if (pause.wait_until_stopped()) {
        EXPECT_EQ(kill(child, SIGKILL), 0);
        // The kill has ended the run before its commit goes on.
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    pause.go_on();
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    EXPECT_EQ(read_file(work + "/slot.sav"), packed);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"plain.bin", "slot.sav"}));
#endif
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
