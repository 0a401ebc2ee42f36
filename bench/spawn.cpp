// Runs one program and writes its wall time, user and system time (seconds)
// and peak resident memory (KiB) to RESULT:
//   spawn RESULT FOLDER CPUS PROGRAM ARGS...
// CPUS, when not 0, confines the program to the first CPUS processors this
// process may run on: corvane takes as many threads as it may use cores.
// A child's peak memory starts from that of the process it was started
// from, so the benchmark starts each program from this small one, linked
// statically, rather than from itself.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static bool confine(int cpus)
{
    cpu_set_t allowed, chosen;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return CPU_COUNT(&chosen) == cpus && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

int main(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    int cpus = std::atoi(argv[3]);
    // The child inherits the affinity of this process, which does nothing else.
    if (cpus > 0 && !confine(cpus))
        return 2;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = vfork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(argv[2]) != 0)
            _exit(126);
        execv(argv[4], argv + 4);
        _exit(127);
    }
    int status;
    rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return 2;
    clock_gettime(CLOCK_MONOTONIC, &end);
    FILE* result = std::fopen(argv[1], "w");
    if (!result)
        return 2;
    std::fprintf(result, "%d %.6f %.6f %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128,
                 double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9,
                 double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6,
                 double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6,
                 usage.ru_maxrss);
    return std::fclose(result) == 0 ? 0 : 2;
}
