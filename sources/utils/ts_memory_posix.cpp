// Memory on POSIX systems: result buffers, mapped from a few MiB up, and
// the helper threads that fault their pages in.
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include <sys/mman.h>

namespace tessra {

// The kernel clears each page of a fresh mapping the first time it is
// written, about 2.6 microseconds per 4 KiB on one thread: a third of the
// time of unpacking a large save. Helper threads take that off the thread
// that writes the buffer by asking the kernel to fault the pages in
// (MADV_POPULATE_WRITE, Linux 5.14), stretch after stretch from the start,
// which leaves the bytes as they are: the writer may reach a page first.
struct ts_fault_ahead {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::atomic<std::size_t> next{0};
    std::unique_ptr<std::thread[]> threads;
    unsigned running = 0;
};

namespace {

// From this size a result buffer asks for huge pages: a fresh buffer then
// faults in 2 MiB at a time instead of 4 KiB, which takes about half the
// system time of packing or unpacking a large save.
constexpr std::size_t huge_page_size = std::size_t(2) << 20;

// Faulted in per call: small enough that the helpers stay just ahead of a
// writer and stop soon when told.
constexpr std::size_t fault_stretch = std::size_t(2) << 20;
// Helpers for a buffer: up to this many, one per 4 processors.
constexpr unsigned most_fault_helpers = 3;

void fault_pages_in(ts_fault_ahead& f)
{
    for (;;) {
        std::size_t at = f.next.fetch_add(fault_stretch);
        if (at >= f.size)
            return;
        std::size_t length = std::min(fault_stretch, f.size - at);
        if (madvise(f.data + at, length, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
            f.next.store(f.size); // not on this kernel: the writer faults them
            return;
        }
    }
}

} // namespace

ts_fault_ahead* start_fault_ahead(unsigned char* data, std::size_t size)
{
    unsigned processors = processor_count();
    unsigned helpers = std::min(most_fault_helpers, processors / 4 + 1);
    if (processors < 2 || size < 2 * fault_stretch)
        return nullptr;
    auto* f = new (std::nothrow) ts_fault_ahead;
    if (!f)
        return nullptr;
    f->data = data;
    f->size = size;
    f->threads.reset(new (std::nothrow) std::thread[helpers]);
    // The helpers start with every signal blocked (start_helper_thread), so
    // that a signal that ends the run is handled by a thread that knows what
    // it has open.
    try {
        for (; f->threads && f->running < helpers; ++f->running)
            f->threads[f->running] = start_helper_thread([f] { fault_pages_in(*f); });
    } catch (const std::system_error&) {
        // Fewer helpers, or none: the writer faults the rest.
    }
    return f;
}

void stop_fault_ahead(ts_fault_ahead* helpers)
{
    if (!helpers)
        return;
    helpers->next.store(SIZE_MAX / 2);
    for (unsigned t = 0; t < helpers->running; ++t)
        helpers->threads[t].join();
    delete helpers;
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
