// The support layer's memory on Windows: result buffers whose pages
// helper threads fault in while they are written, and their release.
#include "ts_memory.h"
#include "ts_threads.h"

#include "windows_test_support.h"

#include <cstring>

using namespace tessra;

// While helpers fault a large buffer's pages in, a writer that races them
// from the start, a page at a time (as fast as a helper, so that it meets
// them and overtakes them), finds every byte it wrote; small buffers come
// from the heap.
TEST_F(win32_file_system_test, a_result_buffer_keeps_every_byte_its_writer_wrote)
{
    for (std::size_t size : {std::size_t(0), std::size_t(100), std::size_t(1) << 20,
                             std::size_t(5) << 20, (std::size_t(96) << 20) + 12345}) {
        for (bool fault_ahead : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << (fault_ahead ? " faulted ahead" : ""));
            ts_buffer buffer = allocate_result(size, fault_ahead);
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(buffer.get_deleter().helpers != nullptr,
                      fault_ahead && size >= (std::size_t(4) << 20) && processor_count() >= 2);
            // Never 0, which is what the helpers would write if anything.
            auto value_at = [](std::size_t at) {
                return static_cast<unsigned char>(at / 4096 % 251 + 1);
            };
            for (std::size_t at = 0; at < size; at += 4096)
                std::memset(&buffer[at], value_at(at), std::min<std::size_t>(4096, size - at));
            std::size_t wrong = 0;
            for (std::size_t at = 0; at < size; ++at)
                wrong += buffer[at] != value_at(at);
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// Released while its helpers are in the middle of it, a buffer's memory
// goes back to the system only once they are done with it: the same
// addresses, reserved again without access right after the release, are
// never touched.
TEST_F(win32_file_system_test, a_result_buffer_is_released_after_its_helpers_stop)
{
    LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(end_on_fault);
    const std::size_t size = std::size_t(256) << 20;
    for (DWORD wait_ms : {0, 1, 3, 10}) {
        SCOPED_TRACE(wait_ms);
        ts_buffer buffer = allocate_result(size, true);
        ASSERT_NE(buffer, nullptr);
        ASSERT_NE(buffer.get_deleter().helpers, nullptr);
        Sleep(wait_ms);
        unsigned char* data = buffer.get();
        buffer.reset();
        MEMORY_BASIC_INFORMATION region;
        ASSERT_EQ(VirtualQuery(data, &region, sizeof region), sizeof region);
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE));
        void* fence = VirtualAlloc(data, size, MEM_RESERVE, PAGE_NOACCESS);
        EXPECT_EQ(fence, data);
        Sleep(20); // a helper left running would fault here
        if (fence) {
            EXPECT_TRUE(VirtualFree(fence, 0, MEM_RELEASE));
        }
    }
    SetUnhandledExceptionFilter(before);
}
