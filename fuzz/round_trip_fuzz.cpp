// Packs any bytes and unpacks the result: the input must come back whole.
#include "fuzz_support.h"

#include "save_container.h"

#include <cstdlib>
#include <cstring>

// The input passes through files in the fuzz folder, from plain.bin to packed.sav to output.bin,
// and a failed step or a difference aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enter_fuzz_folder();
    corvane::init_save_container();
    tessra::ts_file_system& fs = tessra::ts_file_system::get();
    write_bytes_to("plain.bin", data, size);
    if (!corvane::pack_save(fs, "plain.bin", "packed.sav") || !corvane::unpack_save(fs, "packed.sav"))
        std::abort();
    std::string back = contents_of("output.bin");
    // Equal sizes keep memcmp inside both buffers; an empty input skips it, since data may then be
    // null.
    if (back.size() != size || (size && std::memcmp(back.data(), data, size) != 0))
        std::abort();
    clear_fuzz_folder();
    return 0;
}
