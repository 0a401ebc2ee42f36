#include "write_behind.h"

#include "ts_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane {

using tessra::ts_writer;

namespace {

// What the decoder has finished and what the writing thread has written.
struct write_behind {
    write_behind(ts_writer& to, const unsigned char* from) : writer(to), data(from) {}
    ts_writer& writer;
    const unsigned char* data;
    std::atomic<std::size_t> done{0}; // set by the decoder
    std::size_t written = 0;          // by the writing thread
    bool failed = false;              // by the writing thread
    std::mutex lock;
    std::condition_variable woken;
    bool decoded = false; // under lock
};

void write_as_decoded(write_behind& w)
{
    std::unique_lock<std::mutex> hold(w.lock);
    for (;;) {
        std::size_t ready = w.done.load(std::memory_order_acquire);
        if (ready > w.written) {
            hold.unlock();
            if (!w.writer.write_bytes(w.data + w.written, ready - w.written)) {
                w.failed = true;
                return;
            }
            w.written = ready;
            hold.lock();
        } else if (w.decoded) {
            return;
        } else {
            // The decoder says nothing until it ends; a short sleep keeps
            // this thread from spinning meanwhile.
            w.woken.wait_for(hold, std::chrono::microseconds(200));
        }
    }
}

} // namespace

lzo1x_outcome unpack_writing_behind(ts_writer& writer, const unsigned char* payload,
                                    std::size_t payload_length, unsigned char* out,
                                    std::size_t capacity, unsigned threads, std::size_t& written,
                                    bool& failed)
{
    write_behind w{writer, out};
    std::thread writing;
    try {
        writing = tessra::start_helper_thread([&w] { write_as_decoded(w); });
    } catch (const std::system_error&) {
        return lzo1x_unpack(payload, payload_length, out, capacity, nullptr, threads);
    }
    lzo1x_outcome decoded = lzo1x_unpack(payload, payload_length, out, capacity, &w.done, threads);
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.decoded = true;
    }
    w.woken.notify_one();
    writing.join();
    written = w.written;
    failed = w.failed;
    return decoded;
}

} // namespace corvane
