/*
 * Follows a child process with ptrace, either to stop it at chosen system calls or to collect the
 * signal masks of its helper threads. The child calls trace_from_start() before its exec, and the
 * parent takes the stop at that exec and sets its options. A syscall_stops object then moves the
 * child from stop to stop until it is let go, while trace_helper_masks() runs it to its end in one
 * call. Where TRACED_RUNS is 0, no stop is ever reported.
 */
#include "traced_run.h"

#include "cli_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__) && defined(__x86_64__)
// Limited to x86-64 because skip() changes that processor's registers by name.
#define TRACED_RUNS 1
#else
#define TRACED_RUNS 0
#endif

namespace {

#if TRACED_RUNS
// The kernel's struct ptrace_syscall_info (PTRACE_GET_SYSCALL_INFO), which
// the C library's header does not give, as far as its entry part: an
// exit's fields come where the entry's number does.
struct syscall_info {
    std::uint8_t op; // 1: entry, 2: exit
    std::uint8_t pad[3];
    std::uint32_t arch;
    std::uint64_t instruction_pointer;
    std::uint64_t stack_pointer;
    struct {
        std::uint64_t nr;
        std::uint64_t args[6];
    } entry;
};
constexpr std::uint8_t at_entry = 1, at_exit = 2;

bool stopped_at(pid_t thread, syscall_info& info)
{
    // A positive result is the number of bytes the kernel has to give. The stop may still be
    // neither an entry nor an exit, so callers look at `op`.
    return ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info) > 0;
}

// The first stop of a program started with trace_from_start(): its exec.
bool traced_exec(pid_t child, long options)
{
    int status = 0;
    // PTRACE_O_EXITKILL has the kernel kill the child if the tracer ends first, so no stopped
    // program is left behind.
    return waitpid(child, &status, 0) == child && WIFSTOPPED(status) &&
           WSTOPSIG(status) == SIGTRAP &&
           ptrace(PTRACE_SETOPTIONS, child, nullptr, options | PTRACE_O_EXITKILL) == 0;
}

// The signals thread `task` of `pid` blocks (SigBlk), or ~0 when unread.
std::uint64_t signal_mask_of(pid_t pid, pid_t task)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/status";
    std::FILE* status = std::fopen(path.c_str(), "r");
    // Kept when the file or its SigBlk line can't be read. In a mask that was read, bit n - 1
    // stands for signal n: 4002 in hexadecimal blocks signals 2 and 15.
    unsigned long long mask = ~0ull;
    if (!status)
        return mask;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "SigBlk: %llx", &mask) == 1)
            break;
    std::fclose(status);
    return mask;
}
#endif

} // namespace

std::string why_runs_cannot_be_traced()
{
#if !TRACED_RUNS
    return "the tracer reads the system calls of x86-64 Linux";
#else
    if (windows_target() || emulated())
        return "the program runs under an emulator, whose calls would be traced";
    if (std::getenv("CORVANE_ASAN"))
        return "AddressSanitizer makes calls of its own";
    // Tries ptrace on a throwaway child. Without WUNTRACED, waitpid reports a stop only for a
    // traced child, so seeing one shows that tracing works.
    pid_t probe = fork();
    if (probe == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    bool stopped = probe > 0 && waitpid(probe, &status, 0) == probe && WIFSTOPPED(status);
    if (probe > 0) {
        kill(probe, SIGKILL);
        // The first wait saw just the stop, so the killed child has still to be reaped.
        if (stopped)
            waitpid(probe, &status, 0);
    }
    return stopped ? "" : "ptrace is not allowed here";
#endif
}

void trace_from_start()
{
#if TRACED_RUNS
    // Runs in the child: _exit leaves alone the stdio buffers copied from the parent, which would
    // otherwise be written twice.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(124);
#endif
}

syscall_stops::syscall_stops(pid_t child) : child_(child)
{
#if TRACED_RUNS
    // PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from a
    // real SIGTRAP. If this fails, traced_ stays false and the later calls return false.
    traced_ = traced_exec(child, PTRACE_O_TRACESYSGOOD);
#else
    traced_ = false;
#endif
}

syscall_stops::~syscall_stops()
{
    let_go();
}

// Runs the child to its next system call entry or exit. False means that it ended or can't be
// followed, and later calls then return false at once.
bool syscall_stops::resume_to_stop()
{
#if TRACED_RUNS
    int pending = 0;
    while (traced_) {
        // Hands back the signal that caused the last stop; with 0 here the program would never get
        // it.
        if (ptrace(PTRACE_SYSCALL, child_, nullptr, reinterpret_cast<void*>(long(pending))) != 0)
            break;
        pending = 0;
        // Looks first: a run that ended is left for the harness to reap.
        siginfo_t info{};
        if (waitid(P_PID, id_t(child_), &info, WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0 ||
            info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
            break;
        int status = 0;
        if (waitpid(child_, &status, __WALL) != child_ || !WIFSTOPPED(status))
            break;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80))
            return true;
        pending = WSTOPSIG(status); // a signal for the program: delivered as it came
    }
#endif
    traced_ = false;
    return false;
}

// Stops before the matching call has run, with its arguments left in args_. An empty `match` takes
// the first call with that number; false means the program ended without one.
bool syscall_stops::to_entry(long number, const std::function<bool(const arguments&)>& match)
{
#if TRACED_RUNS
    while (resume_to_stop()) {
        syscall_info info{};
        if (!stopped_at(child_, info) || info.op != at_entry || long(info.entry.nr) != number)
            continue;
        for (int i = 0; i < 6; ++i)
            args_[std::size_t(i)] = info.entry.args[i];
        if (!match || match(args_))
            return true;
    }
#endif
    (void)number;
    (void)match;
    return false;
}

// From an entry stop, this lets the call run and stops before the program sees its result.
bool syscall_stops::to_exit()
{
#if TRACED_RUNS
    while (resume_to_stop()) {
        syscall_info info{};
        if (stopped_at(child_, info) && info.op == at_exit)
            return true;
    }
#endif
    return false;
}

// Must be called at an entry stop. The result is the kernel's raw value, so a failure is a
// negative error number: -5 reaches a C library caller as -1 with errno set to EIO.
bool syscall_stops::skip(long result)
{
#if TRACED_RUNS
    user_regs_struct regs{};
    if (!traced_ || ptrace(PTRACE_GETREGS, child_, nullptr, &regs) != 0)
        return false;
    // With no valid number the kernel runs nothing, but the exit stop still comes. The result can
    // be set only there, since the kernel writes its own into rax first.
    regs.orig_rax = ~0ull; // no call
    if (ptrace(PTRACE_SETREGS, child_, nullptr, &regs) != 0 || !to_exit() ||
        ptrace(PTRACE_GETREGS, child_, nullptr, &regs) != 0)
        return false;
    regs.rax = static_cast<unsigned long long>(result);
    return ptrace(PTRACE_SETREGS, child_, nullptr, &regs) == 0;
#else
    (void)result;
    return false;
#endif
}

void syscall_stops::let_go()
{
#if TRACED_RUNS
    // Detaching lets the child run on untraced. After a failed resume traced_ is already false, so
    // nothing is detached.
    if (traced_)
        ptrace(PTRACE_DETACH, child_, nullptr, nullptr);
#endif
    traced_ = false;
}

// Holds the first helper thread once it has set its mask, signals the process, and frees the
// helper when the main thread takes the signal. The signal thus comes while a helper with a known
// mask exists.
thread_masks trace_helper_masks(pid_t child, int signal_number)
{
    thread_masks seen;
#if TRACED_RUNS
    // PTRACE_O_TRACECLONE attaches new threads by themselves, each beginning with a stop.
    if (!traced_exec(child, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE)) {
        waitpid(child, &seen.wait_status, 0);
        return seen;
    }
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    std::set<pid_t> started;          // helpers stopped at least once
    std::map<pid_t, long> in_call;    // the call each helper is in
    pid_t held = 0;                   // the first helper, until the signal came
    bool sent = false;
    // Only a run that never takes the signal holds its helper this long.
    auto held_since = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        // Waits for any thread, so another child of the caller would be taken here too. While a
        // helper is held it only polls, so that the time limit below can be checked.
        pid_t thread = waitpid(-1, &status, __WALL | (held ? WNOHANG : 0));
        if (thread == 0) {
            // Freeing the helper lets the run go on, and the result records that the signal didn't
            // come.
            if (std::chrono::steady_clock::now() - held_since > std::chrono::seconds(60)) {
                seen.signal_never_came = true;
                ptrace(PTRACE_DETACH, held, nullptr, nullptr);
                held = 0;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        if (thread < 0)
            break;
        // A helper's end is passed over; the child's own end gives the final status and leaves the
        // loop.
        if (!WIFSTOPPED(status)) {
            if (thread == child) {
                seen.wait_status = status;
                break;
            }
            continue;
        }
        int stop = WSTOPSIG(status);
        bool event = (status >> 16) != 0; // a thread started
        if (thread == child) {
            int deliver = 0;
            // Clone events and trace traps come from the tracing itself and aren't passed on;
            // other signals are delivered.
            if (!event && stop != SIGTRAP && stop != (SIGTRAP | 0x80)) {
                deliver = stop;
                if (stop == signal_number && held) {
                    ptrace(PTRACE_DETACH, held, nullptr, nullptr);
                    held = 0;
                }
            }
            ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(long(deliver)));
            continue;
        }
        // No signal is passed on here, since the stop comes from tracing and not from the program.
        if (started.insert(thread).second || event) {
            // Its first stop, or one that starts a thread of its own.
            ptrace(PTRACE_SYSCALL, thread, nullptr, nullptr);
            continue;
        }
        if (stop != (SIGTRAP | 0x80)) {
            ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(long(stop)));
            continue;
        }
        syscall_info info{};
        if (!stopped_at(thread, info)) {
            ptrace(PTRACE_SYSCALL, thread, nullptr, nullptr);
            continue;
        }
        if (info.op == at_entry) {
            // Remembered because an exit stop doesn't tell which call it ends.
            in_call[thread] = long(info.entry.nr);
            ptrace(PTRACE_SYSCALL, thread, nullptr, nullptr);
            continue;
        }
        if (info.op != at_exit || in_call[thread] != SYS_rt_sigprocmask) {
            ptrace(PTRACE_SYSCALL, thread, nullptr, nullptr);
            continue;
        }
        // The thread has set the mask it works with (the C library's
        // start of a thread blocks everything until then).
        seen.helpers.push_back(signal_mask_of(child, thread));
        // Only the first helper is held and triggers the signal. Later ones are detached after
        // their mask is read, so each helper adds one mask at most.
        if (!sent) {
            sent = true;
            held = thread;
            held_since = std::chrono::steady_clock::now();
            kill(child, signal_number);
        } else {
            ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
        }
    }
#else
    (void)signal_number;
    // The child is still reaped, so the caller gets its status even without any masks.
    waitpid(child, &seen.wait_status, 0);
#endif
    return seen;
}
