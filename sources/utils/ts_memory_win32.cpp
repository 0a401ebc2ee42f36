// Memory on Windows: result buffers, fresh pages of their own from a few
// MiB up, and how the helper threads (ts_memory.cpp) fault their pages in.
#include "ts_memory.h"
#include "ts_messages.h"

#include <cstdlib>

#include <windows.h>

namespace tessra {

namespace {

// From this size a buffer to be faulted ahead is fresh memory of its own
// (VirtualAlloc): page-aligned, and released to the system at once; under
// wine its helpers gained a little more there than in a heap block. Any
// other buffer comes from the heap, as before: from VirtualAlloc, packing
// took longer under wine (docs/performance.md).
constexpr std::size_t fresh_pages_from = std::size_t(2) << 20;
constexpr std::size_t page_size = 4096;

} // namespace

// The system clears each page of fresh memory the first time it is
// touched, as Linux does, and under wine at the same cost: a large share
// of the time of unpacking a large save on a few cores. The helpers take that off the thread that writes the buffer by a
// write to each page that changes no byte: a locked OR of zero into its
// first byte. The writer may reach a page first and write it meanwhile;
// on x86 a locked
// read-modify-write is atomic with respect to every other store, so the
// OR stores back exactly what it read, and no byte written is lost. It is
// an instruction of its own, not a C++ access, so the decoder's plain
// stores race with no C++ object. (VirtualLock would fault the pages in
// too, but wine takes it as mlock, which holds off the writer's own faults
// while it runs, and was slower than no helper at all; on Windows it is
// bounded by the working set's minimum, a few hundred KiB.)
bool fault_stretch_in(unsigned char* data, std::size_t length)
{
    for (std::size_t page = 0; page < length; page += page_size)
        __asm__ __volatile__("lock orb $0, (%0)" : : "r"(data + page) : "memory", "cc");
    return true;
}

void ts_buffer_release::operator()(unsigned char* data) const
{
    stop_fault_ahead(helpers);
    if (mapped_size)
        TS_CHECK(VirtualFree(data, 0, MEM_RELEASE));
    else
        std::free(data);
}

ts_buffer allocate_result(std::size_t size, bool fault_ahead)
{
    if (!fault_ahead || size < fresh_pages_from) {
        // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
        return ts_buffer(static_cast<unsigned char*>(std::malloc(size ? size : 1)));
    }
    void* data = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!data)
        return nullptr;
    ts_buffer buffer(static_cast<unsigned char*>(data), ts_buffer_release{size});
    buffer.get_deleter().helpers = start_fault_ahead(buffer.get(), size);
    return buffer;
}

} // namespace tessra
