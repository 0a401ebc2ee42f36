// The support layer's threads on POSIX: the processors a process may use
// and how a thread leaves one.
#include "ts_threads.h"

#include "posix_test_support.h"

#include <sched.h>

using namespace tessra;

namespace {
// Pins the process to the first `*context` processors it may use, as
// taskset does, and exits with the count the layer reads (99 when the
// pinning failed).
int count_when_pinned(void* context)
{
    int wanted = *static_cast<int*>(context);
    cpu_set_t allowed, pinned;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 99;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    if (sched_setaffinity(0, sizeof pinned, &pinned) != 0)
        return 99;
    return static_cast<int>(processor_count());
}
} // namespace

// Packing uses as many threads as the layer counts processors, so a run
// pinned to some cores counts exactly those.
TEST_F(posix_file_system_test, processor_count_is_the_number_of_cores_the_process_may_use)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int available = CPU_COUNT(&allowed);
    EXPECT_EQ(processor_count(), unsigned(available));
    for (int cores : {1, 2, 3}) {
        if (cores > available)
            continue; // this machine lets the tests use fewer
        SCOPED_TRACE(cores);
        int status = wait_status_of_child(count_when_pinned, &cores);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), cores);
    }
}

// A packing thread leaves its starter's processor this way: it must be
// somewhere else afterwards, and free to run wherever it could before.
TEST_F(posix_file_system_test, leave_processor_moves_the_thread_off_it_and_keeps_its_processors)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const int here = leave_processor(-1);
    ASSERT_GE(here, 0);
    ASSERT_TRUE(CPU_ISSET(here, &before));
    const int moved = leave_processor(here);
    if (CPU_COUNT(&before) >= 2)
        EXPECT_NE(moved, here);
    else
        EXPECT_EQ(moved, here);
    EXPECT_TRUE(CPU_ISSET(moved, &before));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before));

    // The lowest processor, 0 where the process may run there, is left
    // like any other: the thread is put there, then given a second one.
    if (CPU_COUNT(&before) < 2)
        return;
    cpu_set_t lowest_two;
    CPU_ZERO(&lowest_two);
    int lowest = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&lowest_two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            lowest = lowest < 0 ? cpu : lowest;
            CPU_SET(cpu, &lowest_two);
        }
    cpu_set_t only_lowest;
    CPU_ZERO(&only_lowest);
    CPU_SET(lowest, &only_lowest);
    ASSERT_EQ(sched_setaffinity(0, sizeof only_lowest, &only_lowest), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof lowest_two, &lowest_two), 0);
    EXPECT_NE(leave_processor(lowest), lowest);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}
