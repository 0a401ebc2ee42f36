/*
 * Moves files in and out of a temporary folder for the targets. The helpers work in whatever
 * folder is current, so enter_fuzz_folder() must come first: without it, clear_fuzz_folder() would
 * empty the caller's own folder. A file that can't be opened aborts the run.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

void enter_fuzz_folder()
{
    static bool entered = false;
    if (entered)
        return;
    entered = true;
    static std::string folder = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    if (!mkdtemp(&folder[0]))
        std::abort();
    fs::current_path(folder);
    // The string was built before this registration, so it outlives the handler; abort() skips the
    // handler and leaves the folder behind.
    std::atexit([] {
        std::error_code error;
        fs::current_path(fs::temp_directory_path(), error);
        fs::remove_all(folder, error);
    });
    // glibc's stderr is a variable: the tool's report() writes to the FILE,
    // sanitizers and libFuzzer write to the descriptor.
    stderr = std::fopen("/dev/null", "w");
    if (!stderr || !std::freopen("/dev/null", "w", stdout))
        std::abort();
}

void write_bytes_to(const char* path, const std::uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(path, "wb");
    // Buffered bytes may fail to reach the file only at fclose, so its result counts too.
    if (!file || (size && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        std::abort();
}

std::string contents_of(const char* path)
{
    std::string content;
    FILE* file = std::fopen(path, "rb");
    if (!file)
        std::abort();
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        content.append(block, got);
    std::fclose(file);
    return content;
}

void clear_fuzz_folder(std::initializer_list<const char*> keep)
{
    for (const auto& entry : fs::directory_iterator(fs::current_path())) {
        std::string name = entry.path().filename().string();
        bool kept = false;
        for (const char* k : keep)
            kept = kept || name == k;
        if (!kept)
            fs::remove_all(entry.path());
    }
}
