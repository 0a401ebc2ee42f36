// End-to-end cases at the edges of writing and reading on POSIX systems:
// outputs that are open descriptors, saves the user may not write, every
// signal that ends a run, inputs whose size says nothing, and links
// planted in shared folders.
#include "cli_support.h"
#include "traced_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#define SKIP_UNLESS_POSIX()                                                                        \
    do {                                                                                           \
        if (windows_target())                                                                      \
            GTEST_SKIP() << "POSIX behaviour";                                                     \
    } while (0)

std::string text(const bytes& content)
{
    return std::string(content.begin(), content.end());
}

bytes bytes_of(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// Everything `fd` gives until its end.
bytes drain(int fd)
{
    bytes content;
    unsigned char block[65536];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0)
        content.insert(content.end(), block, block + got);
    return content;
}

} // namespace

class cli_edges_test : public cli_fixture {};

// --- outputs that name an open descriptor -----------------------------------

namespace {

enum class far_end {
    appended_file,
    file_between_lines,
    pipe,
    non_blocking_pipe,
    socket,
    deleted_file
};

struct descriptor_case {
    const char* name;
    const char* output;
    int number; // the descriptor that `output` names
    far_end end;
};

void PrintTo(const descriptor_case& c, std::ostream* out)
{
    *out << c.name;
}

class descriptor_output : public cli_edges_test,
                          public ::testing::WithParamInterface<descriptor_case> {};

} // namespace

// The save packs to far more than a pipe holds (64 KiB), so a pipe or
// socket is read while the run writes, and a run that stops writing is
// ended after a minute.
TEST_P(descriptor_output, is_written_through_the_descriptor_in_place)
{
    SKIP_UNLESS_POSIX();
    const descriptor_case& c = GetParam();
    const bytes plain = random_bytes(std::size_t(1) << 20, 42);
    const bytes packed = packed_save_of(plain);
    write_file(work + "/plain.bin", plain);

    // `fd` is what the program gets as c.number; `far` is where the test
    // reads what came through, after the run.
    int fd = -1, far = -1;
    bytes expected = packed;
    const std::string log = path("log");
    switch (c.end) {
    case far_end::appended_file: // >> log
        write_file(log, bytes_of("previous\n"));
        fd = open(log.c_str(), O_WRONLY | O_APPEND);
        expected.insert(expected.begin(), {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', '\n'});
        break;
    case far_end::file_between_lines: // { echo header; corvane ...; echo trailer; } > log
        fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_EQ(write(fd, "header\n", 7), 7);
        expected = bytes_of("header\n" + text(packed) + "trailer\n");
        break;
    case far_end::pipe:
    case far_end::non_blocking_pipe: {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        far = ends[0];
        fd = ends[1];
        // The flag belongs to the open pipe, which the run shares.
        if (c.end == far_end::non_blocking_pipe) {
            ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        }
        break;
    }
    case far_end::socket: {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        far = ends[0];
        fd = ends[1];
        break;
    }
    case far_end::deleted_file:
        fd = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        ASSERT_EQ(unlink(log.c_str()), 0);
        break;
    }
    ASSERT_GE(fd, 0);
    const int number = c.number;
    pid_t child = start_with({"-compile", "plain.bin", "-out", c.output}, [fd, far, number] {
        if (far >= 0)
            close(far);
        if (dup2(fd, number) < 0)
            _exit(125);
    });
    bytes came_through;
    std::thread reading;
    if (far >= 0) {
        ASSERT_EQ(close(fd), 0); // the run holds the only writing end
        reading = std::thread([&] { came_through = drain(far); });
    }
    run_result result = finish_within(child, std::chrono::minutes(1));
    if (reading.joinable())
        reading.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "compiling plain.bin\n");

    switch (c.end) {
    case far_end::appended_file:
        ASSERT_EQ(close(fd), 0);
        EXPECT_EQ(read_file(log), expected);
        break;
    case far_end::file_between_lines:
        ASSERT_EQ(write(fd, "trailer\n", 8), 8);
        ASSERT_EQ(close(fd), 0);
        EXPECT_EQ(read_file(log), expected);
        break;
    case far_end::pipe:
    case far_end::non_blocking_pipe:
    case far_end::socket:
        EXPECT_EQ(came_through, expected);
        close(far);
        break;
    case far_end::deleted_file:
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(drain(fd), expected);
        close(fd);
        break;
    }
    // Nothing was made or renamed: no "log (deleted)", no temporary file.
    EXPECT_EQ(tree(work), std::vector<std::string>{"plain.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    descriptors, descriptor_output,
    ::testing::Values(
        descriptor_case{"appending_redirection", "/dev/stdout", 1, far_end::appended_file},
        descriptor_case{"between_other_lines", "/dev/fd/20", 20, far_end::file_between_lines},
        descriptor_case{"pipe", "/dev/fd/10", 10, far_end::pipe},
        descriptor_case{"non_blocking_pipe", "/dev/stdout", 1, far_end::non_blocking_pipe},
        descriptor_case{"socket", "/proc/self/fd/19", 19, far_end::socket},
        descriptor_case{"deleted_file", "/dev/stdout", 1, far_end::deleted_file}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct descriptor_link_case {
    const char* name;
    bool appending;                 // >> rather than >
    std::vector<std::string> chain; // output.bin links to the first, each to the next
    // The program runs as the first process of a PID namespace of its own,
    // as in a container: PID 1, whose thread's descriptors are
    // /proc/1/task/1/fd.
    bool first_process = false;
};

void PrintTo(const descriptor_link_case& c, std::ostream* out)
{
    *out << c.name;
}

class descriptor_link : public cli_edges_test,
                        public ::testing::WithParamInterface<descriptor_link_case> {};

// `text` quoted for the shell.
std::string shell_quoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

} // namespace

// Unpacking always writes output.bin, so a link there is the way to point
// it at a descriptor: the bytes go through the descriptor at its position,
// between what the script writes before and after, and the link stays.
TEST_P(descriptor_link, output_bin_linked_to_a_descriptor_is_written_through_it)
{
    SKIP_UNLESS_POSIX();
    const descriptor_link_case& c = GetParam();
    if (c.first_process && (emulated() || geteuid() != 0))
        GTEST_SKIP() << "a PID namespace needs root and the program run natively";
    // unshare makes / private for its /proc, which fails where / is no
    // mount point (a chroot made in a folder).
    if (c.first_process && std::system("unshare --pid --fork --mount-proc true 2>/dev/null") != 0)
        GTEST_SKIP() << "unshare cannot mount a /proc of its own here (/ is no mount point)";
    // Short, so that a failure shows the whole of what came through.
    const bytes plain = save_like_bytes(120, 42);
    write_file(work + "/s.sav", packed_save_of(plain));
    std::string from = work + "/output.bin";
    for (const std::string& to : c.chain) {
        ASSERT_EQ(symlink(to.c_str(), from.c_str()), 0) << from;
        from = work + "/" + to;
    }
    std::string earlier = c.appending ? "earlier lines\n" : "";
    write_file(path("cap.txt"), bytes_of(earlier));
    std::string command = c.first_process ? "unshare --pid --fork --mount-proc " : "";
    for (const std::string& word : runner())
        command += shell_quoted(word) + " ";
    command += shell_quoted(program());
    std::string script = "cd " + shell_quoted(work) + " && { echo before; " + command +
                         " -decompile s.sav 2>/dev/null; echo \"rc=$?\"; echo after; } " +
                         (c.appending ? ">>" : ">") + " " + shell_quoted(path("cap.txt"));
    ASSERT_EQ(std::system(script.c_str()), 0) << script;

    EXPECT_EQ(text(read_file(path("cap.txt"))),
              earlier + "before\n" + text(plain) + "rc=0\nafter\n");
    struct stat link {};
    ASSERT_EQ(lstat((work + "/output.bin").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    links, descriptor_link,
    ::testing::Values(
        descriptor_link_case{"to_standard_output", false, {"/dev/stdout"}},
        descriptor_link_case{"to_standard_output_appending", true, {"/dev/stdout"}},
        descriptor_link_case{"through_a_second_link", false, {"hop", "/dev/stdout"}},
        descriptor_link_case{"through_a_second_link_appending", true, {"hop", "/dev/fd/1"}},
        descriptor_link_case{"to_a_threads_descriptors", false, {"/proc/thread-self/fd/1"}},
        descriptor_link_case{
            "to_a_threads_descriptors_as_process_1", false, {"/proc/thread-self/fd/1"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(cli_edges_test, an_output_to_standard_error_follows_the_messages)
{
    SKIP_UNLESS_POSIX();
    const bytes plain = save_like_bytes(3000, 42);
    write_file(work + "/plain.bin", plain);
    run_result result = run({"-compile", "plain.bin", "-out", "/dev/stderr"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "compiling plain.bin\n" + text(packed_save_of(plain)));
    EXPECT_EQ(tree(work), std::vector<std::string>{"plain.bin"});
}

TEST_F(cli_edges_test, a_descriptor_that_is_closed_or_read_only_cannot_be_written)
{
    SKIP_UNLESS_POSIX();
    write_file(work + "/plain.bin", save_like_bytes(3000, 42));
    const std::string input = work + "/plain.bin";
    for (const char* output : {"/dev/fd/9", "/dev/stdin"}) {
        run_result result = run_with({"-compile", "plain.bin", "-out", output}, [&input] {
            close(9);
            int reading = open(input.c_str(), O_RDONLY);
            if (reading < 0 || dup2(reading, 0) < 0)
                _exit(125);
        });
        EXPECT_EQ(result.status, 2) << output;
        EXPECT_EQ(result.err, std::string("compiling plain.bin\ncan't write ") + output +
                                  "\nnot open for writing\n");
    }
    EXPECT_EQ(tree(work), std::vector<std::string>{"plain.bin"});
}

// A parent that ignores SIGCHLD passes that on to the run, whose children
// the kernel then reaps unseen: the replacement's commit, made by a child,
// must still be told by what it did, not by a status it cannot wait for.
TEST_F(cli_edges_test, a_run_started_with_child_exits_ignored_replaces_the_save)
{
    SKIP_UNLESS_POSIX();
    const bytes plain = save_like_bytes(3000, 42);
    write_file(work + "/plain.bin", plain);
    write_file(work + "/slot.sav", {'o', 'l', 'd'});
    run_result result = run_with({"-compile", "plain.bin", "-out", "slot.sav"},
                                 [] { signal(SIGCHLD, SIG_IGN); });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "compiling plain.bin\n");
    EXPECT_EQ(read_file(work + "/slot.sav"), packed_save_of(plain));
    EXPECT_EQ(tree(work), (std::vector<std::string>{"plain.bin", "slot.sav"}));
}

// Started with standard input closed, as some schedulers start jobs, the
// run's own files get the lowest numbers, 0 among them: a descriptor 0 is
// as good as any other.
TEST_F(cli_edges_test, a_run_with_standard_input_closed_replaces_the_save)
{
    SKIP_UNLESS_POSIX();
    const bytes plain = save_like_bytes(3000, 42);
    const bytes packed = packed_save_of(plain);
    write_file(work + "/plain.bin", plain);
    write_file(work + "/slot.sav", {'o', 'l', 'd'});
    run_result result = run_with({"-compile", "plain.bin", "-out", "slot.sav"}, [] { close(0); });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "compiling plain.bin\n");
    EXPECT_EQ(read_file(work + "/slot.sav"), packed);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"plain.bin", "slot.sav"}));

    // Written through standard output, whose copy may then be descriptor 0.
    const std::string log = path("log");
    run_result through = run_with({"-compile", "plain.bin", "-out", "/dev/stdout"}, [&log] {
        close(0);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || dup2(out, 1) < 0 || close(out) != 0)
            _exit(125);
    });
    EXPECT_EQ(through.status, 0);
    EXPECT_EQ(read_file(log), packed);
}

// As root (sudo, say) on a user's save, the new file keeps the save's
// owner and group, or the user could no longer write it.
TEST_F(cli_edges_test, a_save_replaced_as_root_keeps_its_owner_and_group)
{
    SKIP_UNLESS_POSIX();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    const bytes plain = save_like_bytes(3000, 42);
    write_file(work + "/plain.bin", plain);
    // Owner and group changed one at a time, the other left root's.
    struct {
        uid_t uid;
        gid_t gid;
    } owners[] = {{nobody->pw_uid, 0}, {0, nobody->pw_gid}};
    for (const auto& owner : owners) {
        SCOPED_TRACE(std::to_string(owner.uid) + ":" + std::to_string(owner.gid));
        write_file(work + "/slot.sav", {'o', 'l', 'd'});
        ASSERT_EQ(chown((work + "/slot.sav").c_str(), owner.uid, owner.gid), 0);
        run_result result = run({"-compile", "plain.bin", "-out", "slot.sav"});
        EXPECT_EQ(result.status, 0);
        struct stat file {};
        ASSERT_EQ(stat((work + "/slot.sav").c_str(), &file), 0);
        EXPECT_EQ(file.st_uid, owner.uid);
        EXPECT_EQ(file.st_gid, owner.gid);
        EXPECT_EQ(read_file(work + "/slot.sav"), packed_save_of(plain));
    }
}

// --- saves the user may not write ---------------------------------------------

// Renaming over a file needs only the folder's permission; a save made
// read-only is kept all the same, as cp would keep it. As root the run
// drops to nobody, since root may write any file.
TEST_F(cli_edges_test, a_save_its_user_may_not_write_is_kept)
{
    SKIP_UNLESS_POSIX();
    const bytes plain = save_like_bytes(3000, 42);
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/plain.bin", plain);
    write_file(work + "/slot.sav", old_content);
    write_file(work + "/mine.sav", old_content);
    ASSERT_EQ(chmod((work + "/slot.sav").c_str(), 0444), 0);
    ASSERT_EQ(chmod((work + "/mine.sav").c_str(), 0644), 0);

    unprivileged_user user(folder, work);
    if (!user.ready())
        GTEST_SKIP() << "no user nobody";
    for (const char* name : {"slot.sav", "mine.sav"})
        ASSERT_TRUE(user.owns(work + "/" + name));
    const std::function<void()> as_user = user.in_child();

    // The user's own writable save in the same folder is replaced: the
    // folder is theirs to write in.
    run_result mine = run_with({"-compile", "plain.bin", "-out", "mine.sav"}, as_user);
    run_result slot = run_with({"-compile", "plain.bin", "-out", "slot.sav"}, as_user);
    EXPECT_EQ(mine.status, 0);
    EXPECT_EQ(read_file(work + "/mine.sav"), packed_save_of(plain));
    EXPECT_EQ(slot.status, 2);
    EXPECT_EQ(slot.err, "compiling plain.bin\ncan't write slot.sav\nno permission\n");
    EXPECT_EQ(read_file(work + "/slot.sav"), old_content);
    struct stat file {};
    ASSERT_EQ(stat((work + "/slot.sav").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0444u);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"mine.sav", "plain.bin", "slot.sav"}));
}

// A folder its user may write and enter but not read (mode 0333) cannot be
// opened to be synced after the rename; the replaced save is made durable
// all the same, and the run says it succeeded.
TEST_F(cli_edges_test, a_save_in_a_folder_its_user_may_not_read_is_replaced_and_the_run_succeeds)
{
    SKIP_UNLESS_POSIX();
    const bytes plain = save_like_bytes(3000, 42);
    write_file(work + "/output.bin", {'o', 'l', 'd'});
    write_file(work + "/s.sav", packed_save_of(plain));
    unprivileged_user user(folder, work);
    if (!user.ready())
        GTEST_SKIP() << "no user nobody";
    ASSERT_TRUE(user.owns(work + "/output.bin"));
    ASSERT_EQ(chmod(work.c_str(), 0333), 0);
    run_result result = run_with({"-decompile", "s.sav"}, user.in_child());
    ASSERT_EQ(chmod(work.c_str(), 0755), 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "decompiling s.sav\n");
    EXPECT_EQ(read_file(work + "/output.bin"), plain);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "s.sav"}));
}

// --- signals that end a run ---------------------------------------------------

namespace {

struct signal_case {
    const char* name;
    int number;
};

void PrintTo(const signal_case& c, std::ostream* out)
{
    *out << c.name;
}

class signalled_run : public cli_edges_test, public ::testing::WithParamInterface<signal_case> {
protected:
    // A run on a loaded machine (or under an emulator) may put its 256 MiB
    // of zeros in place before the signal is sent; the signal is then held
    // off and the run ends with status 0 and the whole new file, as it
    // should. Such an attempt says nothing of the handler, so it is made
    // again, a few times: a handler that let the run go on would end every
    // attempt so, and fails on the last.
    bool ended_before_the_signal(const run_result& result, const std::string& save, int attempt)
    {
        constexpr int attempts = 5;
        if (result.status != 0 || tree(work) != std::vector<std::string>{"output.bin", save} ||
            read_file(work + "/output.bin") != bytes(std::size_t(256) << 20, 0))
            return false;
        std::printf("attempt %d ended with status 0 and its output in place before the signal\n",
                    attempt);
        return attempt < attempts;
    }

    // The run ended by the signal, with the old output.bin and nothing else
    // left. Under AddressSanitizer its own handler of SIGSEGV and SIGBUS
    // takes the signal once the temporary file is gone: it reports and
    // exits.
    void expect_ended_by_the_signal(const run_result& result, int signal_number,
                                    const bytes& old_content)
    {
        bool sanitizer_takes_it =
            std::getenv("CORVANE_ASAN") && (signal_number == SIGSEGV || signal_number == SIGBUS);
        if (sanitizer_takes_it) {
            EXPECT_NE(result.status, 0);
            EXPECT_EQ(result.err.rfind("decompiling zeros.sav\nAddressSanitizer", 0), 0u)
                << result.err;
        } else {
            EXPECT_EQ(result.status, -signal_number);
            EXPECT_EQ(result.err, "decompiling zeros.sav\n");
        }
        EXPECT_EQ(read_file(work + "/output.bin"), old_content);
        EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "zeros.sav"}));
    }
};

} // namespace

// Every signal whose default action ends the process, sent as soon as the
// temporary output appears, while a large result is still being written
// and the input is mapped.
TEST_P(signalled_run, removes_the_temporary_file_and_ends_by_the_signal)
{
    SKIP_UNLESS_POSIX();
    const int signal_number = GetParam().number;
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/zeros.sav", packed_save_of(bytes(std::size_t(256) << 20, 0)));

    for (int attempt = 1;; ++attempt) {
        write_file(work + "/output.bin", old_content);
        // At its default action, whatever this test was started with (a shell
        // ignores SIGQUIT for a background job).
        pid_t child = start_with_and_when_writing(
            {"-decompile", "zeros.sav"},
            [signal_number] {
                without_core_files();
                signal(signal_number, SIG_DFL);
            },
            [&](pid_t running) { EXPECT_EQ(kill(running, signal_number), 0); });
        run_result result = finish(child);
        if (ended_before_the_signal(result, "zeros.sav", attempt))
            continue;
        expect_ended_by_the_signal(result, signal_number, old_content);
        break;
    }
}

namespace {
const signal_case fatal_signal_cases[] = {
    {"interrupt", SIGINT},
    {"terminate", SIGTERM},
    {"quit", SIGQUIT},
    {"hang_up", SIGHUP},
    {"broken_pipe", SIGPIPE},
    {"abort", SIGABRT},
    {"cpu_time_limit", SIGXCPU},
    {"user_1", SIGUSR1},
    {"user_2", SIGUSR2},
    {"alarm", SIGALRM},
    {"virtual_timer", SIGVTALRM},
    {"profiling_timer", SIGPROF},
    {"bus_error_sent", SIGBUS},
    {"segmentation_fault_sent", SIGSEGV},
    {"trap", SIGTRAP},
    {"bad_system_call", SIGSYS},
    {"power_failure", SIGPWR},
    {"real_time", SIGRTMIN + 2},
};
} // namespace

INSTANTIATE_TEST_SUITE_P(signals, signalled_run, ::testing::ValuesIn(fatal_signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- without /proc ------------------------------------------------------------
//
// In a chroot or a container without /proc, an unnamed new file cannot be
// given its name (that goes through /proc/self/fd), so the program writes
// a temporary file ".NAME.XXXXXX" instead. These cases run the program in
// a mount namespace of its own where /proc is an empty file system.

namespace {

// In the child, before the program starts. Exits with 126 when /proc
// cannot be hidden.
void without_proc()
{
    if (!hide_proc_in_a_mount_namespace())
        _exit(126);
}

// Why these cases cannot run here, or "" when they can.
std::string why_proc_stays()
{
    if (windows_target() || emulated())
        return "the program runs under an emulator, which needs /proc itself";
    if (std::getenv("CORVANE_ASAN"))
        return "AddressSanitizer reads /proc as the program starts and ends";
    if (geteuid() != 0)
        return "a mount namespace needs root";
    pid_t probe = fork();
    if (probe == 0) {
        without_proc();
        _exit(0);
    }
    int status = 0;
    if (probe < 0 || waitpid(probe, &status, 0) != probe || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "/proc cannot be hidden in a mount namespace here";
    return "";
}

#define SKIP_UNLESS_PROC_CAN_BE_HIDDEN()                                                           \
    do {                                                                                           \
        static const std::string why = why_proc_stays();                                           \
        if (!why.empty())                                                                          \
            GTEST_SKIP() << why;                                                                   \
    } while (0)

class signalled_run_without_proc : public signalled_run {};

} // namespace

TEST_F(cli_edges_test, a_new_save_and_a_replaced_one_are_written_without_proc)
{
    SKIP_UNLESS_PROC_CAN_BE_HIDDEN();
    const bytes plain = save_like_bytes(3 << 20, 7);
    const bytes packed = packed_save_of(plain);
    write_file(work + "/plain.bin", plain);

    run_result made = run_with({"-compile", "plain.bin", "-out", "new.sav"}, without_proc);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "compiling plain.bin\n");
    EXPECT_EQ(read_file(work + "/new.sav"), packed);

    write_file(work + "/output.bin", {'o', 'l', 'd'});
    ASSERT_EQ(chmod((work + "/output.bin").c_str(), 0640), 0);
    run_result replaced = run_with({"-decompile", "new.sav"}, without_proc);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "decompiling new.sav\n");
    EXPECT_EQ(read_file(work + "/output.bin"), plain);
    struct stat output {};
    ASSERT_EQ(stat((work + "/output.bin").c_str(), &output), 0);
    EXPECT_EQ(output.st_mode & 07777, 0640u);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"new.sav", "output.bin", "plain.bin"}));
}

namespace {

// A folder made append-only (chattr +a) for as long as this lives, then
// made ordinary again, so that the test's folder can be removed.
class append_only_folder {
public:
    explicit append_only_folder(const std::string& path) : path_(path)
    {
        made_ = run_quietly("chattr +a '" + path_ + "'");
    }
    ~append_only_folder()
    {
        if (made_) {
            EXPECT_TRUE(run_quietly("chattr -a '" + path_ + "'"));
        }
    }
    append_only_folder(const append_only_folder&) = delete;
    append_only_folder& operator=(const append_only_folder&) = delete;
    bool made() const { return made_; }

private:
    static bool run_quietly(const std::string& command)
    {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string path_;
    bool made_ = false;
};

struct append_only_case {
    const char* name;
    bool old_save;  // output.bin stands there
    bool hide_proc; // a named temporary file, not an unnamed one
    int status;
};

// Nothing in an append-only folder can be renamed or removed: it takes
// only a new file linked in under its own name at once (the unnamed one).
const append_only_case append_only_cases[] = {
    {"a replaced save", true, false, 2},
    {"a replaced save, without /proc", true, true, 2},
    {"a new save", false, false, 0},
    {"a new save, without /proc", false, true, 2},
};

} // namespace

// In an append-only folder a save cannot be replaced, and a temporary file
// could never be removed: the run fails before it makes one, the old save
// kept and nothing left beside it.
TEST_F(cli_edges_test, an_append_only_folder_keeps_the_old_save_and_gets_no_temporary_file)
{
    SKIP_UNLESS_POSIX();
    if (geteuid() != 0)
        GTEST_SKIP() << "chattr +a needs root";
    const bytes plain = save_like_bytes(3000, 42);
    write_file(work + "/s.sav", packed_save_of(plain));
    for (const append_only_case& c : append_only_cases) {
        SCOPED_TRACE(c.name);
        static const std::string why_not_without_proc = why_proc_stays();
        if (c.hide_proc && !why_not_without_proc.empty()) {
            std::printf("%s: skipped, %s\n", c.name, why_not_without_proc.c_str());
            continue;
        }
        std::string output = work + "/output.bin";
        ASSERT_TRUE(!file_exists(output) || unlink(output.c_str()) == 0);
        if (c.old_save)
            write_file(output, {'o', 'l', 'd'});
        run_result result;
        {
            append_only_folder folder_guard(work);
            if (!folder_guard.made())
                GTEST_SKIP() << "the test folder's file system keeps no chattr +a on folders";
            result =
                run_with({"-decompile", "s.sav"}, c.hide_proc ? std::function<void()>(without_proc)
                                                              : std::function<void()>([] {}));
        }
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.status == 0 ? "decompiling s.sav\n"
                                            : "decompiling s.sav\ncan't write output.bin\nno permission\n");
        std::vector<std::string> expected{"s.sav"};
        if (c.old_save || c.status == 0)
            expected.insert(expected.begin(), "output.bin");
        EXPECT_EQ(tree(work), expected);
        if (c.old_save || c.status == 0) {
            EXPECT_EQ(read_file(output), (c.old_save ? bytes{'o', 'l', 'd'} : plain));
        }
    }
}

// As signalled_run, where the output is a named temporary file: the
// handler removes it by its name.
TEST_P(signalled_run_without_proc, removes_the_named_temporary_file_and_ends_by_the_signal)
{
    SKIP_UNLESS_PROC_CAN_BE_HIDDEN();
    const int signal_number = GetParam().number;
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/zeros.sav", packed_save_of(bytes(std::size_t(256) << 20, 0)));

    for (int attempt = 1;; ++attempt) {
        write_file(work + "/output.bin", old_content);
        bool named_seen = false;
        pid_t child = start_with_and_when_writing(
            {"-decompile", "zeros.sav"},
            [signal_number] {
                without_core_files();
                signal(signal_number, SIG_DFL);
                without_proc();
            },
            [&](pid_t running) {
                // An unnamed file may show first, for the moment it takes to
                // find that it could not be named.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!named_seen && std::chrono::steady_clock::now() < deadline) {
                    for (const std::string& name : folder_entries(work))
                        named_seen = named_seen || name.rfind(".output.bin.", 0) == 0;
                    if (!named_seen)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                EXPECT_EQ(kill(running, signal_number), 0);
            });
        run_result result = finish(child);
        EXPECT_TRUE(named_seen) << "no .output.bin.XXXXXX while writing";
        if (ended_before_the_signal(result, "zeros.sav", attempt))
            continue;
        expect_ended_by_the_signal(result, signal_number, old_content);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(signals, signalled_run_without_proc,
                         ::testing::ValuesIn(fatal_signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the helper threads' signals ----------------------------------------------
//
// A signal sent to the process goes to any one of its threads that does
// not block it. Only the thread that opened the output knows when it may
// be removed and when it is already in place, so every other thread the
// program starts (to fault pages in, to pack, to decode, to write behind
// the decoder) must block the signals that end a run. The faults a
// thread's own instructions raise must stay unblocked on each: a blocked
// SIGBUS, SIGSEGV, SIGFPE or SIGILL ends the process at once, with no
// message and its temporary file left, where the handler would have made
// a page lost under that thread a failed read or write.

namespace {

struct helper_threads_case {
    const char* name;
    unsigned cores; // the run is pinned to this many; 0: every one it may use
    std::vector<std::string> arguments;
    const char* target;
};

void PrintTo(const helper_threads_case& c, std::ostream* out)
{
    *out << c.name;
}

class helper_threads : public cli_edges_test,
                       public ::testing::WithParamInterface<helper_threads_case> {};

// The first `cores` processors this process may use (every one for 0), or
// an empty set when it may use fewer.
cpu_set_t first_processors(unsigned cores)
{
    cpu_set_t allowed, pinned;
    CPU_ZERO(&pinned);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        cores > unsigned(CPU_COUNT(&allowed)))
        return pinned;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && (cores == 0 || taken < int(cores)); ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    return pinned;
}

const int run_faults[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL};

std::string mask_text(std::uint64_t mask)
{
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mask));
    return text;
}

} // namespace

// Stops each thread of a large run as it begins its work and reads its
// signal mask (the moment is the thread's own: each thread is seen, on a
// busy machine too), then sends the run SIGTERM while the first helper is
// held: each thread but the first blocks every signal of the table above
// that is sent from outside and none of the faults, and the run ends by
// the signal with the old save kept and nothing left.
TEST_P(helper_threads, block_the_signals_that_end_a_run_but_not_the_faults)
{
    SKIP_UNLESS_POSIX();
    static const std::string why = why_runs_cannot_be_traced();
    if (!why.empty())
        GTEST_SKIP() << why;
    const helper_threads_case& c = GetParam();
    const cpu_set_t pinned = first_processors(c.cores);
    if (CPU_COUNT(&pinned) == 0)
        GTEST_SKIP() << "needs " << c.cores << " processors";
    if (c.cores == 0 && CPU_COUNT(&pinned) < 4)
        GTEST_SKIP() << "the decoder's threads need 4 processors";

    const bytes plain = save_like_bytes(std::size_t(160) << 20, 23);
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/plain.bin", plain);
    write_file(work + "/slot.sav", packed_save_of(plain));
    write_file(work + "/" + c.target, old_content);

    std::uint64_t must_block = 0, must_not_block = 0;
    for (const signal_case& s : fatal_signal_cases)
        must_block |= 1ull << (s.number - 1);
    for (int fault : run_faults) {
        must_block &= ~(1ull << (fault - 1));
        must_not_block |= 1ull << (fault - 1);
    }
    pid_t child = start_with(c.arguments, [&pinned] {
        signal(SIGTERM, SIG_DFL);
        if (sched_setaffinity(0, sizeof pinned, &pinned) != 0)
            _exit(125);
        trace_from_start();
    });
    thread_masks seen = trace_helper_masks(child, SIGTERM);
    run_result result = finished(seen.wait_status);
    EXPECT_FALSE(seen.helpers.empty()) << "no helper thread started";
    EXPECT_FALSE(seen.signal_never_came) << "SIGTERM was held off while a helper was held";
    for (std::uint64_t mask : seen.helpers) {
        EXPECT_EQ(mask & must_block, must_block) << "a helper's mask: " << mask_text(mask);
        EXPECT_EQ(mask & must_not_block, 0u) << "a helper's mask: " << mask_text(mask);
    }
    EXPECT_EQ(result.status, -SIGTERM) << result.err;
    EXPECT_EQ(read_file(work + "/" + c.target), old_content);
    EXPECT_EQ(tree(work), (std::vector<std::string>{
                              c.target == std::string("new.sav") ? "new.sav" : "output.bin",
                              "plain.bin", "slot.sav"}));
}

INSTANTIATE_TEST_SUITE_P(
    runs, helper_threads,
    ::testing::Values(
        // Fault-ahead helpers and the thread that writes behind the decoder.
        helper_threads_case{"unpacking_on_2_cores", 2, {"-decompile", "slot.sav"}, "output.bin"},
        helper_threads_case{"unpacking_on_3_cores", 3, {"-decompile", "slot.sav"}, "output.bin"},
        // The decoder's own threads as well.
        helper_threads_case{"unpacking_on_every_core", 0, {"-decompile", "slot.sav"}, "output.bin"},
        // The packing threads.
        helper_threads_case{
            "packing_on_3_cores", 3, {"-compile", "plain.bin", "-out", "new.sav"}, "new.sav"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- pages lost under any thread ---------------------------------------------
//
// A mapped input cut short by another program, or a mapped output whose
// file loses its pages or cannot keep them, raises SIGBUS on whichever
// thread touches the page: the decoder's or the packer's threads, the
// fault-ahead helpers, the first thread. Each run is stopped by the test
// at a system call just before the pages are touched, the file changed
// there, and let go: the run ends with its line, status 2, the old save
// kept and nothing left, on every number of cores.

namespace {

#define SKIP_UNLESS_TRACED()                                                                       \
    do {                                                                                           \
        static const std::string why = why_runs_cannot_be_traced();                                \
        if (!why.empty())                                                                          \
            GTEST_SKIP() << why;                                                                   \
    } while (0)

// Mounts a tmpfs of `size` ("8m") at `folder`, in a mount namespace of this
// test process's own, which it keeps to its end; why not, or "".
std::string mount_small_file_system(const std::string& folder, const char* size)
{
    if (geteuid() != 0)
        return "a mount namespace needs root";
    if (!enter_private_mount_namespace())
        return "no mount namespace here";
    std::string options = std::string("size=") + size;
    if (mount("none", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return "a tmpfs cannot be mounted here";
    return "";
}

enum class lost_where {
    input_unpacked,  // the packed save cut short before its stream is decoded
    input_packed,    // the data cut short before it is packed
    named_output,    // without /proc, .output.bin.XXXXXX cut short once mapped
    output_not_kept, // a full tmpfs under a file that fallocate did not reserve
};

// The line after the failure's: what the run saw.
const char* cause_of(lost_where where)
{
    switch (where) {
    case lost_where::input_unpacked:
    case lost_where::input_packed:
        return "cut short while read";
    case lost_where::named_output:
        return "changed by another program while written";
    case lost_where::output_not_kept:
        return "no space left";
    }
    return "";
}

struct lost_page_case {
    const char* name;
    lost_where where;
    unsigned cores; // 0: every one this process may use, at least 4
};

void PrintTo(const lost_page_case& c, std::ostream* out)
{
    *out << c.name;
}

class lost_page_run : public cli_edges_test,
                      public ::testing::WithParamInterface<lost_page_case> {
protected:
    void TearDown() override
    {
        if (mounted_)
            umount2(work.c_str(), MNT_DETACH);
        cli_edges_test::TearDown();
    }
    bool mounted_ = false;
};

std::vector<std::string> entries_starting(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& name : folder_entries(folder))
        if (name.rfind(prefix, 0) == 0)
            found.push_back(name);
    return found;
}

} // namespace

TEST_P(lost_page_run, ends_with_its_line_and_leaves_the_old_save)
{
    SKIP_UNLESS_POSIX();
    SKIP_UNLESS_TRACED();
    const lost_page_case& c = GetParam();
    const cpu_set_t pinned = first_processors(c.cores);
    if (CPU_COUNT(&pinned) == 0)
        GTEST_SKIP() << "needs " << c.cores << " processors";
    if (c.cores == 0 && CPU_COUNT(&pinned) < 4)
        GTEST_SKIP() << "every core: needs 4 processors or more";
    if (c.where == lost_where::named_output)
        SKIP_UNLESS_PROC_CAN_BE_HIDDEN();
    if (c.where == lost_where::output_not_kept) {
        std::string why = mount_small_file_system(work, "8m");
        if (!why.empty())
            GTEST_SKIP() << why;
        mounted_ = true;
    }

    const bytes plain = save_like_bytes(std::size_t(64) << 20, 29);
    const bytes packed = packed_save_of(plain);
    const bytes old_content = {'o', 'l', 'd'};
    const bool packing = c.where == lost_where::input_packed;
    // The input stays off the small file system.
    const std::string input = c.where == lost_where::output_not_kept ? path("slot.sav")
                              : packing                               ? work + "/plain.bin"
                                                                      : work + "/slot.sav";
    const std::string shown = c.where == lost_where::output_not_kept ? input
                              : packing                               ? "plain.bin"
                                                                      : "slot.sav";
    const std::string target = packing ? "new.sav" : "output.bin";
    write_file(input, packing ? plain : packed);
    write_file(work + "/" + target, old_content);
    const std::vector<std::string> left = tree(work);

    const bool hide_proc = c.where == lost_where::named_output;
    pid_t child = start_with(packing ? std::vector<std::string>{"-compile", shown, "-out", target}
                                     : std::vector<std::string>{"-decompile", shown},
                             [&pinned, hide_proc] {
                                 without_core_files();
                                 if (hide_proc)
                                     without_proc();
                                 if (sched_setaffinity(0, sizeof pinned, &pinned) != 0)
                                     _exit(125);
                                 trace_from_start();
                             });
    {
        syscall_stops stops(child);
        switch (c.where) {
        case lost_where::input_unpacked:
            // The output is given its room just before the stream is read.
            ASSERT_TRUE(stops.to_entry(SYS_fallocate));
            ASSERT_EQ(truncate(input.c_str(), off_t(packed.size() / 2)), 0);
            break;
        case lost_where::input_packed:
            // The packed header goes out just before the data is read.
            ASSERT_TRUE(stops.to_entry(SYS_write, [](const syscall_stops::arguments& a) {
                return a[0] > 2 && a[2] == 12;
            }));
            ASSERT_EQ(truncate(input.c_str(), off_t(plain.size() / 2)), 0);
            break;
        case lost_where::named_output: {
            ASSERT_TRUE(stops.to_entry(SYS_fallocate));
            ASSERT_TRUE(stops.to_exit());
            std::vector<std::string> named = entries_starting(work, ".output.bin.");
            ASSERT_EQ(named.size(), 1u);
            ASSERT_EQ(truncate((work + "/" + named[0]).c_str(), 4096), 0);
            break;
        }
        case lost_where::output_not_kept: {
            // As on a file system whose fallocate promises room it has not
            // got: the call succeeds without a block, and the file has its
            // length, so its pages fail as the data is made in them.
            ASSERT_TRUE(stops.to_entry(SYS_fallocate));
            const syscall_stops::arguments a = stops.args();
            ASSERT_TRUE(stops.skip(0));
            std::string fd_path = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(a[0]);
            ASSERT_EQ(truncate(fd_path.c_str(), off_t(a[3])), 0);
            break;
        }
        }
        stops.let_go();
    }
    run_result result = finish(child);
    EXPECT_EQ(result.status, 2) << result.err;
    const bool input_lost = c.where == lost_where::input_unpacked || packing;
    EXPECT_EQ(result.err, (packing ? "compiling " : "decompiling ") + shown + "\n" +
                              (input_lost ? "can't read " + shown : "can't write " + target) +
                              "\n" + cause_of(c.where) + "\n");
    EXPECT_EQ(read_file(work + "/" + target), old_content);
    EXPECT_EQ(tree(work), left);
}

INSTANTIATE_TEST_SUITE_P(
    runs, lost_page_run,
    ::testing::Values(lost_page_case{"input_unpacked_on_1_core", lost_where::input_unpacked, 1},
                      lost_page_case{"input_unpacked_on_2_cores", lost_where::input_unpacked, 2},
                      lost_page_case{"input_unpacked_on_4_cores", lost_where::input_unpacked, 4},
                      lost_page_case{"input_unpacked_on_every_core", lost_where::input_unpacked, 0},
                      lost_page_case{"input_packed_on_1_core", lost_where::input_packed, 1},
                      lost_page_case{"input_packed_on_2_cores", lost_where::input_packed, 2},
                      lost_page_case{"input_packed_on_4_cores", lost_where::input_packed, 4},
                      lost_page_case{"input_packed_on_every_core", lost_where::input_packed, 0},
                      lost_page_case{"named_output_on_1_core", lost_where::named_output, 1},
                      lost_page_case{"named_output_on_2_cores", lost_where::named_output, 2},
                      lost_page_case{"named_output_on_4_cores", lost_where::named_output, 4},
                      lost_page_case{"named_output_on_every_core", lost_where::named_output, 0},
                      lost_page_case{"output_not_kept_on_1_core", lost_where::output_not_kept, 1},
                      lost_page_case{"output_not_kept_on_2_cores", lost_where::output_not_kept, 2},
                      lost_page_case{"output_not_kept_on_4_cores", lost_where::output_not_kept, 4},
                      lost_page_case{"output_not_kept_on_every_core", lost_where::output_not_kept,
                                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- where the mapped output cannot be had ------------------------------------

// Where the file cannot be mapped (a file system without shared writable
// mappings, an address space too full for it), the output is written with
// write() as it is decoded: the run still succeeds.
TEST_F(cli_edges_test, an_output_that_cannot_be_mapped_is_written)
{
    SKIP_UNLESS_POSIX();
    SKIP_UNLESS_TRACED();
    const bytes plain = save_like_bytes(std::size_t(16) << 20, 33);
    write_file(work + "/slot.sav", packed_save_of(plain));
    write_file(work + "/output.bin", {'o', 'l', 'd'});
    pid_t child = start_with({"-decompile", "slot.sav"}, trace_from_start);
    {
        syscall_stops stops(child);
        ASSERT_TRUE(stops.to_entry(SYS_mmap, [](const syscall_stops::arguments& a) {
            return (a[2] & PROT_WRITE) && (a[3] & MAP_SHARED);
        }));
        ASSERT_TRUE(stops.skip(-ENODEV));
        stops.let_go();
    }
    run_result result = finish(child);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "decompiling slot.sav\n");
    EXPECT_EQ(read_file(work + "/output.bin"), plain);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "slot.sav"}));
}

// A helper thread that cannot be started (no threads left to the user)
// leaves the run to go on with fewer, and the signals that end a run as
// they were: SIGTERM, sent as the start fails, still ends it, with the old
// save kept.
TEST_F(cli_edges_test, a_helper_that_cannot_start_leaves_the_signals_to_end_the_run)
{
    SKIP_UNLESS_POSIX();
    SKIP_UNLESS_TRACED();
    const cpu_set_t every = first_processors(0);
    if (CPU_COUNT(&every) < 2)
        GTEST_SKIP() << "helper threads need 2 processors";
    const bytes old_content = {'o', 'l', 'd'};
    write_file(work + "/slot.sav", packed_save_of(save_like_bytes(std::size_t(64) << 20, 35)));
    write_file(work + "/output.bin", old_content);
    pid_t child = start_with({"-decompile", "slot.sav"}, [] {
        without_core_files();
        signal(SIGTERM, SIG_DFL);
        trace_from_start();
    });
    {
        syscall_stops stops(child);
        ASSERT_TRUE(stops.to_entry(SYS_clone3));
        ASSERT_TRUE(stops.skip(-EAGAIN));
        ASSERT_EQ(kill(child, SIGTERM), 0);
        stops.let_go();
    }
    run_result result = finish(child);
    EXPECT_EQ(result.status, -SIGTERM) << result.err;
    EXPECT_EQ(read_file(work + "/output.bin"), old_content);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "slot.sav"}));
}

TEST_F(cli_edges_test, signals_ignored_at_start_stay_ignored_while_writing)
{
    SKIP_UNLESS_POSIX();
    const bytes plain(std::size_t(64) << 20, 0);
    write_file(work + "/output.bin", {'o', 'l', 'd'});
    write_file(work + "/zeros.sav", packed_save_of(plain));
    pid_t child = start_with_and_when_writing(
        {"-decompile", "zeros.sav"},
        [] {
            signal(SIGQUIT, SIG_IGN);
            signal(SIGUSR1, SIG_IGN);
        },
        [](pid_t running) {
            EXPECT_EQ(kill(running, SIGQUIT), 0);
            EXPECT_EQ(kill(running, SIGUSR1), 0);
        });
    run_result result = finish(child);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(work + "/output.bin"), plain);
    EXPECT_EQ(tree(work), (std::vector<std::string>{"output.bin", "zeros.sav"}));
}

// A file-size limit is a full disk: a failed write, the old save kept.
// With SIGXFSZ at its default action, as a shell leaves it, the limit
// would kill the run with no message and its temporary file left; a run
// may also start with it ignored.
TEST_F(cli_edges_test, a_file_size_limit_is_a_failed_write)
{
    SKIP_UNLESS_POSIX();
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ at its default action");
        remove_tree(work);
        ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
        const bytes old_content = {'o', 'l', 'd'};
        write_file(work + "/noise.bin", random_bytes(200000, 42));
        write_file(work + "/slot.sav", old_content);
        const std::function<void()> limited = [ignored] {
            signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
            without_core_files();
            struct rlimit limit {
                65536, 65536
            };
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(125);
        };
        run_result result = run_with({"-compile", "noise.bin", "-out", "slot.sav"}, limited);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "compiling noise.bin\ncan't write slot.sav\nfile too large\n");
        EXPECT_EQ(read_file(work + "/slot.sav"), old_content);
        // Folders made for an output that then fails stay.
        run_result in_new_folders =
            run_with({"-compile", "noise.bin", "-out", "made/here/x.sav"}, limited);
        EXPECT_EQ(in_new_folders.status, 2);
        EXPECT_EQ(in_new_folders.err,
                  "compiling noise.bin\ncan't write made/here/x.sav\nfile too large\n");
        EXPECT_EQ(tree(work),
                  (std::vector<std::string>{"made/", "made/here/", "noise.bin", "slot.sav"}));

        // A large save is written while it is unpacked: the write fails there.
        write_file(work + "/large.sav", packed_save_of(save_like_bytes(8 << 20, 5)));
        write_file(work + "/output.bin", old_content);
        run_result unpacking = run_with({"-decompile", "large.sav"}, limited);
        EXPECT_EQ(unpacking.status, 2);
        EXPECT_EQ(unpacking.err, "decompiling large.sav\ncan't write output.bin\nfile too large\n");
        EXPECT_EQ(read_file(work + "/output.bin"), old_content);
        EXPECT_EQ(tree(work), (std::vector<std::string>{"large.sav", "made/", "made/here/",
                                                        "noise.bin", "output.bin", "slot.sav"}));
        // Its room cannot be had, so it is written as it is decoded: a save
        // found damaged at its end is told as such, the old output kept.
        bytes damaged = packed_save_of(save_like_bytes(8 << 20, 5));
        damaged.push_back(0);
        write_file(work + "/large.sav", damaged);
        run_result damaged_unpacking = run_with({"-decompile", "large.sav"}, limited);
        EXPECT_EQ(damaged_unpacking.status, 2);
        EXPECT_EQ(damaged_unpacking.err,
                  "decompiling large.sav\ncan't unpack large.sav\nextra bytes after the stream\n");
        EXPECT_EQ(read_file(work + "/output.bin"), old_content);
    }
}

// A damaged save large enough to be written while it is unpacked does not
// open an output.bin that is a FIFO: its reader sees no writer come and go.
// Under wine too, which lets a FIFO of its host stand there: the Windows
// program tells it from a file without opening it.
TEST_F(cli_edges_test, a_damaged_large_save_leaves_a_fifo_output_unopened)
{
    bytes packed = packed_save_of(save_like_bytes(6 << 20, 5));
    packed.push_back(0); // a byte after the end marker
    write_file(work + "/large.sav", packed);
    ASSERT_EQ(mkfifo((work + "/output.bin").c_str(), 0666), 0);
    int reader = open((work + "/output.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    run_result result = run({"-decompile", "large.sav"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "decompiling large.sav\ncan't unpack large.sav\nextra bytes after the stream\n");
    pollfd ready{reader, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "a writer opened output.bin";
    close(reader);
}

// --- inputs whose size says nothing -------------------------------------------

TEST_F(cli_edges_test, an_input_that_says_it_is_empty_is_read_to_its_end)
{
    SKIP_UNLESS_POSIX();
    const bytes version = read_file("/proc/version");
    ASSERT_FALSE(version.empty());
    run_result result = run({"-compile", "/proc/version", "-out", "v.sav"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "compiling /proc/version\n");
    EXPECT_EQ(read_file(work + "/v.sav"), packed_save_of(version));
}

// --- links planted in shared folders ------------------------------------------

namespace {
const char* const protected_symlinks = "/proc/sys/fs/protected_symlinks";

bool set_protected_symlinks(const std::string& value)
{
    FILE* setting = std::fopen(protected_symlinks, "w");
    if (!setting)
        return false;
    bool written = std::fputs(value.c_str(), setting) >= 0;
    return std::fclose(setting) == 0 && written;
}
} // namespace

// Another user's link in a world-writable sticky folder (/tmp) may point at
// a file of root's. With fs.protected_symlinks set, the kernel refuses to
// follow it for root, and so does the tool; without, the tool follows it
// as the kernel does.
TEST_F(cli_edges_test, a_link_the_kernel_will_not_follow_is_not_followed)
{
    SKIP_UNLESS_POSIX();
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another user's link and setting " << protected_symlinks
                     << " needs root";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody";
    std::string before = text(read_file(protected_symlinks));
    if (before.empty())
        GTEST_SKIP() << "no " << protected_symlinks;
    if (!set_protected_symlinks("1\n"))
        GTEST_SKIP() << "can't set " << protected_symlinks;

    const bytes plain = save_like_bytes(3000, 42);
    const bytes precious = {'r', 'o', 'o', 't', '\'', 's'};
    write_file(work + "/plain.bin", plain);
    write_file(work + "/victim.sav", precious);
    make_folder(work + "/shared");
    bool planted = chmod((work + "/shared").c_str(), 01777) == 0 &&
                   symlink("../victim.sav", (work + "/shared/x.sav").c_str()) == 0 &&
                   lchown((work + "/shared/x.sav").c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    run_result refused = run({"-compile", "plain.bin", "-out", "shared/x.sav"});
    bytes after_refused = read_file(work + "/victim.sav");
    run_result followed;
    if (before == "0\n" && set_protected_symlinks("0\n"))
        followed = run({"-compile", "plain.bin", "-out", "shared/x.sav"});
    EXPECT_TRUE(set_protected_symlinks(before));
    ASSERT_TRUE(planted);

    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "compiling plain.bin\ncan't write shared/x.sav\nno permission\n");
    EXPECT_EQ(after_refused, precious);
    // Where the setting was off, the same link is followed.
    if (followed.status != -1) {
        EXPECT_EQ(followed.status, 0);
        EXPECT_EQ(read_file(work + "/victim.sav"), packed_save_of(plain));
    }
    struct stat link {};
    ASSERT_EQ(lstat((work + "/shared/x.sav").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(tree(work),
              (std::vector<std::string>{"plain.bin", "shared/", "shared/x.sav", "victim.sav"}));
}
