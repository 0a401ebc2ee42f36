/*
 * Runs the program under test as a child process and gathers what a test compares: its exit
 * status, its two output streams and the files it leaves in the work folder. Environment variables
 * choose the program, the words put before it and the target whose path and line-end forms are
 * expected. A start goes through start_command, which sends the child's output into two files in
 * the capture folder; finish then waits for the child and reads them back. Every start truncates
 * those same two files, so one run has to be finished and its output read before the next one
 * starts.
 */
#include "cli_support.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The variable is read afresh at each call, so unprivileged_user can swap in its copy by changing
// the environment. An empty value counts as unset.
std::string program()
{
    const char* setting = std::getenv("CORVANE_PROGRAM");
    return setting && *setting ? setting : CORVANE_DEFAULT_PROGRAM;
}

// Splits the setting at spaces, without any quoting: "emu  -x y" gives the three words emu, -x and
// y. The closing null is handled like a space so that the last word is stored too, and an unset
// variable gives an empty list.
std::vector<std::string> runner()
{
    std::vector<std::string> words;
    const char* setting = std::getenv("CORVANE_RUNNER");
    std::string word;
    for (const char* c = setting ? setting : "";; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*c == '\0')
                break;
        } else {
            word += *c;
        }
    }
    return words;
}

bool emulated()
{
    return !runner().empty();
}

bool windows_target()
{
    const char* setting = std::getenv("CORVANE_TARGET");
    return setting && std::string(setting) == "windows";
}

// Turns every "/" in the text, so it works on whole message lines as well as on paths.
std::string on_target(std::string text)
{
    if (windows_target())
        std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// For the Windows target "A/B.sav" becomes "a/B.sav": rfind gives 1, so positions 0 and 1 are
// lower-cased and the file name is left. "A/B/" becomes "a/b/". The path must not be empty there,
// because back() needs a character.
std::string as_created(std::string path)
{
    if (!windows_target())
        return path;
    // Folders run up to the last "/" (npos + 1 is 0: no folder at all); a
    // path that ends in "/" is a folder itself.
    std::string::size_type folders_end = path.back() == '/' ? path.size() : path.rfind('/') + 1;
    for (std::string::size_type i = 0; i < folders_end; ++i)
        path[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
    return path;
}

// Each search starts from the front again, so "a\r\r\n" ends as "a\n", while a \r with no \n after
// it stays. Tests of exact line ends use raw_err() instead.
std::string lines_of(std::string text)
{
    if (windows_target()) {
        std::string::size_type at;
        while ((at = text.find("\r\n")) != std::string::npos)
            text.erase(at, 1);
    }
    return text;
}

std::string text_of(const std::string& path)
{
    bytes content = read_file(path);
    return std::string(content.begin(), content.end());
}

// The date is held only to its length of 11 characters, from offset 9 to 19; its text is not
// compared. The size test comes first because compare() throws when its offset lies past the end.
bool is_usage(const std::string& out)
{
    const std::string rest = "Usage: morlex <common-options> <format-specific-options> "
                             "<input-objects>\n\nCommon options:\n -decompile\tunpack save\n"
                             " -compile pack save\n -out outfile\n";
    // "Corvane (" + a date such as "Dec 22 2026" + ")\n"
    return out.size() == 9 + 11 + 2 + rest.size() && out.compare(0, 9, "Corvane (") == 0 &&
           out.compare(20, 2, ")\n") == 0 && out.compare(22, std::string::npos, rest) == 0;
}

// Lists a folder, with a closing "/", ahead of its contents. lstat does not follow links, so a
// link to a folder is listed as a plain entry and not entered. An entry that vanishes before lstat
// keeps the zeroed mode and is listed as a file.
std::vector<std::string> tree(const std::string& root, const std::string& prefix)
{
    std::vector<std::string> paths;
    for (const std::string& name : folder_entries(root + "/" + prefix)) {
        std::string relative = prefix + name;
        struct stat file {};
        lstat((root + "/" + relative).c_str(), &file);
        if (S_ISDIR(file.st_mode)) {
            paths.push_back(relative + "/");
            for (const std::string& inner : tree(root, relative + "/"))
                paths.push_back(inner);
        } else {
            paths.push_back(relative);
        }
    }
    return paths;
}

// Sleeps up to 1000 times for 10 ms, then returns the last listing whether it matches or not, so
// the caller still has to compare it. The expected paths must be in the order that tree() gives.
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

// Applies to the calling process and is inherited through fork and exec. The hard limit drops to 0
// as well, so an unprivileged process can't raise it again.
void without_core_files()
{
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
}

void cli_fixture::SetUp()
{
    temp_folder_test::SetUp();
    // The captures get a folder of their own outside the work folder, so tree(work) doesn't list
    // them.
    char capture[] = "/tmp/corvane-capture-XXXXXX";
    ASSERT_NE(mkdtemp(capture), nullptr);
    capture_ = capture;
    ASSERT_EQ(mkdir("work", 0777), 0);
    work = path("work");
}

void cli_fixture::TearDown()
{
    remove_tree(capture_);
    temp_folder_test::TearDown();
}

// The limit is set in the child only, so the test process keeps its own; zero or less means no
// limit. With a runner it covers the runner's memory too, since that is the process being started.
pid_t cli_fixture::start(const std::vector<std::string>& arguments, long address_space_limit)
{
    return start_with(arguments, [=] {
        if (address_space_limit > 0) {
            struct rlimit limit {
                rlim_t(address_space_limit), rlim_t(address_space_limit)
            };
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(125);
        }
    });
}

run_result cli_fixture::finish(pid_t child)
{
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return finished(status);
}

run_result cli_fixture::finished(int status)
{
    run_result result;
    // An exit with 2 gives 2, and an end by SIGKILL (9) gives -9, so a negative status always
    // means a signal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    result.out = lines_of(text_of(capture_ + "/out"));
    result.err = lines_of(text_of(capture_ + "/err"));
    // qemu-user reports a signal that ends its program on the program's
    // error stream; that line is the emulator's, not the program's.
    if (under_qemu() && result.status < 0) {
        std::string::size_type at = result.err.find("qemu: uncaught target signal ");
        if (at != std::string::npos && (at == 0 || result.err[at - 1] == '\n'))
            result.err.erase(at, result.err.find('\n', at) + 1 - at);
    }
    return result;
}

namespace {

// The first line of a file in /proc, without its line end ("" if none).
std::string proc_line(const std::string& path)
{
    char line[512] = "";
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(line, sizeof line, file))
            line[0] = '\0';
        std::fclose(file);
    }
    return std::string(line, std::strcspn(line, "\n"));
}

// Each thread of `process` with its name, state and what it waits in
// (wchan), for the failure that a run which never ends gives: a hang is
// then told by where it stands.
std::string threads_of(pid_t process)
{
    std::string tasks = "/proc/" + std::to_string(process) + "/task";
    std::string text;
    DIR* listing = opendir(tasks.c_str());
    if (!listing)
        return text;
    while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string task = tasks + "/" + entry->d_name;
        std::string stat = proc_line(task + "/stat");
        // The thread name stands in brackets and may itself hold a ")", so the last one is taken:
        // in "12 (a) b) S 1" it is at 8 and the state letter at 10.
        std::string::size_type name_end = stat.rfind(')');
        text += std::string("\n  thread ") + entry->d_name + " " + proc_line(task + "/comm") +
                ": state " +
                (name_end != std::string::npos && name_end + 2 < stat.size()
                     ? stat.substr(name_end + 2, 1)
                     : "?") +
                ", waiting in " + proc_line(task + "/wchan");
    }
    closedir(listing);
    return text;
}

} // namespace

run_result cli_fixture::finish_within(pid_t child, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Zeroed on each round, so si_pid equals the child only once waitid has reported its end.
        siginfo_t info{};
        // Looks without reaping: finish() reaps.
        if (waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // The threads are listed before the kill, while they still show where they wait.
            // finish() then reaps the killed child, and the result has status -9.
            ADD_FAILURE() << "the run was still going after " << limit.count() << " ms"
                          << threads_of(child);
            kill(child, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return finish(child);
}

// Call this before the run starts, as files created earlier raise no event. The descriptor goes to
// wait_for_temporary_output(), which closes it.
int cli_fixture::watch_work_folder()
{
    int watch = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, work.c_str(), IN_CREATE), 0);
    return watch;
}

// Whether `child` holds a file open in `folder` that has no name yet: an
// unnamed new file reads as "FOLDER/#INODE (deleted)" in /proc.
bool holds_unnamed_file_in(pid_t child, const std::string& folder)
{
    std::string descriptors = "/proc/" + std::to_string(child) + "/fd";
    DIR* listing = opendir(descriptors.c_str());
    if (!listing)
        return false;
    const std::string prefix = folder + "/#", suffix = " (deleted)";
    bool found = false;
    while (dirent* entry = readdir(listing)) {
        char target[4096];
        ssize_t length = readlinkat(dirfd(listing), entry->d_name, target, sizeof target);
        // readlinkat adds no closing null, and a length that fills the buffer may mean a cut-off
        // target. "." and ".." are no links, so they fail here and are passed over.
        if (length <= 0 || std::size_t(length) >= sizeof target)
            continue;
        std::string name(target, std::size_t(length));
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found = true;
    }
    closedir(listing);
    return found;
}

bool cli_fixture::wait_for_temporary_output(int watch, pid_t child)
{
    // /proc shows paths with links resolved, so the prefix compared with them has to be resolved
    // too.
    char* real = realpath(work.c_str(), nullptr);
    std::string real_work = real ? real : work;
    std::free(real);
    alignas(inotify_event) char events[4096];
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no temporary output appeared";
            break;
        }
        // A named temporary file shows in the folder, an unnamed one only
        // among the program's descriptors.
        seen = holds_unnamed_file_in(child, real_work);
        pollfd ready{watch, POLLIN, 0};
        // The 1 ms wait paces the loop, and a failed read gives -1, which leaves the event loop
        // below with nothing to do.
        ssize_t got = poll(&ready, 1, seen ? 0 : 1) == 1 ? read(watch, events, sizeof events) : 0;
        for (char* at = events; at < events + got && !seen;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            seen = event->len > 0 && event->name[0] == '.';
            // Events vary in length: the header is followed by len bytes of name, padding
            // included.
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    return seen;
}

pid_t cli_fixture::start_with(const std::vector<std::string>& arguments,
                              const std::function<void()>& in_child)
{
    std::vector<std::string> words = runner();
    words.push_back(program());
    words.insert(words.end(), arguments.begin(), arguments.end());
    return start_command(words, in_child);
}

// The words are taken by value because argv points into their characters, which must be writable
// and live until the exec. There must be at least one word.
pid_t cli_fixture::start_command(std::vector<std::string> words,
                                 const std::function<void()>& in_child)
{
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::string out_path = capture_ + "/out", err_path = capture_ + "/err";

    // Otherwise the fork would copy pending stdio text into the child, where it could be written a
    // second time.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // The capture files are opened before in_child runs, because a child that has given up
        // root could no longer enter the capture folder. Status 125 means that this preparation
        // failed, 127 that the exec did.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(work.c_str()) != 0)
            _exit(125);
        if (out > 2)
            close(out);
        if (err > 2)
            close(err);
        // Start as from an interactive shell, whatever this test got.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            signal(signal_number, SIG_DFL);
        in_child();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    EXPECT_GT(child, 0);
    return child;
}

bool locale_exists(const std::string& name)
{
    locale_t locale = newlocale(LC_ALL_MASK, name.c_str(), locale_t(0));
    if (locale == locale_t(0))
        return false;
    freelocale(locale);
    return true;
}

std::string message_bytes(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += on_target(line) + (windows_target() ? "\r\n" : "\n");
    return text;
}

run_result cli_fixture::run_in_locale(const std::string& locale,
                                      const std::vector<std::string>& arguments)
{
    // Only the child's environment changes: after the fork, before the exec
    // (setenv is safe there, as the test process runs no other thread).
    pid_t child = start_with(arguments, [&] {
        // LC_ALL and the single LC_ variables take precedence over LANG, so a leftover one would
        // override the locale set below.
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_NUMERIC",
                                 "LC_TIME", "LC_MONETARY", "LC_PAPER", "LC_NAME", "LC_ADDRESS",
                                 "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"})
            unsetenv(name);
        setenv("LANG", locale.c_str(), 1);
    });
    return finish(child);
}

std::string cli_fixture::raw_err() const
{
    return text_of(capture_ + "/err");
}

// Does nothing unless the test runs as root. saved_program_ stays empty then, and also when there
// is no "nobody" account; the other methods read that as "no change of user".
unprivileged_user::unprivileged_user(const std::string& test_folder, const std::string& work)
{
    if (geteuid() != 0)
        return;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) {
        ready_ = false;
        return;
    }
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    saved_program_ = program();
    // The other user must be able to enter the test folder and write in the work folder. The
    // program is copied in so that it can be reached there, and program() returns the copy until
    // the destructor runs.
    EXPECT_EQ(chmod(test_folder.c_str(), 0755), 0);
    EXPECT_EQ(chmod(work.c_str(), 0777), 0);
    std::string copy = test_folder + "/corvane";
    write_file(copy, read_file(saved_program_));
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
    EXPECT_EQ(setenv("CORVANE_PROGRAM", copy.c_str(), 1), 0);
}

unprivileged_user::~unprivileged_user()
{
    if (!saved_program_.empty())
        setenv("CORVANE_PROGRAM", saved_program_.c_str(), 1);
}

// Hands the path over to the other user and tells whether that worked; it does not merely ask who
// the owner is.
bool unprivileged_user::owns(const std::string& path) const
{
    return saved_program_.empty() || chown(path.c_str(), uid_, gid_) == 0;
}

std::function<void()> unprivileged_user::in_child() const
{
    if (saved_program_.empty())
        return [] {};
    // Copies of the ids are captured rather than this object, so the returned function may outlive
    // it.
    uid_t uid = uid_;
    gid_t gid = gid_;
    return [uid, gid] {
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(125);
    };
}
