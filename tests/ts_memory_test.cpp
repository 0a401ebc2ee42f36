// The fault-ahead helpers' share of a buffer, the same on every platform:
// which stretches they fault in. The platform's own part is replaced by a
// stand-in that only records them, so the bounds are seen whatever the
// memory after the buffer holds (on Linux a stretch past the end fails
// quietly; on Windows it faults).
#include "ts_memory.h"
#include "ts_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace tessra;

namespace {

std::mutex stretches_lock;
const unsigned char* stretches_base = nullptr;
std::vector<std::pair<std::size_t, std::size_t>> stretches; // offset, length
std::size_t stretched = 0;

bool record_stretch(unsigned char* data, std::size_t length)
{
    std::lock_guard<std::mutex> hold(stretches_lock);
    stretches.emplace_back(std::size_t(data - stretches_base), length);
    stretched += length;
    return true;
}

std::size_t bytes_stretched()
{
    std::lock_guard<std::mutex> hold(stretches_lock);
    return stretched;
}

} // namespace

// Every byte of the buffer is in exactly one stretch, and no stretch goes
// past the buffer's end, whether the last one is whole or partial.
TEST(fault_ahead, the_stretches_cover_the_buffer_once_and_end_with_it)
{
    if (processor_count() < 2)
        GTEST_SKIP() << "the helpers start only with 2 processors or more";
    const std::size_t mib = std::size_t(1) << 20;
    set_fault_stretch_call(record_stretch);
    for (std::size_t size : {4 * mib, 4 * mib + 1, 5 * mib + 12345, 6 * mib - 1, 9 * mib}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> buffer(size);
        {
            std::lock_guard<std::mutex> hold(stretches_lock);
            stretches.clear();
            stretched = 0;
            stretches_base = buffer.data();
        }
        ts_fault_ahead* helpers = start_fault_ahead(buffer.data(), size);
        ASSERT_NE(helpers, nullptr);
        // Stopped early, the helpers would leave stretches undone: they are
        // let run until they have offered the whole buffer (a stretch too
        // long offers more). The bound only keeps a lost helper from
        // hanging the suite.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (bytes_stretched() < size && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop_fault_ahead(helpers);

        std::sort(stretches.begin(), stretches.end());
        std::size_t covered = 0;
        for (const auto& stretch : stretches) {
            EXPECT_EQ(stretch.first, covered) << "a gap or an overlap";
            EXPECT_LE(stretch.second, size - stretch.first) << "past the end at " << stretch.first;
            covered = stretch.first + stretch.second;
        }
        EXPECT_EQ(covered, size);
    }
    set_fault_stretch_call(nullptr);
}
