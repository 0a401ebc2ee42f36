// Replays saved fuzz inputs (files, or folders of them) through a fuzz
// target without a fuzzing engine, so that the ordinary test suite checks
// every seed and every kept crash.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

static bool replay(const fs::path& file)
{
    FILE* in = std::fopen(file.string().c_str(), "rb");
    if (!in)
        return false;
    std::vector<std::uint8_t> data;
    std::uint8_t block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0)
        data.insert(data.end(), block, block + got);
    std::fclose(in);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

int main(int argc, char** argv)
{
    // The target makes its own folder and enters it: take the paths whole first.
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path path = fs::absolute(argv[i]);
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else if (fs::exists(path)) {
            files.push_back(path);
        }
    }
    // The target sends the standard streams to /dev/null; results go to a
    // copy of standard output taken before.
    FILE* results = fdopen(dup(1), "w");
    if (!results)
        return 2;
    std::size_t unreadable = 0;
    for (const fs::path& file : files) {
        if (!replay(file)) {
            std::fprintf(results, "can't read %s\n", file.string().c_str());
            ++unreadable;
        }
    }
    // A failing input aborts the target, and so this run, before this line.
    std::fprintf(results, "%zu passed, %zu failed\n", files.size() - unreadable, unreadable);
    std::fclose(results);
    return unreadable ? 1 : 0;
}
