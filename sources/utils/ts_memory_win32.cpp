// Memory on Windows: result buffers, fresh pages of their own from a few
// MiB up, and the helper threads that fault their pages in.
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_threads.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include <windows.h>

namespace tessra {

// The system clears each page of fresh memory the first time it is
// touched, as Linux does: under wine about 2.6 microseconds per 4 KiB on
// one thread, a third of the time of unpacking a large save on a few
// cores. Helper threads take that off the thread that writes the buffer,
// stretch after stretch from the start, by a write to each page that
// changes no byte: a locked OR of zero into its first byte. The writer may
// reach a page first and write it meanwhile; on x86 a locked
// read-modify-write is atomic with respect to every other store, so the
// OR stores back exactly what it read, and no byte written is lost. It is
// an instruction of its own, not a C++ access, so the decoder's plain
// stores race with no C++ object. (VirtualLock would fault the pages in
// too, but wine takes it as mlock, which holds off the writer's own faults
// while it runs, and was slower than no helper at all; on Windows it is
// bounded by the working set's minimum, a few hundred KiB.)
struct ts_fault_ahead {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::atomic<std::size_t> next{0};
    std::unique_ptr<std::thread[]> threads;
    unsigned running = 0;
};

namespace {

// From this size a buffer to be faulted ahead is fresh memory of its own
// (VirtualAlloc): page-aligned, and released to the system at once; under
// wine its helpers gained a little more there than in a heap block (565
// against 596 ms unpacking 256 MiB on 2 cores, 32-bit). Any other buffer
// comes from the heap, as before: from VirtualAlloc, packing 256 MiB took
// 4 to 20 per cent longer under wine (medians of 9 interleaved runs).
constexpr std::size_t fresh_pages_from = std::size_t(2) << 20;
// Taken by a helper at a time: small enough that the helpers stay just
// ahead of a writer and stop soon when told.
constexpr std::size_t fault_stretch = std::size_t(2) << 20;
// Helpers for a buffer: up to this many, one per 4 processors.
constexpr unsigned most_fault_helpers = 3;
constexpr std::size_t page_size = 4096;

void fault_page_in(unsigned char* page)
{
    __asm__ __volatile__("lock orb $0, (%0)" : : "r"(page) : "memory", "cc");
}

void fault_pages_in(ts_fault_ahead& f)
{
    for (;;) {
        std::size_t at = f.next.fetch_add(fault_stretch);
        if (at >= f.size)
            return;
        std::size_t end = f.size - at < fault_stretch ? f.size : at + fault_stretch;
        for (std::size_t page = at; page < end; page += page_size)
            fault_page_in(f.data + page);
    }
}

} // namespace

ts_fault_ahead* start_fault_ahead(unsigned char* data, std::size_t size)
{
    unsigned processors = processor_count();
    unsigned helpers =
        processors / 4 + 1 < most_fault_helpers ? processors / 4 + 1 : most_fault_helpers;
    if (processors < 2 || size < 2 * fault_stretch)
        return nullptr;
    auto* f = new (std::nothrow) ts_fault_ahead;
    if (!f)
        return nullptr;
    f->data = data;
    f->size = size;
    f->threads.reset(new (std::nothrow) std::thread[helpers]);
    try {
        for (; f->threads && f->running < helpers; ++f->running)
            f->threads[f->running] = std::thread(fault_pages_in, std::ref(*f));
    } catch (const std::system_error&) {
        // Fewer helpers, or none: the writer faults the rest.
    }
    return f;
}

void stop_fault_ahead(ts_fault_ahead* helpers)
{
    if (helpers) {
        helpers->next.store(helpers->size);
        for (unsigned t = 0; t < helpers->running; ++t)
            helpers->threads[t].join();
        delete helpers;
    }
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
