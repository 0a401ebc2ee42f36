// Threads and processors: how many processors the process may use, moving
// a thread off a busy one, and starting the tool's helper threads.
#pragma once

#include <functional>
#include <thread>

namespace tessra {

// How many processors this process may run on (at least 1).
unsigned processor_count();

// Moves the calling thread off processor `processor` when it runs there
// and may run on another, and returns the processor it then runs on, or -1
// where the platform does not tell; with -1, only tells. A thread started
// by a busy thread may be put on that thread's processor and left there
// to share it while another processor stays idle; the new thread calls
// this with its starter's processor.
int leave_processor(int processor);

// Starts a thread that runs `work`, as std::thread does (std::system_error
// when it cannot), with every signal blocked where the platform has them,
// but the faults its own instructions raise (SIGBUS, SIGSEGV, SIGFPE,
// SIGILL): a signal that ends the run is then taken by the thread that
// opened the output, which knows whether it is still to be removed or
// already in place, while a page of a mapped file lost under any thread
// meets the handler that makes the run fail as it should. Every thread the
// tool starts besides its first is started so.
std::thread start_helper_thread(std::function<void()> work);

} // namespace tessra
