// The end-to-end harness: runs the built program in a fresh folder and
// captures what it prints, its exit status and the files it leaves. The
// program is CORVANE_PROGRAM, run through CORVANE_RUNNER (an emulator, say)
// when that is set; CORVANE_TARGET=windows says it is a Windows build.
#pragma once

#include "test_support.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

std::string program();
// CORVANE_RUNNER split into words; empty when the program runs natively.
std::vector<std::string> runner();
bool emulated();

// CORVANE_TARGET=windows: the program is a Windows build, with "\\" between
// folders, folders made in lower case, and CRLF line ends.
bool windows_target();

// A path or message written with "/", as the target writes it.
std::string on_target(std::string text);

// A path below the test folder written with "/", as the target creates it:
// on Windows each folder on it is made in lower case.
std::string as_created(std::string path);

// The program's text output, with CRLF line ends read as LF.
std::string lines_of(std::string text);

std::string text_of(const std::string& path);

// The usage text, whatever the build date in its first line.
bool is_usage(const std::string& out);

// Every path under `root`, folders with a trailing "/".
std::vector<std::string> tree(const std::string& root, const std::string& prefix = "");

// The files under `root` as tree() gives them, once they are `expected` or
// after ten seconds whatever they are then. Under wine a temporary file
// marked for deletion goes when wineserver closes the ended process's
// handles, which may come just after the process is seen to end.
std::vector<std::string> settled_tree(const std::string& root,
                                      const std::vector<std::string>& expected);

// For start_with(): no core file, whatever signal ends the run.
void without_core_files();

// True when this machine has the locale `name` ("ja_JP.UTF-8").
bool locale_exists(const std::string& name);

// `lines` as the program writes them to a file: each with the target's line
// end (CRLF on Windows), folders separated as on the target.
std::string message_bytes(const std::vector<std::string>& lines);

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // the exit status, or minus the signal that ended the run
};

// What each end-to-end file's own fixture is made from: the program run in
// `work`, a fresh folder, and what it printed kept apart from the files.
class cli_fixture : public temp_folder_test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program in `work`, under an address-space limit when one
    // is given.
    pid_t start(const std::vector<std::string>& arguments, long address_space_limit = 0);
    run_result finish(pid_t child);
    // What a run that the test reaped itself printed, with its wait status.
    run_result finished(int wait_status);
    // finish(), except that a run still going after `limit` is killed, with
    // a test failure.
    run_result finish_within(pid_t child, std::chrono::milliseconds limit);
    run_result run(const std::vector<std::string>& arguments, long address_space_limit = 0)
    {
        return finish(start(arguments, address_space_limit));
    }

    // Runs the program with LANG set to `locale` ("ja_JP.UTF-8") and no
    // LC_ variable to override it, as started from a shell in that locale.
    run_result run_in_locale(const std::string& locale, const std::vector<std::string>& arguments);

    // What the last finished run wrote to its error stream, byte for byte
    // (line ends as written).
    std::string raw_err() const;

    // Starts the program and calls act(child) as soon as it creates its
    // temporary output (unnamed, or a name that begins with "."), while it
    // writes.
    template <typename Action>
    pid_t start_and_when_writing(const std::vector<std::string>& arguments, Action act)
    {
        return start_with_and_when_writing(
            arguments, [] {}, act);
    }

    // Starts the program as start() does, with in_child() called in the
    // child just before the program takes over: to give it another standard
    // output, a limit, another user. in_child may only use calls that are
    // safe after fork().
    pid_t start_with(const std::vector<std::string>& arguments,
                     const std::function<void()>& in_child);
    run_result run_with(const std::vector<std::string>& arguments,
                        const std::function<void()>& in_child)
    {
        return finish(start_with(arguments, in_child));
    }
    // Runs `command` (a program and its arguments, no runner) as start()
    // runs the program: in `work`, its output captured.
    run_result run_command(const std::vector<std::string>& command)
    {
        return finish(start_command(command, [] {}));
    }
    // run_command() with in_child() as in start_with().
    run_result run_command_with(const std::vector<std::string>& command,
                                const std::function<void()>& in_child)
    {
        return finish(start_command(command, in_child));
    }
    // start_and_when_writing() with in_child() as in start_with().
    template <typename Action>
    pid_t start_with_and_when_writing(const std::vector<std::string>& arguments,
                                      const std::function<void()>& in_child, Action act)
    {
        int watch = watch_work_folder();
        pid_t child = start_with(arguments, in_child);
        if (wait_for_temporary_output(watch, child))
            act(child);
        return child;
    }

    // The folder the program runs in, inside the test's folder.
    std::string work;

private:
    pid_t start_command(std::vector<std::string> command, const std::function<void()>& in_child);
    int watch_work_folder();
    // Waits until `child` writes its output: a name that begins with "." is
    // created in `work`, or the child holds an unnamed new file there.
    // Closes `watch`. False, with a test failure, when neither appears.
    bool wait_for_temporary_output(int watch, pid_t child);

    std::string capture_;
};

// Runs the program as an ordinary user: as itself when the suite is not
// root, otherwise as nobody, from a copy of the program in `test_folder`
// that nobody may run wherever the build is, and with `work` open to
// nobody. CORVANE_PROGRAM names that copy while this lives.
class unprivileged_user {
public:
    unprivileged_user(const std::string& test_folder, const std::string& work);
    ~unprivileged_user();
    unprivileged_user(const unprivileged_user&) = delete;
    unprivileged_user& operator=(const unprivileged_user&) = delete;

    // False when the suite is root and there is no user nobody.
    bool ready() const { return ready_; }
    // Gives `path` to the user.
    bool owns(const std::string& path) const;
    // What the child does to become the user (for cli_fixture::start_with).
    std::function<void()> in_child() const;

private:
    bool ready_ = true;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string saved_program_;
};
