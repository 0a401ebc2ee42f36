// Memory on POSIX systems: result buffers, mapped from a few MiB up, and
// how the helper threads (ts_memory.cpp) fault their pages in.
#include "ts_memory.h"
#include "ts_messages.h"

#include <cerrno>
#include <cstdlib>

#include <sys/mman.h>

namespace tessra {

namespace {

// From this size a result buffer asks for huge pages: a fresh buffer then
// faults in 2 MiB at a time instead of 4 KiB, which takes much of the
// system time off packing or unpacking a large save.
constexpr std::size_t huge_page_size = std::size_t(2) << 20;

} // namespace

// The kernel clears each page of a fresh mapping the first time it is
// written: a large share of the time of unpacking a large save on one
// thread (docs/performance.md). The helpers take that off the thread
// that writes the buffer by asking the kernel to fault the pages in
// (MADV_POPULATE_WRITE, Linux 5.14), which leaves the bytes as they are:
// the writer may reach a page first.
bool fault_stretch_in(unsigned char* data, std::size_t length)
{
    // EINVAL: not on this kernel. Any other failure leaves the pages to
    // the writer's own faults, and the next stretch is tried all the same.
    return madvise(data, length, MADV_POPULATE_WRITE) == 0 || errno != EINVAL;
}

void ts_buffer_release::operator()(unsigned char* data) const
{
    stop_fault_ahead(helpers);
    if (mapped_size)
        TS_CHECK(munmap(data, mapped_size) == 0);
    else
        std::free(data);
}

ts_buffer allocate_result(std::size_t size, bool fault_ahead)
{
    if (size < huge_page_size) {
        // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
        return ts_buffer(static_cast<unsigned char*>(std::malloc(size ? size : 1)));
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        return nullptr;
    // Only advice: without huge pages the buffer works all the same.
    (void)madvise(data, size, MADV_HUGEPAGE);
    ts_buffer buffer(static_cast<unsigned char*>(data), ts_buffer_release{size});
    if (fault_ahead)
        buffer.get_deleter().helpers = start_fault_ahead(buffer.get(), size);
    return buffer;
}

} // namespace tessra
