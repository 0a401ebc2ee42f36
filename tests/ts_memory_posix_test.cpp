// The support layer's memory on POSIX: result buffers whose pages helper
// threads fault in while they are written.
#include "ts_memory.h"

#include "posix_test_support.h"

using namespace tessra;

// Helpers fault the pages of a result buffer in while it is written: what
// the writer put there must stay, whether it was there first or they were,
// and a buffer released while they run must release cleanly.
TEST_F(posix_file_system_test, a_buffer_faulted_in_ahead_keeps_every_byte_written_into_it)
{
    for (std::size_t size : {std::size_t(5) << 20, (std::size_t(64) << 20) + 4095}) {
        ts_buffer buffer = allocate_result(size, true);
        ASSERT_TRUE(buffer);
        // From the start, as a decoder writes, and from the end, ahead of them.
        for (std::size_t at = size; at-- > size - (std::size_t(1) << 20);)
            buffer[at] = static_cast<unsigned char>(at * 7);
        for (std::size_t at = 0; at < size - (std::size_t(1) << 20); ++at)
            buffer[at] = static_cast<unsigned char>(at * 7);
        std::size_t wrong = 0;
        for (std::size_t at = 0; at < size; ++at)
            wrong += buffer[at] != static_cast<unsigned char>(at * 7);
        EXPECT_EQ(wrong, 0u) << size << " bytes";
    }
    ts_buffer released_early = allocate_result(std::size_t(256) << 20, true);
    ASSERT_TRUE(released_early);
    released_early[0] = 1;
}
