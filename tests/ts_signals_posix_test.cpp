// The support layer's signals on POSIX: a run ended while it writes
// removes its temporary file first, a signal after the commit waits for
// the exit, and a mapped input's lost pages.
#include "ts_file_system.h"
#include "ts_signals.h"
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

// Replaces save.bin, then is sent the signal `context` points at; exits 0
// when the signal waited for the run to end.
int signal_after_the_commit(void* context)
{
    const int signal_number = *static_cast<const int*>(context);
    without_core_files();
    signal(signal_number, SIG_DFL);
    std::unique_ptr<ts_writer> writer = ts_file_system::get().open_writer("save.bin");
    if (!writer || !writer->write_bytes("new", 3) || !writer->finish())
        return 4;
    kill(getpid(), signal_number);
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
// The fault signals, which no mask may hold off, wait as the others do
// when sent from outside.
TEST_F(posix_file_system_test, a_signal_after_the_output_is_in_place_waits_for_the_exit)
{
    for (int signal_number : {SIGTERM, SIGBUS, SIGSEGV}) {
        SCOPED_TRACE(strsignal(signal_number));
        write_file("save.bin", {'o', 'l', 'd'});
        int status = wait_status_of_child(signal_after_the_commit, &signal_number);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file("save.bin"), (bytes{'n', 'e', 'w'}));
    }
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
