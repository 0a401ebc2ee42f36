// Measures corvane on 1, 2 and all cores against lzop -1, the reference
// program (the LZO library alone) and cp, packing and unpacking the same
// files in the same run, interleaved (A B C A B C ...), several runs each
// after a warm-up; as a group of its own, packing and unpacking onto an
// existing file against writing a new one; unpacking into the output's
// own pages against writing it with write() (corvane_unmapped, beside the
// spawn program); cold runs, each after a pause; unpacking with half the
// cores held by busy loops; start-up and small saves on one core against
// lzop; and the Windows programs under wine, where they are built, with
// their start-up. Prints Markdown tables and writes them with a CSV of the
// figures into the results folder.
//   bench CORVANE REFERENCE SPAWN RESULTS_FOLDER DATA_FOLDER
//         [--quick | --windows-only | --startup-only]
// CORVANE_WINDOWS_PROGRAMS names the Windows programs, one a line:
// "LABEL BITS PROGRAM WINEPREFIX" (./dev bench sets it);
// CORVANE_STARTUP_PROGRAMS other Linux builds for the start-up group, one
// a line: "LABEL PROGRAM".
#include "bench_data.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace bench_data;

namespace {

// One measured run, filled by run() from the spawn program's result file. The three times stay in
// seconds; the tables scale them when they print.
struct sample {
    double wall, user, system; // seconds
    // The tables and the CSV divide this by 1024 to show MiB.
    long peak_kib;
};

// What summarize() makes of the samples of one program in one test. Each median is taken by
// itself, so median_user and median_system may come from different runs, and their sum need not be
// the CPU time of a single run. The peak is the highest of all the samples, not a median.
struct figures {
    double median_wall, min_wall, max_wall, median_user, median_system;
    long peak_kib;
};

// Ends the whole benchmark with status 1. Callers count on it not returning: they use files and
// results straight after their checks, with no other way out.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// Has to be set before the first call of run(). Its folder also tells main where to look for
// corvane_unmapped.
std::string spawner; // set in main: the path of the spawn program

// Runs argv in `folder` with its output streams sent to /dev/null, through
// the spawn program, which measures it; on the first `cpus` cores, or on
// all when 0.
sample run(const std::vector<std::string>& argv, const std::string& folder, unsigned cpus = 0)
{
    // One fixed name beside `folder`: with data_dir/run as the folder this is
    // data_dir/spawn-result. Every run writes the same file, so two runs must never overlap; run()
    // waits for its child before it reads the file.
    std::string result_path = folder + "/../spawn-result";
    std::vector<std::string> words{spawner, result_path, folder, std::to_string(cpus)};
    words.insert(words.end(), argv.begin(), argv.end());
    // The pointers point into the strings of `words`, so `words` must stay alive and unchanged
    // until posix_spawn has returned. The cast is there because the call takes char* and not const
    // char*.
    std::vector<char*> args;
    for (const std::string& a : words)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_t child;
    int status;
    // posix_spawn returns an error number instead of -1, and unlike posix_spawnp it doesn't search
    // PATH, so `spawner` must be a path. The status tested here is the spawn program's own; the
    // status of the measured program comes through the result file and is tested further down.
    if (posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("can't run " + argv[0]);
    FILE* result = std::fopen(result_path.c_str(), "r");
    // Stays -1 unless the file gives a status, so an unread result can't pass for success.
    int exit_status = -1;
    sample s{};
    // All five numbers must be there: the exit status of the measured program, wall, user and
    // system seconds, and the peak in KiB. The status is checked here and not kept in the sample.
    if (!result || std::fscanf(result, "%d %lf %lf %lf %ld", &exit_status, &s.wall, &s.user,
                               &s.system, &s.peak_kib) != 5)
        fail("can't read what spawn measured");
    std::fclose(result);
    // A program that fails ends the benchmark, since the time of a failed run would spoil the
    // medians. Commands that may end with another status than 0 have to hide it, as the wineserver
    // command in bench_windows does.
    if (exit_status != 0)
        fail(argv[0] + " failed (status " + std::to_string(exit_status) + ")");
    return s;
}

// Takes its values by copy because it sorts them. There must be at least one: with none, n / 2 - 1
// would wrap around and index far outside the vector.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    // An odd count gives the middle value, {3, 1, 2} gives 2; an even count gives the mean of the
    // two middle ones, {4, 1, 2, 3} gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Needs at least one sample, for median() and for the two dereferenced iterators below. The
// callers' loops see to that by counting every round from 0 on.
figures summarize(const std::vector<sample>& samples)
{
    std::vector<double> wall, user, system;
    long peak = 0;
    for (const sample& s : samples) {
        wall.push_back(s.wall);
        user.push_back(s.user);
        system.push_back(s.system);
        peak = std::max(peak, s.peak_kib);
    }
    return {median(wall),
            *std::min_element(wall.begin(), wall.end()),
            *std::max_element(wall.begin(), wall.end()),
            median(user),
            median(system),
            peak};
}

// Creates or overwrites the file but doesn't sync it. fclose is part of the check because buffered
// bytes may be written only then, so a full disk can show up as late as that.
void write_whole(const std::string& path, const std::vector<unsigned char>& data)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data.data(), 1, data.size(), file) != data.size() ||
        std::fclose(file) != 0)
        fail("can't write " + path);
}

// Gives -1 for a file that can't be examined. Comparing the result with an expected size therefore
// catches a missing file as well as a wrong length, while a test for less than 0 asks only whether
// the file is there.
long long file_size(const std::string& path)
{
    struct stat file;
    return stat(path.c_str(), &file) == 0 ? file.st_size : -1;
}

// One column of the main table: how to build the command line for each direction and on how many
// cores to run it. The builders are plain function pointers, so only functions and lambdas without
// captures fit.
struct program {
    std::string name;
    std::vector<std::string> (*pack)(const std::string& tool, const std::string& in,
                                     const std::string& out);
    std::vector<std::string> (*unpack)(const std::string& tool, const std::string& in,
                                       const std::string& out);
    std::string tool;
    // Added to the base name to give the input of `unpack`; packing always starts from the .bin
    // file.
    std::string packed_suffix;
    unsigned cpus; // 0: all the cores the benchmark may use
};

std::vector<std::string> corvane_pack(const std::string& t, const std::string& in,
                                      const std::string& out)
{
    return {t, "-compile", in, "-out", out};
}

// Unpacking always writes output.bin in the current folder.
std::vector<std::string> corvane_unpack(const std::string& t, const std::string& in,
                                        const std::string&)
{
    // The output name is dropped, and the parameter is there only to fit program::unpack. Callers
    // must run this in run_dir and look for run_dir/output.bin, which is why that one name is used
    // throughout.
    return {t, "-decompile", in};
}

// Counts the cores in this process's affinity mask, not those of the machine, so a benchmark
// started under taskset reports and uses the smaller number. Falls back to 1 if the mask can't be
// read.
unsigned allowed_cores()
{
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? unsigned(CPU_COUNT(&allowed)) : 1;
}

// The larger the file, the fewer the counted rounds: 3 from 1 GiB, 5 from 256 MiB, 9 from 16 MiB
// and 21 below that. The counts are odd, so the median is a time that was really measured. The
// warm-up round comes on top, as callers start their loops below 0.
int runs_for(std::size_t size)
{
    return size >= (std::size_t(1) << 30) ? 3
           : size >= (256u << 20)         ? 5
           : size >= (16u << 20)          ? 9
                                          : 21;
}

// One Windows program that passed the checks of windows_programs(). The command to run is `runner`
// followed by `program`, and then the program's own arguments.
struct windows_program {
    std::string label;
    std::vector<std::string> runner; // wine, in the program's own prefix
    std::string program;
};

// The Windows programs of CORVANE_WINDOWS_PROGRAMS that can run here; a
// line for each one left out, and for none at all, says why.
std::vector<windows_program> windows_programs(const std::function<void(const std::string&)>& out)
{
    const char* listed = std::getenv("CORVANE_WINDOWS_PROGRAMS");
    std::vector<windows_program> found;
    // An unset variable and an empty one count the same.
    if (!listed || !*listed) {
        out("\nWindows programs under wine: skipped, none is built (./dev windows builds "
            "them)\n");
        return found;
    }
    const std::string wine = "/usr/bin/wine", wine64 = "/usr/lib/wine/wine64";
    if (access(wine.c_str(), X_OK) != 0) {
        out("\nWindows programs under wine: skipped, wine is missing (" + wine + ")\n");
        return found;
    }
    // Reads the variable's text as if it were a file, so that fscanf can split it. Mode "r" never
    // writes to the buffer, which makes the const_cast on the environment string harmless.
    FILE* lines = fmemopen(const_cast<char*>(listed), std::strlen(listed), "r");
    // The widths in the format below are one less than these sizes, to leave room for the
    // terminating null. Change both together.
    char label[256], program[4096], prefix[4096];
    int bits;
    // fscanf skips line ends like any other blanks, so it reads words in groups of four. A path
    // with a space would be split, and reading stops at the first group that doesn't fit the
    // format.
    while (lines &&
           std::fscanf(lines, "%255s %d %4095s %4095s", label, &bits, program, prefix) == 4) {
        // Holds the first reason found, and stays empty for a program that can run. The file
        // system.reg is part of every wine prefix that has been set up, so its absence means the
        // prefix isn't ready. The 64-bit loader is asked for only where a 64-bit program needs it.
        std::string why;
        if (access(program, R_OK) != 0)
            why = std::string(program) + " is missing";
        else if (access((std::string(prefix) + "/system.reg").c_str(), R_OK) != 0)
            why = std::string("its wine prefix ") + prefix + " is missing";
        else if (bits == 64 && access(wine64.c_str(), X_OK) != 0)
            why = wine64 + " is missing";
        // A program that can't run costs only its own column; the rest of the list is still read
        // and measured.
        if (!why.empty()) {
            out(std::string("\nWindows program ") + label + ": skipped, " + why + "\n");
            continue;
        }
        // The 64-bit loader runs without address-space randomization, as
        // the tests run it.
        std::vector<std::string> runner = {"/usr/bin/env", std::string("WINEPREFIX=") + prefix,
                                           bits == 64 ? "WINEARCH=win64" : "WINEARCH=win32",
                                           "WINEDEBUG=-all"};
        if (bits == 64)
            runner.insert(runner.end(), {"/usr/bin/setarch", "-R", wine64});
        else
            runner.push_back(wine);
        found.push_back({label, runner, program});
    }
    if (lines)
        std::fclose(lines);
    return found;
}

// The Windows programs under wine, against their own figures of another
// build (wine's absolute times mean little): save-like data, packing and
// unpacking on all cores and unpacking on 2, each writing a new file and
// then replacing it, the programs interleaved round after round.
void bench_windows(const std::string& reference, const std::string& data_dir,
                   const std::vector<std::size_t>& sizes, unsigned cores, FILE* csv,
                   const std::function<void(const std::string&)>& out)
{
    // The reasons for anything left out have already gone to `out`, so an empty list needs no
    // message of its own.
    std::vector<windows_program> programs = windows_programs(out);
    if (programs.empty())
        return;
    const std::string run_dir = data_dir + "/run";
    // A wine server of each prefix, kept for a while after its last
    // program, so that no run pays for starting one; where one runs
    // already, it is left as it is.
    for (const windows_program& p : programs) {
        // The first four words are env and its three settings, which both kinds of runner share.
        // They give the server the prefix and architecture of the program without the loader that
        // follows. If windows_programs() gains or loses a setting, this 4 has to follow.
        std::vector<std::string> server(p.runner.begin(), p.runner.begin() + 4);
        // -p30 keeps the server for 30 seconds after its last client. The `|| true` hides a status
        // other than 0, such as when a server of that prefix already runs; without it run() would
        // end the benchmark.
        server.insert(server.end(), {"/bin/sh", "-c", "/usr/bin/wineserver -p30 || true"});
        run(server, run_dir);
    }
    // Start-up: the usage text, no arguments, the programs interleaved.
    {
        const int runs = 31;
        // One list of samples for each program, in the order of `programs`; the rows and CSV lines
        // below rely on the same index.
        std::vector<std::vector<sample>> started(programs.size());
        for (int round = -3; round < runs; ++round) // three rounds warm up
            for (std::size_t p = 0; p < programs.size(); ++p) {
                std::vector<std::string> argv = programs[p].runner;
                argv.push_back(programs[p].program);
                // Without arguments the program prints its usage text, and it must end with status
                // 0, as run() accepts nothing else.
                sample s = run(argv, run_dir, 2);
                if (round >= 0)
                    started[p].push_back(s);
            }
        // The heading, the rule under it and the single row grow side by side, one cell for each
        // program, so that the Markdown table has as many columns as there are programs.
        std::string head = "\nThe Windows programs' start-up under wine, on 2 cores: the usage "
                           "text, no arguments; milliseconds, median (min to max) of " +
                           std::to_string(runs) + " interleaved runs\n\n|";
        std::string rule = "|";
        std::string row = "|";
        for (std::size_t p = 0; p < programs.size(); ++p) {
            figures f = summarize(started[p]);
            head += " " + programs[p].label + " |";
            rule += "---|";
            char cell[128];
            std::snprintf(cell, sizeof cell, " %.1f (%.1f to %.1f) |", f.median_wall * 1e3,
                          f.min_wall * 1e3, f.max_wall * 1e3);
            row += cell;
            // No data is handled here, so the kind is `none` and both the size and the speed are
            // written as 0.
            std::fprintf(csv, "none,0,start-up,%s (wine),2,%.6f,%.6f,%.6f,%.6f,%.6f,%.1f,0\n",
                         programs[p].label.c_str(), f.median_wall, f.min_wall, f.max_wall,
                         f.median_user, f.median_system, f.peak_kib / 1024.0);
        }
        out(head + "\n" + rule + "\n" + row + "\n");
    }
    std::string head = "\nThe Windows programs under wine, save-like data; milliseconds, median "
                       "of the runs; new: writing a new file, replacing: onto the file of the run "
                       "before\n\n| size | direction | cores |";
    std::string rule = "|---|---|---|";
    for (const windows_program& p : programs) {
        head += " " + p.label + " new | " + p.label + " replacing |";
        rule += "---|---|";
    }
    out(head + "\n" + rule + "\n");
    struct step {
        const char* direction;
        // 0 goes to run() as it is and means every core; for the table and the CSV it is replaced
        // by the real number.
        unsigned cpus; // 0: all
    };
    const step steps[] = {{"pack", 0}, {"unpack", 0}, {"unpack", 2}};
    for (std::size_t size : sizes) {
        // Relative paths, which wine reads as they are.
        std::string name = "save-like-" + std::to_string(size);
        // The same file has two names: `base` for this process and the reference program, and
        // "../" + name for the Windows programs, which start in run_dir, one level below data_dir.
        std::string base = data_dir + "/" + name;
        // Data left by an earlier group is used again when its size is right. A missing file gives
        // -1 and is made as well.
        if (file_size(base + ".bin") != (long long)size)
            write_whole(base + ".bin", make_data("save-like", size));
        if (file_size(base + ".sav") < 0)
            run({reference, "c", base + ".bin", base + ".sav"}, run_dir);
        for (const step& st : steps) {
            bool packing = std::string(st.direction) == "pack";
            std::vector<std::vector<sample>> fresh(programs.size()), replacing(programs.size());
            for (int round = -1; round < runs_for(size); ++round) { // round -1 warms up
                for (std::size_t p = 0; p < programs.size(); ++p) {
                    std::vector<std::string> argv = programs[p].runner;
                    argv.push_back(programs[p].program);
                    // Either way the result is output.bin in run_dir: packing is told the name,
                    // unpacking uses it unasked. That lets the removal and the size check below
                    // serve both directions.
                    if (packing)
                        argv.insert(argv.end(),
                                    {"-compile", "../" + name + ".bin", "-out", "output.bin"});
                    else
                        argv.insert(argv.end(), {"-decompile", "../" + name + ".sav"});
                    std::string output = run_dir + "/output.bin";
                    // Removed so that the first run makes a new file and only the second one
                    // replaces. The result isn't checked, because the file may well not exist yet.
                    unlink(output.c_str());
                    sample a = run(argv, run_dir, st.cpus);
                    sample b = run(argv, run_dir, st.cpus); // onto the output of the first
                    // Compares the size alone, after both runs. A packed file is left unchecked,
                    // since its proper size isn't known here.
                    if (!packing && file_size(output) != (long long)size)
                        fail(programs[p].label + " unpacked " + base + " wrongly");
                    if (round >= 0) {
                        fresh[p].push_back(a);
                        replacing[p].push_back(b);
                    }
                }
            }
            unlink((run_dir + "/output.bin").c_str());
            // Turns the 0 of "all cores" into the number to print.
            unsigned used = st.cpus ? st.cpus : cores;
            char line[512];
            std::snprintf(line, sizeof line, "| %s | %s | %u |", size_name(size).c_str(),
                          st.direction, used);
            std::string row = line;
            for (std::size_t p = 0; p < programs.size(); ++p) {
                figures n = summarize(fresh[p]), r = summarize(replacing[p]);
                // Writes two CSV lines for each program, told apart by the direction: "pack onto
                // new file" and "pack onto existing file".
                for (const auto& f : {std::make_pair("new", n), std::make_pair("existing", r)})
                    std::fprintf(csv,
                                 "save-like,%zu,%s onto %s file,%s (wine),%u,%.6f,%.6f,%.6f,"
                                 "%.6f,%.6f,%.1f,%.1f\n",
                                 size, st.direction, f.first, programs[p].label.c_str(), used,
                                 f.second.median_wall, f.second.min_wall, f.second.max_wall,
                                 f.second.median_user, f.second.median_system,
                                 f.second.peak_kib / 1024.0,
                                 double(size) / (1 << 20) / f.second.median_wall);
                std::snprintf(line, sizeof line, " %.1f | %.1f |", n.median_wall * 1e3,
                              r.median_wall * 1e3);
                row += line;
            }
            out(row + "\n");
        }
    }
}

// The data of `kind` and its packed save at `base` + ".bin" and ".sav",
// made where they are missing.
void ensure_data(const std::string& reference, const std::string& kind, std::size_t size,
                 const std::string& base, const std::string& run_dir)
{
    // Only the .bin file is judged by its size. The packed forms are kept whenever they exist, so
    // after a change to make_data that leaves the sizes as they are, the files in the data folder
    // have to be deleted by hand.
    if (file_size(base + ".bin") != (long long)size)
        write_whole(base + ".bin", make_data(kind, size));
    if (file_size(base + ".sav") < 0)
        run({reference, "c", base + ".bin", base + ".sav"}, run_dir);
    // The same options as the lzop rows of the main table, so the groups that unpack this file
    // measure the same input whether main or this function made it.
    if (file_size(base + ".lzo") < 0)
        run({"/usr/bin/lzop", "-1", "-f", "-q", "-o", base + ".lzo", base + ".bin"}, run_dir);
}

// The save-like data of one size, with its packed forms: corvane's (the
// library's stream, byte for byte) and lzop's.
void make_save_like(const std::string& reference, const std::string& data_dir, std::size_t size)
{
    ensure_data(reference, "save-like", size, data_dir + "/save-like-" + std::to_string(size),
                data_dir + "/run");
}

// One unpacking program of the groups below: its command for a packed
// save at `base` (without its suffix) and the cores it runs on.
struct unpacker {
    // Printed in the tables and the CSV. bench_cold also searches for the entry named exactly
    // "lzop" to have something to divide by.
    std::string name;
    // Gets the base name without a suffix, unlike program::unpack, because each program reads
    // another form of the data: .sav, .lzo, or .bin for cp.
    std::vector<std::string> (*argv)(const std::string& tool, const std::string& base,
                                     const std::string& out);
    std::string tool;
    unsigned cpus; // 0: all
};

std::vector<std::string> corvane_unpack_base(const std::string& t, const std::string& base,
                                             const std::string&)
{
    // The output name is unused here for the same reason as in corvane_unpack: the result goes to
    // output.bin in the folder of the run.
    return {t, "-decompile", base + ".sav"};
}

std::vector<std::string> lzop_unpack_base(const std::string& t, const std::string& base,
                                          const std::string& out)
{
    return {t, "-d", "-f", "-q", "-o", out, base + ".lzo"};
}

// cp of the unpacked bytes, every block written (no holes for zeros).
std::vector<std::string> cp_base(const std::string& t, const std::string& base,
                                 const std::string& out)
{
    return {t, "--sparse=never", base + ".bin", out};
}

// Runs `p` once into a new output.bin in `run_dir` and checks its size.
sample unpack_once(const unpacker& p, const std::string& base, std::size_t size,
                   const std::string& run_dir)
{
    std::string output = run_dir + "/output.bin";
    // Without this, the run would replace a file instead of writing a new one, and an old output
    // of the right size could hide a run that wrote nothing.
    unlink(output.c_str());
    sample s = run(p.argv(p.tool, base, output), run_dir, p.cpus);
    // The output is left in place; the next call removes it.
    if (file_size(output) != (long long)size)
        fail(p.name + " unpacked " + base + " wrongly");
    return s;
}

// Writes one line in the order of the CSV's heading. The peak is turned from KiB into MiB.
void csv_row(FILE* csv, const char* kind, std::size_t size, const std::string& direction,
             const std::string& name, unsigned cores, const figures& f)
{
    // The last column is MiB of unpacked data per second, whichever the direction: 16777216 bytes
    // with a median of 0.010 s give 16 / 0.010 = 1600.0. The median must not be 0.
    std::fprintf(csv, "%s,%zu,%s,%s,%u,%.6f,%.6f,%.6f,%.6f,%.6f,%.1f,%.1f\n", kind, size,
                 direction.c_str(), name.c_str(), cores, f.median_wall, f.min_wall, f.max_wall,
                 f.median_user, f.median_system, f.peak_kib / 1024.0,
                 double(size) / (1 << 20) / f.median_wall);
}

// Busy loops, each pinned to one of the last `count` cores this process
// may use, started and stopped by their ids.
class busy_cores {
public:
    // Starts one child process for each core to be held and returns at once. Asking for more than
    // there are starts only as many as the process may use.
    explicit busy_cores(unsigned count)
    {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            fail("can't read the allowed cores");
        // The numbers of the allowed cores may have gaps, so they are collected first. With cores
        // 0, 1, 4 and 5 allowed and a count of 2, the loops land on 5 and 4.
        std::vector<int> cores;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cores.push_back(cpu);
        for (unsigned i = 0; i < count && i < cores.size(); ++i) {
            // Counts from the end because run() gives a program the first cores. As long as held
            // and used cores add up to no more than all of them, the two sets don't meet.
            int cpu = cores[cores.size() - 1 - i];
            pid_t child = fork();
            if (child < 0)
                fail("can't start a busy loop");
            if (child == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                // _exit instead of exit, so that the child doesn't flush its copy of the parent's
                // stdio buffers, which would write the pending lines of the CSV and the Markdown
                // file twice.
                if (sched_setaffinity(0, sizeof one, &one) != 0)
                    _exit(1);
                // The child never leaves this loop, so it can't go on into the parent's code
                // below. `volatile` makes every step a real access; an endless loop without such
                // effects is one that C++ lets a compiler assume away.
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
            }
            // Only the parent comes here, so the list holds the ids of the children and nothing
            // else.
            children_.push_back(child);
        }
    }
    // SIGKILL can't be caught or ignored, so each loop really ends. Waiting afterwards removes the
    // dead process and makes sure the core is free before the next measurement starts.
    ~busy_cores()
    {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    // A copy would hold the same ids, and its destructor would signal and wait for processes that
    // are already gone, or for others that have been given those ids since.
    busy_cores(const busy_cores&) = delete;
    busy_cores& operator=(const busy_cores&) = delete;

private:
    std::vector<pid_t> children_;
};

// Unpacking into the output file's own pages (corvane) against the same
// program writing its data with write() (corvane_unmapped, built without
// the mapping), each writing a new file, with cp of the unpacked bytes:
// warm runs interleaved, as the main table runs them.
void bench_mapped(const std::vector<unpacker>& programs, const std::string& reference,
                  const std::string& data_dir, const std::vector<std::size_t>& sizes,
                  unsigned cores, FILE* csv, const std::function<void(const std::string&)>& out)
{
    const std::string run_dir = data_dir + "/run";
    std::string head = "\nUnpacking into the output's own pages (corvane) against writing it "
                       "with write() (unmapped: the same program built without the mapping), "
                       "each writing a new file; " +
                       std::to_string(cores) +
                       " cores; milliseconds, median of the runs\n\n| data | size |";
    std::string rule = "|---|---|";
    for (const unpacker& p : programs) {
        head += " " + p.name + " |";
        rule += "---|";
    }
    // These columns are ratios of two median wall times, so below 1 the first named program is
    // faster: 8 ms mapped against 10 ms unmapped shows as 0.80.
    head += " mapped / unmapped, all cores | mapped / unmapped, 2 cores | mapped / cp, all cores "
            "| peak MiB mapped / unmapped |\n";
    rule += "---|---|---|---|\n";
    out(head + rule);
    for (const char* kind : {"save-like", "random", "zeros"}) {
        for (std::size_t size : sizes) {
            std::string base = data_dir + "/" + kind + "-" + std::to_string(size);
            ensure_data(reference, kind, size, base, run_dir);
            std::vector<std::vector<sample>> samples(programs.size());
            for (int round = -1; round < runs_for(size); ++round)
                for (std::size_t p = 0; p < programs.size(); ++p) {
                    sample s = unpack_once(programs[p], base, size, run_dir);
                    if (round >= 0)
                        samples[p].push_back(s);
                }
            // Filled in the order of `programs`. The ratios below pick their entries by fixed
            // positions, so the caller has to pass at least the five programs in that order; a
            // changed order would give wrong ratios without any error.
            std::vector<figures> f;
            std::string row = "| " + std::string(kind) + " | " + size_name(size) + " |";
            char cell[128];
            for (std::size_t p = 0; p < programs.size(); ++p) {
                f.push_back(summarize(samples[p]));
                csv_row(csv, kind, size, "unpack, mapped group", programs[p].name,
                        programs[p].cpus ? programs[p].cpus : cores, f[p]);
                std::snprintf(cell, sizeof cell, " %.2f |", f[p].median_wall * 1e3);
                row += cell;
            }
            // programs: mapped all, unmapped all, mapped x2, unmapped x2, cp
            std::snprintf(cell, sizeof cell, " %.2f | %.2f | %.2f | %.1f / %.1f |\n",
                          f[0].median_wall / f[1].median_wall, f[2].median_wall / f[3].median_wall,
                          f[0].median_wall / f[4].median_wall, f[0].peak_kib / 1024.0,
                          f[1].peak_kib / 1024.0);
            out(row + cell);
            // The save-like files stay because later groups unpack them again. The other two kinds
            // are used by nobody after this and would take up to 1 GiB for each form.
            if (std::string(kind) != "save-like")
                for (const char* suffix : {".bin", ".sav", ".lzo"})
                    unlink((base + suffix).c_str());
        }
    }
}

// Cold runs, as a user's run after the machine was idle: a pause before
// each run of each program, the programs' order rotated from round to
// round; each cold run is followed at once by a warm one of the same
// program.
void bench_cold(const std::vector<unpacker>& programs, const std::string& reference,
                const std::string& data_dir, std::size_t size, int rounds, unsigned pause_s,
                unsigned cores, FILE* csv, const std::function<void(const std::string&)>& out)
{
    const std::string run_dir = data_dir + "/run";
    std::string base = data_dir + "/save-like-" + std::to_string(size);
    ensure_data(reference, "save-like", size, base, run_dir);
    // The two lists run in step: warm[p] holds, round for round, the run that came right after the
    // one in cold[p]. There is no warm-up round, as it would take away what is being measured.
    std::vector<std::vector<sample>> cold(programs.size()), warm(programs.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < programs.size(); ++i) {
            // Moves the start by one place each round, so that no program always follows the same
            // pause or neighbour: four programs run as 0 1 2 3 in round 0 and as 1 2 3 0 in round
            // 1.
            std::size_t p = (i + std::size_t(round)) % programs.size();
            // Idle time is all that makes a run cold here. The page cache isn't dropped, so the
            // input may still be read from memory.
            sleep(pause_s);
            cold[p].push_back(unpack_once(programs[p], base, size, run_dir));
            warm[p].push_back(unpack_once(programs[p], base, size, run_dir));
        }
    char line[512];
    std::snprintf(line, sizeof line,
                  "\nCold runs: unpacking %s of save-like data after %u s of idle before each "
                  "run (order rotated), and the warm run right after it; %u cores; "
                  "milliseconds, median of %d rounds\n\n| program | cores | cold | warm | "
                  "cold / warm | cold / lzop cold |\n|---|---|---|---|---|---|\n",
                  size_name(size).c_str(), pause_s, cores, rounds);
    out(line);
    // One past the last index stands for "no lzop in the list".
    std::size_t lzop = programs.size();
    for (std::size_t p = 0; p < programs.size(); ++p)
        if (programs[p].name == "lzop")
            lzop = p;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        figures c = summarize(cold[p]), w = summarize(warm[p]);
        unsigned used = programs[p].cpus ? programs[p].cpus : cores;
        csv_row(csv, "save-like", size, "unpack cold", programs[p].name, used, c);
        csv_row(csv, "save-like", size, "unpack warm after cold", programs[p].name, used, w);
        // Without lzop the column shows 0.00 instead of a ratio.
        double by_lzop =
            lzop < programs.size() ? c.median_wall / summarize(cold[lzop]).median_wall : 0;
        std::snprintf(line, sizeof line, "| %s | %u | %.2f | %.2f | %.2f | %.2f |\n",
                      programs[p].name.c_str(), used, c.median_wall * 1e3, w.median_wall * 1e3,
                      c.median_wall / w.median_wall, by_lzop);
        out(line);
    }
}

// Half the cores held by busy loops that the benchmark starts and stops:
// unpacking on every core against the same run on the free half.
void bench_loaded(const std::string& corvane, const std::string& reference,
                  const std::string& data_dir, std::size_t size, unsigned cores, FILE* csv,
                  const std::function<void(const std::string&)>& out)
{
    const std::string run_dir = data_dir + "/run";
    std::string base = data_dir + "/save-like-" + std::to_string(size);
    ensure_data(reference, "save-like", size, base, run_dir);
    // With 9 cores 4 are held and 5 stay free. The held ones are the last of the allowed cores and
    // run() uses the first, so the program limited to `free_cores` never shares a core with a busy
    // loop, while the one on every core does.
    unsigned held = cores / 2, free_cores = cores - held;
    std::vector<unpacker> programs = {
        {"corvane, every core", corvane_unpack_base, corvane, 0},
        {"corvane, the free cores", corvane_unpack_base, corvane, free_cores}};
    std::vector<std::vector<sample>> samples(programs.size());
    {
        // The inner block ends the loops as soon as the last run is over, so nothing after it is
        // measured or printed under load. The loops also run through the warm-up round.
        busy_cores busy(held);
        for (int round = -1; round < runs_for(size); ++round)
            for (std::size_t p = 0; p < programs.size(); ++p) {
                sample s = unpack_once(programs[p], base, size, run_dir);
                if (round >= 0)
                    samples[p].push_back(s);
            }
    }
    figures all = summarize(samples[0]), half = summarize(samples[1]);
    csv_row(csv, "save-like", size, "unpack, half the cores held", "corvane-all", cores, all);
    csv_row(csv, "save-like", size, "unpack, half the cores held", "corvane-free-half", free_cores,
            half);
    char line[512];
    std::snprintf(line, sizeof line,
                  "\nUnder load: %u of %u cores held by busy loops; unpacking %s of save-like "
                  "data on every core against on the %u free ones; milliseconds, median of the "
                  "runs\n\n| every core | free cores | every / free |\n|---|---|---|\n"
                  "| %.2f | %.2f | %.2f |\n",
                  held, cores, size_name(size).c_str(), free_cores, all.median_wall * 1e3,
                  half.median_wall * 1e3, all.median_wall / half.median_wall);
    out(line);
}

// Start-up and small saves, where a run is mostly the process's start: on
// one core (the first the benchmark may use), corvane and the builds of
// CORVANE_STARTUP_PROGRAMS against lzop, interleaved round by round; each
// ratio is the median of the rounds' ratios, which holds when the
// machine's speed drifts over the run.
void bench_startup(const std::string& corvane, const std::string& reference,
                   const std::string& data_dir, FILE* csv,
                   const std::function<void(const std::string&)>& out)
{
    struct build {
        std::string label, program;
    };
    // corvane comes first, so its columns are there even if the variable is unset or none of the
    // listed builds can run.
    std::vector<build> builds = {{"corvane", corvane}};
    if (const char* listed = std::getenv("CORVANE_STARTUP_PROGRAMS")) {
        // Read by words like the list of the Windows programs, here in pairs of label and path.
        FILE* lines = fmemopen(const_cast<char*>(listed), std::strlen(listed), "r");
        char label[256], program[4096];
        while (lines && std::fscanf(lines, "%255s %4095s", label, program) == 2) {
            // A build that isn't there is named in the output and left out, and the others still
            // run.
            if (access(program, X_OK) == 0)
                builds.push_back({label, program});
            else
                out(std::string("\nstart-up: ") + label + " left out, " + program +
                    " is missing\n");
        }
        if (lines)
            std::fclose(lines);
    }
    const std::string run_dir = data_dir + "/run", lzop = "/usr/bin/lzop";
    std::string head = "\nStart-up and small saves on one core against lzop, save-like data; "
                       "microseconds, median of the runs; /lzop: median of the rounds' ratios\n\n"
                       "| what | runs | lzop |";
    std::string rule = "|---|---|---|";
    for (const build& b : builds) {
        head += " " + b.label + " | " + b.label + "/lzop |";
        rule += "---|---|";
    }
    out(head + "\n" + rule + "\n");
    struct step {
        const char* what;
        std::size_t size; // 0: the process's start, no save
        bool packing;
    };
    const step steps[] = {{"start, no arguments (lzop -V)", 0, false},
                          {"64 KiB pack", 64u << 10, true},
                          {"64 KiB unpack", 64u << 10, false},
                          {"1 MiB pack", 1u << 20, true},
                          {"1 MiB unpack", 1u << 20, false}};
    for (const step& st : steps) {
        // With size 0 this names files that don't exist, which does no harm: no command of that
        // step uses them.
        const std::string base = data_dir + "/save-like-" + std::to_string(st.size);
        const std::string output = run_dir + "/output.bin";
        if (st.size)
            make_save_like(reference, data_dir, st.size);
        // Gives the command of a tool for the current step. The tool is told by its path: the lzop
        // path gets lzop's options, anything else is treated as a build of corvane. It refers to
        // variables of this loop pass and must not outlive it.
        auto argv_of = [&](const std::string& tool) -> std::vector<std::string> {
            if (tool == lzop) {
                if (!st.size)
                    return {lzop, "-V"};
                return st.packing ? std::vector<std::string>{lzop, "-1",   "-f",         "-q",
                                                             "-o", output, base + ".bin"}
                                  : std::vector<std::string>{lzop, "-d",   "-f",         "-q",
                                                             "-o", output, base + ".lzo"};
            }
            // The bare program has to end with status 0 when it gets no arguments, or run() stops
            // the benchmark.
            if (!st.size)
                return {tool};
            return st.packing ? corvane_pack(tool, base + ".bin", output)
                              : corvane_unpack(tool, base + ".sav", output);
        };
        // Both counts are odd, so the median is a measured value. The plain start is the shortest
        // step and gets about twice the rounds.
        const int runs = st.size ? 31 : 61;
        std::vector<sample> by_lzop;
        std::vector<std::vector<sample>> by_build(builds.size());
        std::vector<std::vector<double>> ratios(builds.size());
        for (int round = -3; round < runs; ++round) { // three rounds warm up
            unlink(output.c_str());
            // lzop runs once at the head of each round, and every build of that round is divided
            // by this one time.
            sample l = run(argv_of(lzop), run_dir, 1);
            for (std::size_t b = 0; b < builds.size(); ++b) {
                // Removed again before each build, as the run before has just written this file
                // and the next one would otherwise replace it.
                unlink(output.c_str());
                sample s = run(argv_of(builds[b].program), run_dir, 1);
                if (st.size && !st.packing && file_size(output) != (long long)st.size)
                    fail(builds[b].label + " unpacked " + base + " wrongly");
                if (round >= 0) {
                    by_build[b].push_back(s);
                    // Dividing inside the round cancels a change of speed: 1 ms against 2 ms gives
                    // 0.50, and so does 2 ms against 4 ms when the machine has slowed to half. The
                    // printed ratio may thus differ a little from the quotient of the two medians
                    // beside it.
                    ratios[b].push_back(s.wall / l.wall);
                }
            }
            if (round >= 0)
                by_lzop.push_back(l);
        }
        unlink(output.c_str());
        figures l = summarize(by_lzop);
        char cell[256];
        std::snprintf(cell, sizeof cell, "| %s | %d | %.0f |", st.what, runs, l.median_wall * 1e6);
        std::string row = cell;
        const char* direction = !st.size ? "start-up" : st.packing ? "pack" : "unpack";
        // The speed column is 0 here, since at these sizes the time is mostly start-up and a rate
        // would say little.
        std::fprintf(csv, "save-like,%zu,%s,lzop,1,%.6f,%.6f,%.6f,%.6f,%.6f,%.1f,0\n", st.size,
                     direction, l.median_wall, l.min_wall, l.max_wall, l.median_user,
                     l.median_system, l.peak_kib / 1024.0);
        for (std::size_t b = 0; b < builds.size(); ++b) {
            figures f = summarize(by_build[b]);
            std::snprintf(cell, sizeof cell, " %.0f | %.2f |", f.median_wall * 1e6,
                          median(ratios[b]));
            row += cell;
            std::fprintf(csv, "save-like,%zu,%s,%s,1,%.6f,%.6f,%.6f,%.6f,%.6f,%.1f,0\n", st.size,
                         direction, builds[b].label.c_str(), f.median_wall, f.min_wall, f.max_wall,
                         f.median_user, f.median_system, f.peak_kib / 1024.0);
        }
        out(row + "\n");
    }
}

// Writes `data` to `path` and syncs it.
void write_synced(const std::string& path, const std::vector<unsigned char>& data)
{
    // Makes the file or empties an existing one, so the length afterwards is exactly that of
    // `data`.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // One write has to take all the bytes; a shorter count is treated as a failure and not
    // continued. Linux moves a little under 2 GiB at most in one call, so larger data would need a
    // loop here. fsync comes before close because it needs the open descriptor.
    if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) || fsync(fd) != 0 ||
        close(fd) != 0)
        fail("can't write " + path);
}

// Uses the monotonic clock, which setting the system's time doesn't move; `start` must come from
// the same clock.
double seconds_since(const timespec& start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The difference in nanoseconds may be negative and still adds up: from 1.9 s to 2.1 s it is 1
    // - 0.8 = 0.2 s.
    return double(now.tv_sec - start.tv_sec) + 1e-9 * double(now.tv_nsec - start.tv_nsec);
}

// What replacing takes beyond writing its bytes durably to a new file: a
// synced file of `size` bytes renamed over another as large, and the
// folder synced after the rename so that the rename survives a power cut.
// Returns the seconds of the rename (which frees the old file's blocks)
// and of the folder's sync.
std::pair<double, double> rename_over_and_sync(const std::string& folder, std::size_t size)
{
    const std::vector<unsigned char> bytes(size, 0x5a);
    const std::string old_file = folder + "/old.bin", new_file = folder + "/new.bin";
    // Both files are on the disk before the clock starts. Otherwise the sync of the folder could
    // also have to wait for their data, and the figures would include the writing they are meant
    // to leave out.
    write_synced(old_file, bytes);
    write_synced(new_file, bytes);
    // A folder can be opened only for reading, and that is enough for fsync. This first sync
    // writes out the two new names, so that the timed one has just the rename left to do.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0)
        fail("can't sync " + folder);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (rename(new_file.c_str(), old_file.c_str()) != 0)
        fail("can't rename in " + folder);
    double renamed = seconds_since(start);
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (fsync(dir) != 0)
        fail("can't sync " + folder);
    double synced = seconds_since(start);
    close(dir);
    // After the rename only this name is left: the file that was new.bin now bears it, and the old
    // contents are gone.
    unlink(old_file.c_str());
    // The order matters to the caller, which reads `first` as the rename and `second` as the
    // folder's sync.
    return {renamed, synced};
}

// The rows of the speed aims, save-like data at 16 and 256 MiB (16 MiB
// with --quick), each with what bounds it: packing on 2 cores against
// lzop -1 (bound: half the packer's CPU time, which one thread's speed
// sets), and replacing an existing output on all cores against dd writing
// the same bytes to a new file and syncing them (bound: the slower of the
// run writing a new file and dd, plus the rename over the old file and the
// folder's sync, which no durable replacement can leave out).
void bench_goals(const std::string& corvane, const std::string& lzop, const std::string& data_dir,
                 unsigned cores, bool quick, FILE* csv,
                 const std::function<void(const std::string&)>& out)
{
    const std::string run_dir = data_dir + "/run";
    char line[1024];
    std::snprintf(line, sizeof line,
                  "\nPacking on 2 cores against lzop -1, save-like data (%u cores, load average "
                  "%.1f); milliseconds, median of interleaved runs; bound: half the packer's CPU "
                  "time, the least its wall time can be on 2 cores\n\n"
                  "| size | corvane x2 | user+sys | lzop -1 | x2/lzop | bound / lzop | bounded by "
                  "|\n|---|---|---|---|---|---|---|\n",
                  cores, load_average());
    out(line);
    std::vector<std::size_t> sizes = {16u << 20};
    if (!quick)
        sizes.push_back(256u << 20);
    for (std::size_t size : sizes) {
        std::string base = data_dir + "/save-like-" + std::to_string(size);
        // Written afresh whatever is there, so this group doesn't depend on what earlier ones left
        // behind.
        write_whole(base + ".bin", make_data("save-like", size));
        std::vector<sample> ours, theirs;
        const std::string output = run_dir + "/output.bin";
        // 2n + 1 counted rounds after one warm-up: 19 for 16 MiB and 11 for 256 MiB. That is more
        // than the other groups take, and still an odd number.
        for (int round = -1; round < 2 * runs_for(size) + 1; ++round) {
            unlink(output.c_str());
            sample a = run(corvane_pack(corvane, base + ".bin", output), run_dir, 2);
            unlink(output.c_str());
            // lzop is given the same two cores as corvane, so both run under the same limit.
            sample b = run({lzop, "-1", "-f", "-q", "-o", output, base + ".bin"}, run_dir, 2);
            if (round >= 0) {
                ours.push_back(a);
                theirs.push_back(b);
            }
        }
        unlink(output.c_str());
        figures a = summarize(ours), b = summarize(theirs);
        // User and system time together are the work to be done. Two cores can at best halve it:
        // 20 ms of CPU time can't take less than 10 ms of wall time, so cpu / 2 is the bound in
        // the table.
        double cpu = a.median_user + a.median_system;
        std::fprintf(csv,
                     "save-like,%zu,pack on 2 cores,corvane-x2,2,%.6f,%.6f,%.6f,%.6f,%.6f,"
                     "%.1f,%.1f\n",
                     size, a.median_wall, a.min_wall, a.max_wall, a.median_user, a.median_system,
                     a.peak_kib / 1024.0, double(size) / (1 << 20) / a.median_wall);
        std::snprintf(line, sizeof line, "| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n",
                      size_name(size).c_str(), a.median_wall * 1e3, cpu * 1e3, b.median_wall * 1e3,
                      a.median_wall / b.median_wall, cpu / 2 / b.median_wall,
                      "the packer's speed on one thread (codec_speed's packer table)");
        out(line);
    }

    std::snprintf(line, sizeof line,
                  "\nReplacing an existing output on all %u cores against dd bs=4M conv=fsync of "
                  "its bytes to a new file, save-like data; milliseconds, median of interleaved "
                  "runs; rename and folder sync: a synced file of the output's size renamed over "
                  "another and the folder synced, timed in the benchmark's own process\n\n"
                  "| size | direction | new file | replacing | replacing - new | dd "
                  "| replacing/dd | rename over the old file | folder sync "
                  "| replacing / (dd + rename + folder sync) | bound: the larger of new file "
                  "and dd, + rename + folder sync | replacing / bound | bounded by |\n"
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                  cores);
    out(line);
    for (std::size_t size : sizes) {
        std::string base = data_dir + "/save-like-" + std::to_string(size);
        // The first loop has already written this file; the test makes it again only if it is gone
        // or has the wrong size.
        if (file_size(base + ".bin") != (long long)size)
            write_whole(base + ".bin", make_data("save-like", size));
        // The packed file comes from the corvane under test and replaces any older one. It is the
        // input of the unpacking rows and the bytes that dd copies in the packing rows.
        run(corvane_pack(corvane, base + ".bin", base + ".sav"), run_dir);
        for (const char* direction : {"pack", "unpack"}) {
            bool packing = std::string(direction) == "pack";
            const std::string output = run_dir + "/output.bin", synced = run_dir + "/synced.bin";
            // The file with the contents that the run's output should have: the packed save when
            // packing, the plain data when unpacking. dd and the rename test thus handle as many
            // bytes as corvane writes.
            const std::string bytes = base + (packing ? ".sav" : ".bin");
            std::vector<std::string> argv = packing
                                                ? corvane_pack(corvane, base + ".bin", output)
                                                : corvane_unpack(corvane, base + ".sav", output);
            std::vector<std::string> dd = {"/bin/dd", "if=" + bytes, "of=" + synced,
                                           "bs=4M",   "conv=fsync",  "status=none"};
            std::vector<sample> fresh, replacing, by_dd;
            std::vector<double> renames, syncs;
            // Each round takes all four measurements in turn: a new file, the replacement of it,
            // dd, and the rename with the folder's sync. A slow spell of the disk then falls on
            // all of them alike.
            for (int round = -1; round < 2 * runs_for(size) + 1; ++round) {
                unlink(output.c_str());
                sample n = run(argv, run_dir);
                // The output of that run is the existing file of this one.
                sample a = run(argv, run_dir);
                // dd must create its file as the first corvane run does; freeing the blocks of an
                // old one would otherwise count as part of its time.
                unlink(synced.c_str());
                sample b = run(dd, run_dir);
                std::pair<double, double> extra =
                    rename_over_and_sync(run_dir, std::size_t(file_size(bytes)));
                if (round >= 0) {
                    fresh.push_back(n);
                    replacing.push_back(a);
                    by_dd.push_back(b);
                    renames.push_back(extra.first);
                    syncs.push_back(extra.second);
                }
            }
            unlink(output.c_str());
            unlink(synced.c_str());
            figures n = summarize(fresh), r = summarize(replacing), d = summarize(by_dd);
            double renamed = median(renames), synced_folder = median(syncs);
            std::fprintf(csv,
                         "save-like,%zu,%s onto existing file (goals),corvane-x%u,%u,%.6f,"
                         "%.6f,%.6f,%.6f,%.6f,%.1f,%.1f\n",
                         size, direction, cores, cores, r.median_wall, r.min_wall, r.max_wall,
                         r.median_user, r.median_system, r.peak_kib / 1024.0,
                         double(size) / (1 << 20) / r.median_wall);
            // A replacement can be no faster than the run that writes a new
            // file, nor than the disk taking its bytes, and it adds the
            // rename and the folder's sync to whichever is slower.
            const bool by_run = n.median_wall > d.median_wall;
            // With 30 ms for a new file, 25 ms for dd, 1 ms for the rename and 2 ms for the folder
            // the bound is 33 ms. A replacement of 36 ms is then 36 / 33 = 1.09 of the bound, and
            // 36 / 28 = 1.29 of dd with the rename and the sync.
            const double bound = std::max(n.median_wall, d.median_wall) + renamed + synced_folder;
            std::snprintf(line, sizeof line,
                          "| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | "
                          "%.2f | %.2f | %s |\n",
                          size_name(size).c_str(), direction, n.median_wall * 1e3,
                          r.median_wall * 1e3, (r.median_wall - n.median_wall) * 1e3,
                          d.median_wall * 1e3, r.median_wall / d.median_wall, renamed * 1e3,
                          synced_folder * 1e3,
                          r.median_wall / (d.median_wall + renamed + synced_folder), bound * 1e3,
                          r.median_wall / bound,
                          by_run ? "the run itself (a new file takes longer than dd)"
                                 : "the disk (dd takes longer than a new file)");
            out(line);
        }
        // There is no .lzo file to remove from this group, because lzop writes to output.bin here.
        // Whatever runs after this function has to make its data anew.
        for (const char* suffix : {".bin", ".sav"})
            unlink((base + suffix).c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Five arguments are required; the option is the sixth.
    if (argc < 6)
        fail("usage: bench CORVANE REFERENCE SPAWN RESULTS_FOLDER DATA_FOLDER "
             "[--quick | --windows-only | --startup-only | --goals]");
    const std::string corvane = argv[1], reference = argv[2], results = argv[4], data_dir = argv[5];
    // Has to come before anything that calls run().
    spawner = argv[3];
    // Only the sixth argument is looked at, so options can't be combined: --goals always takes its
    // full sizes. A word that isn't known is passed over, and the full benchmark runs.
    const bool quick = argc > 6 && std::string(argv[6]) == "--quick";
    const bool windows_only = argc > 6 && std::string(argv[6]) == "--windows-only";
    const bool startup_only = argc > 6 && std::string(argv[6]) == "--startup-only";
    const bool goals_only = argc > 6 && std::string(argv[6]) == "--goals";
    const std::string lzop = "/usr/bin/lzop", cp = "/bin/cp";
    // Checked in every mode, even where only the Windows programs run, so that a missing lzop
    // shows at once and not after a long series.
    if (access(lzop.c_str(), X_OK) != 0)
        fail("lzop is missing");
    const unsigned cores = allowed_cores();
    const std::string all = std::to_string(cores);

    // The lambdas here capture nothing, which lets them turn into the function pointers that
    // `program` holds.
    auto lzop_pack = [](const std::string& t, const std::string& in, const std::string& out) {
        return std::vector<std::string>{t, "-1", "-f", "-q", "-o", out, in};
    };
    auto lzop_unpack = [](const std::string& t, const std::string& in, const std::string& out) {
        return std::vector<std::string>{t, "-d", "-f", "-q", "-o", out, in};
    };
    auto reference_pack = [](const std::string& t, const std::string& in, const std::string& out) {
        return std::vector<std::string>{t, "c", in, out};
    };
    auto reference_unpack = [](const std::string& t, const std::string& in,
                               const std::string& out) {
        return std::vector<std::string>{t, "d", in, out};
    };
    // cp moves the unpacked data in both directions: the least any program
    // reading or writing that many bytes can take.
    auto copy = [](const std::string& t, const std::string& in, const std::string& out) {
        // Swaps whatever suffix the input has for .bin, so cp would copy the plain data even if it
        // were handed the packed file's name.
        return std::vector<std::string>{t, in.substr(0, in.rfind('.')) + ".bin", out};
    };
    std::vector<program> programs = {
        {"corvane-x1", corvane_pack, corvane_unpack, corvane, ".sav", 1},
        {"corvane-x2", corvane_pack, corvane_unpack, corvane, ".sav", 2},
        {"corvane-x" + all, corvane_pack, corvane_unpack, corvane, ".sav", 0},
        {"lzop", lzop_pack, lzop_unpack, lzop, ".lzo", 0},
        {"library", reference_pack, reference_unpack, reference, ".sav", 0},
        {"cp", copy, copy, cp, ".bin", 0},
    };
    // Positions in `programs`, used to pick the columns of the table. The two lists must keep the
    // same order: an entry put in the middle of one needs its place in the other.
    enum { one, two, every, by_lzop, by_library, by_cp };

    std::vector<std::size_t> sizes = {4u << 10, 64u << 10, 1u << 20, 16u << 20};
    if (!quick) {
        sizes.push_back(256u << 20);
        sizes.push_back(std::size_t(1) << 30);
    }
    const char* kinds[] = {"save-like", "random", "zeros"};
    // Must lie directly inside data_dir: run() puts its result file into the folder above, and the
    // Windows programs reach the data through "../". The programs start in run_dir but get names
    // built from data_dir, so data_dir has to be an absolute path.
    const std::string run_dir = data_dir + "/run";
    // The results are ignored because the folders usually exist already. A real failure shows when
    // the first file is written. Only the last part of the path is made, so the folder above
    // data_dir must exist.
    mkdir(data_dir.c_str(), 0777);
    mkdir(run_dir.c_str(), 0777);

    // The Windows programs alone keep the full run's results as they are.
    const std::string results_name = windows_only   ? "/windows"
                                     : startup_only ? "/startup"
                                     : goals_only   ? "/goals"
                                                    : "/results";
    // Opening with "w" empties the results of the last run of the same mode. --quick has no name
    // of its own and so takes the place of a full run's results.
    FILE* csv = std::fopen((results + results_name + ".csv").c_str(), "w");
    FILE* md = std::fopen((results + results_name + ".md").c_str(), "w");
    if (!csv || !md)
        fail("can't write into " + results);
    // Every table goes to the terminal and to the Markdown file alike. Only stdout is flushed, to
    // show progress during long runs; the file gets the rest of its text when it is closed.
    auto out = [&](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fputs(text.c_str(), md);
        std::fflush(stdout);
    };
    // Times go into the CSV in seconds, whereas the tables show milliseconds, or microseconds in
    // bench_startup.
    std::fprintf(csv, "kind,size,direction,program,cores,median_s,min_s,max_s,user_s,system_s,"
                      "peak_mib,mib_per_s\n");
    std::vector<std::size_t> windows_sizes = {16u << 20};
    if (!quick)
        windows_sizes.push_back(256u << 20);
    // Deletes the three forms of the save-like data for the given sizes. Files that don't exist
    // are passed over.
    auto remove_save_like = [&](const std::vector<std::size_t>& of) {
        for (std::size_t size : of) {
            std::string base = data_dir + "/save-like-" + std::to_string(size);
            for (const char* suffix : {".bin", ".sav", ".lzo"})
                unlink((base + suffix).c_str());
        }
    };
    if (startup_only) {
        bench_startup(corvane, reference, data_dir, csv, out);
        // These are the two sizes that the steps of bench_startup use; a step with a new size
        // needs it added here.
        remove_save_like({64u << 10, 1u << 20});
        std::fclose(csv);
        std::fclose(md);
        return 0;
    }
    if (goals_only) {
        bench_goals(corvane, lzop, data_dir, cores, quick, csv, out);
        std::fclose(csv);
        std::fclose(md);
        return 0;
    }
    if (windows_only) {
        bench_windows(reference, data_dir, windows_sizes, cores, csv, out);
        remove_save_like(windows_sizes);
        std::fclose(csv);
        std::fclose(md);
        return 0;
    }
    char line[2048];
    // `cores` is passed seven times, once for each %u in the text. A column added or dropped
    // changes the count.
    std::snprintf(line, sizeof line,
                  "Whole programs, %u cores; milliseconds, median of the runs; corvane xN runs "
                  "on N cores\n\n"
                  "| data | size | direction | corvane x1 | corvane x2 | corvane x%u | lzop | "
                  "library | cp | x%u/lzop | x2/lzop | x%u/library | x%u MiB/s | x%u user+sys "
                  "ms | peak MiB x%u / lzop / library |\n"
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                  cores, cores, cores, cores, cores, cores, cores);
    out(line);

    for (const char* kind : kinds) {
        for (std::size_t size : sizes) {
            std::string base = data_dir + "/" + kind + "-" + std::to_string(size);
            std::vector<unsigned char> data = make_data(kind, size);
            write_whole(base + ".bin", data);
            data = {};
            // The packed inputs of the unpacking rows: the library's stream
            // is corvane's too, byte for byte.
            run({reference, "c", base + ".bin", base + ".sav"}, run_dir);
            run({lzop, "-1", "-f", "-q", "-o", base + ".lzo", base + ".bin"}, run_dir);

            for (const char* direction : {"pack", "unpack"}) {
                bool packing = std::string(direction) == "pack";
                int runs = runs_for(size);
                std::vector<std::vector<sample>> samples(programs.size());
                for (int round = -1; round < runs; ++round) { // round -1 warms up
                    for (std::size_t p = 0; p < programs.size(); ++p) {
                        const program& prog = programs[p];
                        std::string output = run_dir + "/output.bin";
                        // Every run of the main table writes a new file; replacing one is measured
                        // by itself further down.
                        unlink(output.c_str());
                        std::vector<std::string> argv =
                            packing ? prog.pack(prog.tool, base + ".bin", output)
                                    : prog.unpack(prog.tool, base + prog.packed_suffix, output);
                        sample s = run(argv, run_dir, prog.cpus);
                        // Also holds for cp, whose copy has the unpacked size.
                        if (!packing && file_size(output) != (long long)size)
                            fail(prog.name + " unpacked " + base + " wrongly");
                        if (round >= 0)
                            samples[p].push_back(s);
                    }
                }
                unlink((run_dir + "/output.bin").c_str());

                std::vector<figures> f;
                for (const auto& s : samples)
                    f.push_back(summarize(s));
                // The unpacked size is used for both directions, so that packing and unpacking
                // speeds can be compared.
                double mib = double(size) / (1 << 20);
                for (std::size_t p = 0; p < programs.size(); ++p)
                    std::fprintf(csv, "%s,%zu,%s,%s,%u,%.6f,%.6f,%.6f,%.6f,%.6f,%.1f,%.1f\n", kind,
                                 size, direction, programs[p].name.c_str(),
                                 programs[p].cpus ? programs[p].cpus : cores, f[p].median_wall,
                                 f[p].min_wall, f[p].max_wall, f[p].median_user, f[p].median_system,
                                 f[p].peak_kib / 1024.0, mib / f[p].median_wall);
                // Takes a position from the enum above and gives that program's median in
                // milliseconds.
                auto ms = [&](int p) { return f[p].median_wall * 1e3; };
                std::snprintf(line, sizeof line,
                              "| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | "
                              "%.2f | %.2f | %.0f | %.1f+%.1f | %.1f / %.1f / %.1f |\n",
                              kind, size_name(size).c_str(), direction, ms(one), ms(two), ms(every),
                              ms(by_lzop), ms(by_library), ms(by_cp), ms(every) / ms(by_lzop),
                              ms(two) / ms(by_lzop), ms(every) / ms(by_library),
                              mib / f[every].median_wall, f[every].median_user * 1e3,
                              f[every].median_system * 1e3, f[every].peak_kib / 1024.0,
                              f[by_lzop].peak_kib / 1024.0, f[by_library].peak_kib / 1024.0);
                out(line);
            }
            // The save-like files are needed by the groups that follow and are removed at the end
            // of main. The others go now, which keeps the disk from holding every kind at every
            // size at once.
            if (std::string(kind) != "save-like")
                for (const char* suffix : {".bin", ".sav", ".lzo"})
                    unlink((base + suffix).c_str());
        }
    }

    // Onto an existing file against a new one: save-like data, all cores.
    // A replacement is on the disk when the run ends, so the disk bounds
    // it: dd writing the same bytes to a new file and syncing it
    // (conv=fsync) is the least such a run can take.
    std::snprintf(line, sizeof line,
                  "\nReplacing an existing file against writing a new one: corvane on %u cores, "
                  "save-like data; milliseconds, median of the runs; dd: the same bytes written "
                  "to a new file and synced\n\n"
                  "| size | direction | new file | replacing | replacing - new | replacing / new "
                  "| dd conv=fsync | replacing / dd |\n|---|---|---|---|---|---|---|---|\n",
                  cores);
    out(line);
    // Each of these sizes must also be in `sizes`: this group makes no data of its own and relies
    // on the .bin and .sav files that the main table has left.
    std::vector<std::size_t> replace_sizes = {4u << 10, 64u << 10, 1u << 20, 16u << 20};
    if (!quick)
        replace_sizes.push_back(256u << 20);
    for (std::size_t size : replace_sizes) {
        std::string base = data_dir + "/save-like-" + std::to_string(size);
        for (const char* direction : {"pack", "unpack"}) {
            bool packing = std::string(direction) == "pack";
            std::string output = run_dir + "/output.bin";
            std::vector<std::string> argv = packing
                                                ? corvane_pack(corvane, base + ".bin", output)
                                                : corvane_unpack(corvane, base + ".sav", output);
            std::string synced = run_dir + "/synced.bin";
            std::vector<std::string> dd = {
                "/bin/dd",      "if=" + base + (packing ? ".sav" : ".bin"),
                "of=" + synced, "bs=4M",
                "conv=fsync",   "status=none"};
            std::vector<sample> fresh, replacing, by_dd;
            // The second run of each round must follow the first without an unlink between them,
            // as it needs a file to replace. dd comes after both and has an output file of its
            // own.
            for (int round = -1; round < runs_for(size); ++round) {
                unlink(output.c_str());
                sample a = run(argv, run_dir);
                // The output of that run is the existing file of this one.
                sample b = run(argv, run_dir);
                unlink(synced.c_str());
                sample c = run(dd, run_dir);
                if (round >= 0) {
                    fresh.push_back(a);
                    replacing.push_back(b);
                    by_dd.push_back(c);
                }
            }
            unlink(output.c_str());
            unlink(synced.c_str());
            figures n = summarize(fresh), r = summarize(replacing), d = summarize(by_dd);
            for (const auto& row : {std::make_pair("new", n), std::make_pair("replacing", r)})
                std::fprintf(csv,
                             "save-like,%zu,%s onto %s file,corvane-x%u,%u,%.6f,%.6f,%.6f,"
                             "%.6f,%.6f,%.1f,%.1f\n",
                             size, direction, row.first, cores, cores, row.second.median_wall,
                             row.second.min_wall, row.second.max_wall, row.second.median_user,
                             row.second.median_system, row.second.peak_kib / 1024.0,
                             double(size) / (1 << 20) / row.second.median_wall);
            std::fprintf(csv,
                         "save-like,%zu,%s written and synced,dd,%u,%.6f,%.6f,%.6f,%.6f,%.6f,"
                         "%.1f,%.1f\n",
                         size, direction, cores, d.median_wall, d.min_wall, d.max_wall,
                         d.median_user, d.median_system, d.peak_kib / 1024.0,
                         double(size) / (1 << 20) / d.median_wall);
            std::snprintf(
                line, sizeof line, "| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                size_name(size).c_str(), direction, n.median_wall * 1e3, r.median_wall * 1e3,
                (r.median_wall - n.median_wall) * 1e3, r.median_wall / n.median_wall,
                d.median_wall * 1e3, r.median_wall / d.median_wall);
            out(line);
        }
    }
    // The program built without the mapping stands beside the benchmark.
    const std::string unmapped = spawner.substr(0, spawner.rfind('/') + 1) + "corvane_unmapped";
    // A missing program leaves out this group and the cold runs with it, but doesn't stop the
    // benchmark.
    if (access(unmapped.c_str(), X_OK) != 0) {
        out("\nUnpacking into the output's own pages: skipped, " + unmapped + " is missing\n");
    } else {
        // bench_mapped takes its ratios by position, so this order must not change.
        const std::vector<unpacker> mapped_programs = {
            {"corvane x" + all, corvane_unpack_base, corvane, 0},
            {"unmapped x" + all, corvane_unpack_base, unmapped, 0},
            {"corvane x2", corvane_unpack_base, corvane, 2},
            {"unmapped x2", corvane_unpack_base, unmapped, 2},
            {"cp", cp_base, cp, 0}};
        std::vector<std::size_t> mapped_sizes = {16u << 20};
        if (!quick) {
            mapped_sizes.push_back(256u << 20);
            mapped_sizes.push_back(std::size_t(1) << 30);
        }
        bench_mapped(mapped_programs, reference, data_dir, mapped_sizes, cores, csv, out);
        std::vector<unpacker> cold_programs = {
            {"corvane x" + all, corvane_unpack_base, corvane, 0},
            {"unmapped x" + all, corvane_unpack_base, unmapped, 0},
            {"lzop", lzop_unpack_base, lzop, 0},
            {"cp", cp_base, cp, 0}};
        if (!quick) {
            // The second insertion counts from the list as the first one left it. The result is
            // corvane on all cores and on 2, unmapped on all cores and on 2, lzop, cp. The order
            // is free here, since bench_cold finds lzop by its name.
            cold_programs.insert(cold_programs.begin() + 1,
                                 {"corvane x2", corvane_unpack_base, corvane, 2});
            cold_programs.insert(cold_programs.begin() + 3,
                                 {"unmapped x2", corvane_unpack_base, unmapped, 2});
        }
        // The pauses add up to programs x rounds x seconds: 4 x 3 x 2 = 24 s with --quick and 6 x
        // 5 x 3 = 90 s in a full run, besides the runs themselves.
        if (quick)
            bench_cold(cold_programs, reference, data_dir, 16u << 20, 3, 2, cores, csv, out);
        else
            bench_cold(cold_programs, reference, data_dir, 256u << 20, 5, 3, cores, csv, out);
    }
    // With 4 cores 2 are held and 2 stay free, the smallest split that is measured.
    if (cores >= 4)
        bench_loaded(corvane, reference, data_dir, quick ? 16u << 20 : 256u << 20, cores, csv, out);
    bench_startup(corvane, reference, data_dir, csv, out);
    bench_windows(reference, data_dir, windows_sizes, cores, csv, out);
    // Last, since it removes the save-like data of its sizes.
    bench_goals(corvane, lzop, data_dir, cores, quick, csv, out);
    // Takes away what bench_goals leaves: the .lzo files, and all forms of the sizes it doesn't
    // use.
    remove_save_like(sizes);
    std::fclose(csv);
    std::fclose(md);
    return 0;
}
