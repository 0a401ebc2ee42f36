// Memory: the buffer a whole result is made in, and the helper threads that
// fault its pages in ahead of the thread that writes it. One source file
// per platform implements it, with ts_memory.cpp for what is the same on
// every platform; nothing here names a platform type.
#pragma once

#include <cstddef>
#include <memory>

namespace tessra {

// Helper threads faulting in the pages of a result buffer.
struct ts_fault_ahead;

// Releases a buffer made by allocate_result.
struct ts_buffer_release {
    std::size_t mapped_size = 0;       // 0 when the buffer came from the heap
    ts_fault_ahead* helpers = nullptr; // stopped and joined before the release
    void operator()(unsigned char* data) const;
};
using ts_buffer = std::unique_ptr<unsigned char[], ts_buffer_release>;

// A buffer of `size` bytes for a whole result, not zeroed; null when no
// memory can be had for it. With `fault_ahead`, for a buffer that will
// be written from its start to its end, helper threads fault its pages
// in from the start meanwhile (where the platform can, and from a few
// MiB up), so that the first write to each page costs the writing
// thread nothing; its bytes are untouched by them.
ts_buffer allocate_result(std::size_t size, bool fault_ahead = false);

// Helper threads that fault in the pages of `size` bytes at `data` from
// the start, where the platform can and it pays; null when none were
// started. The memory must stay until stop_fault_ahead() has stopped and
// joined them, which takes null as nothing to stop.
ts_fault_ahead* start_fault_ahead(unsigned char* data, std::size_t size);
void stop_fault_ahead(ts_fault_ahead* helpers);

// The platform's part of the helpers (ts_memory.cpp holds the rest):
// faults in the `length` bytes at `data` without changing a byte of them,
// while the buffer's writer may write them meanwhile. False where the
// platform cannot (the helpers then stop, and the writer faults its pages
// itself).
bool fault_stretch_in(unsigned char* data, std::size_t length);

// For the tests: a stand-in that the helpers call in place of
// fault_stretch_in, with the same contract; null (the default) for
// fault_stretch_in itself. Set while no helpers run.
using fault_stretch_call = bool (*)(unsigned char* data, std::size_t length);
void set_fault_stretch_call(fault_stretch_call call);

} // namespace tessra
