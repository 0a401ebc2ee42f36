// Memory on every platform: the helper threads that fault a result
// buffer's pages in, stretch after stretch from its start. How a stretch
// is faulted in is the platform's (fault_stretch_in, in ts_memory_posix.cpp
// and ts_memory_win32.cpp); who takes which stretch, and when the helpers
// stop, is the same everywhere.
#include "ts_memory.h"
#include "ts_threads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

namespace tessra {

struct ts_fault_ahead {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::atomic<std::size_t> next{0};
    std::unique_ptr<std::thread[]> threads;
    unsigned running = 0;
};

namespace {

// Faulted in per call: small enough that the helpers stay just ahead of a
// writer and stop soon when told.
constexpr std::size_t fault_stretch = std::size_t(2) << 20;
// Helpers for a buffer: up to this many, one per 4 processors.
constexpr unsigned most_fault_helpers = 3;

fault_stretch_call fault_stretch_stand_in = nullptr;

void fault_pages_in(ts_fault_ahead& f)
{
    for (;;) {
        std::size_t at = f.next.fetch_add(fault_stretch);
        if (at >= f.size)
            return;
        // The last stretch ends with the buffer: the pages after it may be
        // another allocation's, or none (a fault on Windows).
        std::size_t length = std::min(fault_stretch, f.size - at);
        bool faulted = fault_stretch_stand_in ? fault_stretch_stand_in(f.data + at, length)
                                              : fault_stretch_in(f.data + at, length);
        if (!faulted) {
            f.next.store(f.size); // the platform cannot: the writer faults them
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
    // The helpers start with the signals sent from outside blocked
    // (start_helper_thread), so that a signal that ends the run is handled
    // by a thread that knows what it has open.
    try {
        for (; f->threads && f->running < helpers; ++f->running)
            f->threads[f->running] = start_helper_thread([f] { fault_pages_in(*f); });
    } catch (const std::system_error&) {
        // Fewer helpers, or none: the writer faults the rest.
    }
    return f;
}

void set_fault_stretch_call(fault_stretch_call call)
{
    fault_stretch_stand_in = call;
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

} // namespace tessra
