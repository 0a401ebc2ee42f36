// Threads and processors on POSIX systems.
#include "ts_messages.h"
#include "ts_threads.h"

#include <csignal>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace tessra {

unsigned processor_count()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

int leave_processor(int processor)
{
    int now = sched_getcpu();
    cpu_set_t allowed;
    if (processor < 0 || now != processor || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        !CPU_ISSET(processor, &allowed) || CPU_COUNT(&allowed) < 2)
        return now;
    // Leaving the processor out of the thread's set moves the thread at
    // once; the whole set is then given back, and the thread stays where
    // it went until the scheduler has a reason to move it.
    cpu_set_t others = allowed;
    CPU_CLR(processor, &others);
    if (sched_setaffinity(0, sizeof others, &others) != 0)
        return now;
    now = sched_getcpu();
    (void)sched_setaffinity(0, sizeof allowed, &allowed);
    return now;
}

std::thread start_helper_thread(std::function<void()> work)
{
    // A new thread starts with the mask of the thread that starts it, so
    // the signals are blocked here for the moment that takes; one sent
    // meanwhile waits for this thread to unblock it. The faults a thread's
    // own instructions raise stay unblocked: blocked, they would end the
    // process at once, before the handler that turns a lost page of a
    // mapped file into a failed read or write could run.
    sigset_t helpers, before;
    sigfillset(&helpers);
    for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL})
        sigdelset(&helpers, fault);
    TS_CHECK(pthread_sigmask(SIG_SETMASK, &helpers, &before) == 0);
    std::thread started;
    try {
        started = std::thread(std::move(work));
    } catch (const std::system_error&) {
        TS_CHECK(pthread_sigmask(SIG_SETMASK, &before, nullptr) == 0);
        throw;
    }
    TS_CHECK(pthread_sigmask(SIG_SETMASK, &before, nullptr) == 0);
    return started;
}

} // namespace tessra
