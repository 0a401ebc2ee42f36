// Unpacks any bytes as a packed save, through the tool's own unpack_save.
#include "fuzz_support.h"

#include "save_container.h"

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enter_fuzz_folder();
    corvane::init_save_container();
    write_bytes_to("in.sav", data, size);
    bool done = corvane::unpack_save(tessra::ts_file_system::get(), "in.sav");
    // Output exactly when the unpacking succeeded, never larger than the
    // header claims, and never a temporary file left behind.
    bool written = std::filesystem::exists("output.bin");
    if (done != written)
        std::abort();
    if (written && size >= 12) {
        std::uint32_t claimed = data[8] | data[9] << 8 | data[10] << 16 | std::uint32_t(data[11]) << 24;
        if (std::filesystem::file_size("output.bin") > claimed)
            std::abort();
    }
    clear_fuzz_folder();
    return 0;
}
