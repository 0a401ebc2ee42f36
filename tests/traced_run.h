// Runs of the program that the test stops at chosen moments, through
// ptrace: at a system call of its first thread (to cut a file short at an
// exact point, or to make a call fail or succeed as the kernel might), or
// at each thread it starts (to read the thread's signal mask once the
// thread has set it). The moments are the program's own steps, so no
// outcome depends on how fast the machine is. Linux on x86-64 only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Why runs cannot be traced here, or "" when they can.
std::string why_runs_cannot_be_traced();

// For start_with(): the program is traced from its start.
void trace_from_start();

// The first thread of a run started with trace_from_start(), stopped at its
// system calls. The run is let go at the destructor if the test did not.
class syscall_stops {
public:
    explicit syscall_stops(pid_t child); // waits for the program's start
    ~syscall_stops();
    syscall_stops(const syscall_stops&) = delete;
    syscall_stops& operator=(const syscall_stops&) = delete;

    using arguments = std::array<std::uint64_t, 6>;

    // Runs to the entry of the next call `number` whose arguments `match`
    // takes (any, without one); false when the run ended or was let go.
    bool to_entry(long number, const std::function<bool(const arguments&)>& match = nullptr);
    // At an entry: the arguments of the call.
    const arguments& args() const { return args_; }
    // At an entry: runs the call, to its exit; false when the run ended.
    bool to_exit();
    // At an entry: the call is not made, and the program sees `result`
    // (minus an errno value for a failure); stops at its exit.
    bool skip(long result);
    // Lets the run go on untraced.
    void let_go();

private:
    bool resume_to_stop(); // to the next system-call stop
    pid_t child_;
    bool traced_ = true;
    arguments args_{};
};

// What the threads of a traced run showed.
struct thread_masks {
    std::vector<std::uint64_t> helpers; // each helper thread's SigBlk, as it began its work
    int wait_status = 0;                // the run's, as waitpid gives it: the run is reaped
    bool signal_never_came = false;     // the helper was let go after a minute without it
};

// Traces every thread of `child` (started with trace_from_start()) to its
// end, and reaps it. Each thread it starts is stopped once it has set its
// signal mask, and the mask read. At the first, `signal_number` is sent to
// the run, and that thread held until the signal has come to the first
// thread: the run cannot end before it, whatever the machine's load.
thread_masks trace_helper_masks(pid_t child, int signal_number);
