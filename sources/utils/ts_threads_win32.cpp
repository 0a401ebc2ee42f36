// Threads and processors on Windows.
#include "ts_threads.h"

#include <utility>

#include <windows.h>

namespace tessra {

unsigned processor_count()
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    unsigned count = 0;
    for (; process_mask; process_mask &= process_mask - 1)
        ++count;
    return count > 0 ? count : 1;
}

int leave_processor(int)
{
    // Threads stay where the system puts them.
    return -1;
}

std::thread start_helper_thread(std::function<void()> work)
{
    // A console control event comes on a thread of its own, whatever the
    // others do: there is nothing to block.
    return std::thread(std::move(work));
}

} // namespace tessra
