// Measures corvane against lzop -1 and the reference program, packing and
// unpacking the same files in the same run, interleaved (A B C A B C ...),
// several runs each after a warm-up. Prints a Markdown table and writes it
// with a CSV of the figures into the results folder.
//   bench CORVANE REFERENCE SPAWN RESULTS_FOLDER DATA_FOLDER [--quick]

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct sample {
    double wall, user, system; // seconds
    long peak_kib;
};

struct figures {
    double median_wall, min_wall, max_wall, median_user, median_system;
    long peak_kib;
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

std::string spawner; // set in main: the path of the spawn program

// Runs argv in `folder` with its output streams sent to /dev/null, through
// the spawn program, which measures it.
sample run(const std::vector<std::string>& argv, const std::string& folder)
{
    std::string result_path = folder + "/../spawn-result";
    std::vector<std::string> words{spawner, result_path, folder};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const std::string& a : words)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child;
    int status;
    if (posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("can't run " + argv[0]);
    FILE* result = std::fopen(result_path.c_str(), "r");
    int exit_status = -1;
    sample s{};
    if (!result || std::fscanf(result, "%d %lf %lf %lf %ld", &exit_status, &s.wall, &s.user,
                               &s.system, &s.peak_kib) != 5)
        fail("can't read what spawn measured");
    std::fclose(result);
    if (exit_status != 0)
        fail(argv[0] + " failed (status " + std::to_string(exit_status) + ")");
    return s;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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
    return {median(wall), *std::min_element(wall.begin(), wall.end()),
            *std::max_element(wall.begin(), wall.end()), median(user), median(system), peak};
}

std::uint32_t next_random(std::uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Records of names and numbers, as a save holds them; LZO1X-1 packs them to
// about 40 to 50 per cent.
std::vector<unsigned char> save_like(std::size_t size, std::uint32_t seed)
{
    static const char* const names[] = {"player", "gold", "level", "quest", "item",
                                        "flag",   "map",  "npc",   "pos",   "time"};
    std::vector<unsigned char> data;
    data.reserve(size + 64);
    std::uint32_t state = seed | 1;
    while (data.size() < size) {
        char record[64];
        std::uint32_t r = next_random(state);
        int length = std::snprintf(record, sizeof record, "%s[%u].%s=%u;", names[r % 10],
                                   unsigned(r >> 8) % 64, names[(r >> 16) % 10],
                                   unsigned(next_random(state) % 100000));
        data.insert(data.end(), record, record + length);
    }
    data.resize(size);
    return data;
}

std::vector<unsigned char> make_data(const std::string& kind, std::size_t size)
{
    if (kind == "save-like")
        return save_like(size, 20261222);
    std::vector<unsigned char> data(size, 0);
    if (kind == "random") {
        std::uint32_t state = 12345;
        for (auto& byte : data)
            byte = static_cast<unsigned char>(next_random(state) >> 24);
    }
    return data;
}

void write_whole(const std::string& path, const std::vector<unsigned char>& data)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data.data(), 1, data.size(), file) != data.size() ||
        std::fclose(file) != 0)
        fail("can't write " + path);
}

long long file_size(const std::string& path)
{
    struct stat file;
    return stat(path.c_str(), &file) == 0 ? file.st_size : -1;
}

std::string size_name(std::size_t size)
{
    if (size >= (1u << 30))
        return std::to_string(size >> 30) + " GiB";
    if (size >= (1u << 20))
        return std::to_string(size >> 20) + " MiB";
    return std::to_string(size >> 10) + " KiB";
}

struct program {
    std::string name;
    std::vector<std::string> (*pack)(const std::string& tool, const std::string& in,
                                     const std::string& out);
    std::vector<std::string> (*unpack)(const std::string& tool, const std::string& in,
                                       const std::string& out);
    std::string tool;
    std::string packed_suffix;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
        fail("usage: bench CORVANE REFERENCE SPAWN RESULTS_FOLDER DATA_FOLDER [--quick]");
    const std::string corvane = argv[1], reference = argv[2], results = argv[4], data_dir = argv[5];
    spawner = argv[3];
    const bool quick = argc > 6 && std::string(argv[6]) == "--quick";
    const std::string lzop = "/usr/bin/lzop";
    if (access(lzop.c_str(), X_OK) != 0)
        fail("lzop is missing");

    std::vector<program> programs = {
        {"corvane",
         [](const std::string& t, const std::string& in, const std::string& out) {
             return std::vector<std::string>{t, "-compile", in, "-out", out};
         },
         // Unpacking always writes output.bin in the current folder.
         [](const std::string& t, const std::string& in, const std::string&) {
             return std::vector<std::string>{t, "-decompile", in};
         },
         corvane, ".sav"},
        {"lzop",
         [](const std::string& t, const std::string& in, const std::string& out) {
             return std::vector<std::string>{t, "-1", "-f", "-q", "-o", out, in};
         },
         [](const std::string& t, const std::string& in, const std::string& out) {
             return std::vector<std::string>{t, "-d", "-f", "-q", "-o", out, in};
         },
         lzop, ".lzo"},
        {"reference",
         [](const std::string& t, const std::string& in, const std::string& out) {
             return std::vector<std::string>{t, "c", in, out};
         },
         [](const std::string& t, const std::string& in, const std::string& out) {
             return std::vector<std::string>{t, "d", in, out};
         },
         reference, ".sav"},
    };

    std::vector<std::size_t> sizes = {4u << 10, 64u << 10, 1u << 20, 16u << 20};
    if (!quick) {
        sizes.push_back(256u << 20);
        sizes.push_back(std::size_t(1) << 30);
    }
    const char* kinds[] = {"save-like", "random", "zeros"};
    const std::string run_dir = data_dir + "/run";
    mkdir(data_dir.c_str(), 0777);
    mkdir(run_dir.c_str(), 0777);

    FILE* csv = std::fopen((results + "/results.csv").c_str(), "w");
    FILE* md = std::fopen((results + "/results.md").c_str(), "w");
    if (!csv || !md)
        fail("can't write into " + results);
    std::fprintf(csv, "kind,size,direction,program,median_s,min_s,max_s,user_s,system_s,"
                      "peak_mib,mib_per_s\n");
    const char* header =
        "| data | size | direction | corvane ms (min-max) | lzop ms (min-max) | reference ms "
        "(min-max) | corvane MiB/s | lzop MiB/s | reference MiB/s | corvane/lzop | "
        "corvane/reference | corvane user+sys ms | peak MiB corvane / lzop / reference |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    std::fputs(header, stdout);
    std::fputs(header, md);

    for (const char* kind : kinds) {
        for (std::size_t size : sizes) {
            std::string base = data_dir + "/" + kind + "-" + std::to_string(size);
            std::vector<unsigned char> data = make_data(kind, size);
            write_whole(base + ".bin", data);
            data = {};
            // The packed inputs of the unpacking rows, each program's own.
            run({reference, "c", base + ".bin", base + ".sav"}, run_dir);
            run({lzop, "-1", "-f", "-q", "-o", base + ".lzo", base + ".bin"}, run_dir);

            for (const char* direction : {"pack", "unpack"}) {
                bool packing = std::string(direction) == "pack";
                int runs = size >= (std::size_t(1) << 30) ? 3 : size >= (256u << 20) ? 5 : size >= (16u << 20) ? 9 : 21;
                std::vector<std::vector<sample>> samples(programs.size());
                for (int round = -1; round < runs; ++round) { // round -1 warms up
                    for (std::size_t p = 0; p < programs.size(); ++p) {
                        const program& prog = programs[p];
                        std::string out = run_dir + "/output.bin";
                        unlink(out.c_str());
                        std::vector<std::string> argv =
                            packing ? prog.pack(prog.tool, base + ".bin", out)
                                    : prog.unpack(prog.tool, base + prog.packed_suffix, out);
                        sample s = run(argv, run_dir);
                        if (!packing && file_size(out) != (long long)size)
                            fail(prog.name + " unpacked " + base + " wrongly");
                        if (round >= 0)
                            samples[p].push_back(s);
                    }
                }
                unlink((run_dir + "/output.bin").c_str());

                std::vector<figures> f;
                for (const auto& s : samples)
                    f.push_back(summarize(s));
                double mib = double(size) / (1 << 20);
                for (std::size_t p = 0; p < programs.size(); ++p)
                    std::fprintf(csv, "%s,%zu,%s,%s,%.6f,%.6f,%.6f,%.6f,%.6f,%.1f,%.1f\n", kind,
                                 size, direction, programs[p].name.c_str(), f[p].median_wall,
                                 f[p].min_wall, f[p].max_wall, f[p].median_user,
                                 f[p].median_system, f[p].peak_kib / 1024.0,
                                 mib / f[p].median_wall);
                char row[1024];
                std::snprintf(
                    row, sizeof row,
                    "| %s | %s | %s | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) | "
                    "%.0f | %.0f | %.0f | %.2f | %.2f | %.1f+%.1f | %.1f / %.1f / %.1f |\n",
                    kind, size_name(size).c_str(), direction, f[0].median_wall * 1e3,
                    f[0].min_wall * 1e3, f[0].max_wall * 1e3, f[1].median_wall * 1e3,
                    f[1].min_wall * 1e3, f[1].max_wall * 1e3, f[2].median_wall * 1e3,
                    f[2].min_wall * 1e3, f[2].max_wall * 1e3, mib / f[0].median_wall,
                    mib / f[1].median_wall, mib / f[2].median_wall,
                    f[0].median_wall / f[1].median_wall, f[0].median_wall / f[2].median_wall,
                    f[0].median_user * 1e3, f[0].median_system * 1e3, f[0].peak_kib / 1024.0,
                    f[1].peak_kib / 1024.0, f[2].peak_kib / 1024.0);
                std::fputs(row, stdout);
                std::fputs(row, md);
                std::fflush(stdout);
            }
            for (const char* suffix : {".bin", ".sav", ".lzo"})
                unlink((base + suffix).c_str());
        }
    }
    std::fclose(csv);
    std::fclose(md);
    return 0;
}
