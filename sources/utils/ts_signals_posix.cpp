// The end of a run on POSIX systems: the signals that would end the
// process while an output is open, and the commit hold.
//
// While an output is open, every signal that would end the process meets a
// handler that first removes the unfinished temporary file, then lets the
// signal take the course it would have taken: the process ends by it. A
// signal ignored when the output was opened (nohup, a background job) stays
// ignored. SIGXFSZ is ignored while writing, so that a file-size limit
// fails the write instead of killing the run. While an input or output is
// mapped, SIGBUS meets the same handler, which tells a lost page of it
// from any other bus error, on whichever thread took it: the faults that a
// thread's own instructions raise (SIGBUS, SIGSEGV, SIGFPE, SIGILL) are
// never blocked, on any thread, since the kernel ends the process at once
// for one that comes while blocked.
#include "ts_messages.h"
#include "ts_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tessra {

namespace {

// Catchable signals whose default action ends the process, except SIGXFSZ.
bool ends_the_process(int signal_number)
{
    switch (signal_number) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT: // check_failed's abort() too
    case SIGBUS:
    case SIGFPE:
    case SIGUSR1:
    case SIGSEGV:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGSYS:
#if defined(SIGSTKFLT)
    case SIGSTKFLT:
#endif
#if defined(__linux__) // elsewhere these two may be ignored by default
    case SIGIO:
    case SIGPWR:
#endif
        return true;
    default:
        return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
    }
}

// The signals that faults raise; one may also be sent with kill().
bool is_fault_signal(int signal_number)
{
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
           signal_number == SIGFPE;
}

// Faults that the running instruction raises: the kernel raises them again
// when the handler returns, with what they carry, for whoever handles them
// next (a sanitizer, say).
bool is_fault(int signal_number, const siginfo_t& info)
{
    return info.si_code > 0 && is_fault_signal(signal_number);
}

bool is_ignored(const struct sigaction& action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

// The signals that end the process, and SIGXFSZ.
const sigset_t& fatal_signals()
{
    static const sigset_t set = [] {
        sigset_t signals;
        sigemptyset(&signals);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (ends_the_process(signal_number) || signal_number == SIGXFSZ)
                sigaddset(&signals, signal_number);
        return signals;
    }();
    return set;
}

// The signals a signal_block holds off: those of fatal_signals() but the
// faults a thread's own instructions raise, which would end the process
// at once if they came while blocked (a lost page of a mapped file among
// them).
const sigset_t& blocked_signals()
{
    static const sigset_t set = [] {
        sigset_t signals = fatal_signals();
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (is_fault_signal(signal_number))
                sigdelset(&signals, signal_number);
        return signals;
    }();
    return set;
}

// Per signal: whether this file has set its action, and the action it
// found there, to be put back.
struct signal_slot {
    bool taken = false;
    struct sigaction previous;
};
signal_slot signal_slots[NSIG];

// Set once an output is in place: from then on the fatal signals stay
// blocked until the process exits, so that a run whose new file is in place
// ends with status 0, never by a signal. The next file the process opens,
// should it open one, releases them.
std::atomic<bool> commit_held{false};
sigset_t mask_before_commit;

// The mask cannot hold off the fault signals, so one of them sent from
// outside (kill -BUS) that comes while a signal_block is held or the
// commit holds waits here instead, as the others wait in the mask: it is
// raised again as the last block ends or the hold is released, and is
// lost with the others when the process exits first.
std::atomic<unsigned> blocks_held{0};
std::atomic<int> deferred_signal{0};

static_assert(std::atomic<bool>::is_always_lock_free &&
                  std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the handler's atomics take no lock");

void raise_deferred_signal()
{
    if (int signal_number = deferred_signal.exchange(0))
        raise(signal_number);
}

extern "C" void on_fatal_signal(int signal_number, siginfo_t* info, void* context);

// What the handler cleans up, registered by the file system. They change
// under a signal_block; the handler may walk them on any thread.
ts_list<ts_removable_file> removable_files;
ts_list<ts_mapped_range> mapped_ranges;
unsigned open_outputs = 0;
// The page size, read as the first range is watched: sysconf is not safe
// in the handler.
std::atomic<std::size_t> page_size{0};

static_assert(std::atomic<ts_removable_file*>::is_always_lock_free &&
                  std::atomic<ts_mapped_range*>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free,
              "what the handler walks and marks takes no lock");

void update_signal_actions();

// Whether `address`, where a bus error was raised, is in a page of a
// watched range; the page is then one of zeros, and the range marked.
bool replace_lost_page(const void* address)
{
    const auto* byte = static_cast<const unsigned char*>(address);
    const std::size_t page = page_size.load();
    for (ts_mapped_range* range = mapped_ranges.first(); range;
         range = ts_list<ts_mapped_range>::after(*range)) {
        if (byte < range->start || byte >= range->start + range->size)
            continue;
        // Two threads may lose the same page: each maps zeros there.
        std::size_t offset = std::size_t(byte - range->start) & ~(page - 1);
        int access = range->writable ? PROT_READ | PROT_WRITE : PROT_READ;
        if (mmap(range->start + offset, page, access, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) == MAP_FAILED)
            return false;
        range->lost_page.store(true);
        return true;
    }
    return false;
}

void remove_registered_files()
{
    for (const ts_removable_file* file = removable_files.first(); file;
         file = ts_list<ts_removable_file>::after(*file))
        unlink(file->path);
}

} // namespace

void remove_file_on_signal(ts_removable_file& file)
{
    removable_files.push(file);
}

void dont_remove_file_on_signal(ts_removable_file& file)
{
    removable_files.remove(file);
}

void output_opened()
{
    ++open_outputs;
    update_signal_actions();
}

void output_closed()
{
    --open_outputs;
    update_signal_actions();
}

void watch_mapped_range(ts_mapped_range& range)
{
    static const long size = sysconf(_SC_PAGESIZE);
    TS_CHECK(size > 0);
    page_size.store(static_cast<std::size_t>(size));
    mapped_ranges.push(range);
    update_signal_actions();
}

void unwatch_mapped_range(ts_mapped_range& range)
{
    mapped_ranges.remove(range);
    update_signal_actions();
}

signal_block::signal_block()
{
    static_assert(sizeof(sigset_t) <= sizeof saved_ && alignof(sigset_t) <= alignof(signal_block),
                  "a signal mask fits in a signal_block");
    sigset_t saved;
    TS_CHECK(pthread_sigmask(SIG_BLOCK, &blocked_signals(), &saved) == 0);
    std::memcpy(saved_, &saved, sizeof saved);
    blocks_held.fetch_add(1);
}

signal_block::~signal_block()
{
    if (!hold_) {
        sigset_t saved;
        std::memcpy(&saved, saved_, sizeof saved);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (blocks_held.fetch_sub(1) == 1 && !commit_held.load())
        raise_deferred_signal();
}

void signal_block::hold_until_exit()
{
    if (commit_held.load())
        return;
    hold_ = true;
    commit_held.store(true);
    std::memcpy(&mask_before_commit, saved_, sizeof mask_before_commit);
}

void release_commit_hold()
{
    if (!commit_held.load())
        return;
    commit_held.store(false);
    TS_CHECK(pthread_sigmask(SIG_SETMASK, &mask_before_commit, nullptr) == 0);
    if (blocks_held.load() == 0)
        raise_deferred_signal();
}

namespace {

// Sets or puts back the action of each signal for what is open now:
// `writing` while any output is open, `mapping` while any range is
// watched. Call under a signal_block.
void update_signal_actions()
{
    const bool writing = open_outputs > 0;
    const bool mapping = !mapped_ranges.empty();
    struct sigaction handler {};
    handler.sa_sigaction = on_fatal_signal;
    handler.sa_mask = fatal_signals();
    handler.sa_flags = SA_SIGINFO;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);

    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        bool ends = ends_the_process(signal_number);
        if (!ends && signal_number != SIGXFSZ)
            continue;
        signal_slot& slot = signal_slots[signal_number];
        bool wanted = writing || (signal_number == SIGBUS && mapping);
        if (wanted && !slot.taken) {
            TS_CHECK(sigaction(signal_number, ends ? &handler : &ignore, &slot.previous) == 0);
            slot.taken = true;
            // An ignored signal stays ignored; SIGBUS is taken all the same
            // while an input is mapped, for its lost pages.
            if (ends && is_ignored(slot.previous) && !(signal_number == SIGBUS && mapping)) {
                TS_CHECK(sigaction(signal_number, &slot.previous, nullptr) == 0);
                slot.taken = false;
            }
        } else if (!wanted && slot.taken) {
            TS_CHECK(sigaction(signal_number, &slot.previous, nullptr) == 0);
            slot.taken = false;
        }
    }
}

extern "C" void on_fatal_signal(int signal_number, siginfo_t* info, void*)
{
    // Only a real bus error at an address inside a mapped input or output
    // is a lost page; a SIGBUS sent with kill() is not. It may come on any
    // thread, several at once: the thread it interrupts goes on, so its
    // errno is kept.
    if (signal_number == SIGBUS && info->si_code == BUS_ADRERR) {
        int saved_errno = errno;
        bool replaced = replace_lost_page(info->si_addr);
        errno = saved_errno;
        if (replaced)
            return;
    }
    signal_slot& slot = signal_slots[signal_number];
    bool fault = is_fault(signal_number, *info);
    // SIGBUS, taken for a mapping although it was ignored: ignored it is.
    if (!fault && is_ignored(slot.previous))
        return;
    if (!fault && is_fault_signal(signal_number) &&
        (blocks_held.load() > 0 || commit_held.load())) {
        deferred_signal.store(signal_number);
        return;
    }
    remove_registered_files();
    sigaction(signal_number, &slot.previous, nullptr);
    slot.taken = false;
    // The signal is blocked until this handler returns; then the action put
    // back above ends the process, so its parent sees it ended by it. A
    // fault comes back by itself when the instruction runs again.
    if (!fault)
        raise(signal_number);
}

} // namespace

} // namespace tessra
