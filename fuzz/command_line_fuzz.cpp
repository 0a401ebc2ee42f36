// Runs the whole tool on an argument vector made of the input: arguments
// are separated by NUL bytes. The folder holds a small save in both forms.
#include "fuzz_support.h"

#include "run.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enter_fuzz_folder();
    static const std::uint8_t plain[] = "level_3=1200;gold=77;quest_9=done;level_3=1200;gold=77;";
    static const std::uint8_t packed[] = {0xFF, 0xFF, 0xFF, 0xFF, 'l', '_', '3', '=', 8, 0, 0, 0,
                                          0x19, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                          0x11, 0x00, 0x00};
    write_bytes_to("plain.bin", plain, sizeof plain - 1);
    write_bytes_to("packed.sav", packed, sizeof packed);

    std::vector<std::string> words{"corvane"};
    std::string word;
    for (std::size_t i = 0; i <= size && words.size() < 10; ++i) {
        if (i == size || data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            // Every path stays inside the fuzz folder.
            word += data[i] == '/' ? '_' : char(data[i]);
        }
    }
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    int status = corvane::run_corvane(int(argv.size()), argv.data());
    if (status < 0 || status > 2)
        std::abort();
    clear_fuzz_folder({"plain.bin", "packed.sav"});
    return 0;
}
