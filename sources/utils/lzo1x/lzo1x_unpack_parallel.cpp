// The LZO1X decoder on several cores. An LZO1X stream marks no edges: an
// instruction's meaning depends on where the one before it ended, and a
// match may copy bytes that a far earlier instruction wrote. So the work
// is done in two passes over chunks of the input, and nothing of it counts
// unless it is proven to be what the sequential decoder does.
//
// Pass one, on every thread: each chunk of the input is walked from its
// first byte as if an instruction started there (a guess), counting output
// bytes but moving none, and noting the instruction boundaries it meets in
// its first `window` bytes and in the `window` bytes past its end. A walk
// fed the same bytes from the same boundary reads the same instructions,
// so once the guessed walk of a chunk meets a boundary that the walk of the
// chunk before (itself proven) also met, everything it read from there on
// is the true parse: that is the one test of acceptance, accept_next(). A
// chunk whose walk never meets its predecessor's is walked again on the
// joining thread from the true boundary, which is the sequential parse;
// so is a chunk that the first chunk's walk was seen to pass whole (a long
// literal run), whose guessed walk stops early.
//
// Between passes, on one thread: the proven walks give every instruction's
// output offset, so the checks the guessed walks could not make are made
// now: the output holds all of it, and no match reaches before the first
// byte. Any fault, an end marker before the end, a stream that does not
// fit: the whole stream goes to the sequential decoder, which alone gives
// verdicts. Only a stream that decodes completely is decoded here.
//
// Pass two, on every thread: each proven stretch is decoded into its place.
// A match that reaches before its stretch's first byte reads bytes that
// another thread may not have written yet, so it is not copied: it and
// every byte after it that might depend on it (the "dirty" prefix, up to
// the last match that reads into it) are decoded again once the 48 KiB
// before the stretch (as far as a match reaches) are final. `done` is told
// only bytes of stretches finished, in order. Each stretch writes only
// inside its own bytes, and decoding again writes only its dirty prefix,
// which nothing reads meanwhile, so no byte is written by two threads at
// once nor read while it is written.
#include "lzo1x_unpack_parallel.h"
#include "lzo1x_unpack_work.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace corvane::lzo1x_detail {

namespace {

// The window (threads_options) is 1 KiB: a guessed walk falls into step
// with the true one within a few bytes on compressed data; where it does
// not, the chunk is walked again. Chunks are at least this many windows
// long, in input bytes.
constexpr std::size_t windows_per_chunk = 4;
// Threads pay only for reading many instructions (each costs more than
// moving its bytes): a stream is decoded on threads when its start
// promises this many instructions per thread, and on at least
// `fewest_threads`, since both passes read every instruction.
constexpr std::uint64_t instructions_per_thread = 25000;
constexpr unsigned fewest_threads = lzo1x_unpack_fewest_threads;
// A stream of fewer chunks than this has nothing to share.
constexpr std::size_t fewest_chunks = 2;
// The stretch at the stream's start whose instructions are counted.
constexpr std::size_t probe_length = std::size_t(16) << 10;
constexpr unsigned chunks_per_thread = 4;
// Long literal runs (threads_options) are copied apart since
// incompressible data is one run. The dirty prefix is limited since
// matches may reach back across a stretch's start again and again, as
// streams of LZO1X-999 do.

void worker(shared_work& w)
{
    walk_chunks(w);
    {
        std::unique_lock<std::mutex> hold(w.lock);
        w.woken.wait(hold, [&] { return w.phase != 0; });
        if (w.phase != 1)
            return;
    }
    decode_tasks(w);
}

// Counts the instructions at the stream's start and tells how many the
// whole stream holds at that rate. Incompressible data is one long literal
// run, zeros are few long matches: neither is worth a thread.
std::uint64_t instructions_ahead(const unsigned char* in, std::size_t size)
{
    struct count_steps {
        std::size_t count = 0;
        bool stopped = false;
        bool stop(std::size_t ip, std::size_t, entry)
        {
            ++count;
            stopped = ip >= probe_length;
            return stopped;
        }
        bool room(std::size_t, std::size_t) const { return true; }
        bool behind(std::size_t, std::size_t) const { return true; }
        void literals(std::size_t, std::size_t, std::size_t) {}
        void short_literals(std::size_t, std::size_t, std::size_t) {}
        void match(std::size_t, std::size_t, std::size_t) {}
        bool wide(std::size_t, std::size_t, std::size_t) const { return true; }
        void wide_match(std::size_t, std::size_t, std::size_t) {}
        void wide_tail(std::size_t, const unsigned char*) {}
    } steps;
    std::size_t ip = 0, op = 0;
    walk(in, size, ip, op, entry::first, steps);
    // A stream that ends or fails this early is the sequential decoder's.
    return steps.stopped ? std::uint64_t(steps.count) * size / ip : 0;
}

} // namespace

bool unpack_on_threads(const unsigned char* in, std::size_t size, unsigned char* out,
                       std::size_t capacity, unsigned threads, std::atomic<std::size_t>* done,
                       std::size_t& length, std::uint64_t fewest_instructions,
                       const threads_options& options)
{
    if (threads < fewest_threads)
        return false;
    if (fewest_instructions > 0) {
        if (size < 2 * probe_length)
            return false;
        std::uint64_t ahead = instructions_ahead(in, size);
        if (ahead < fewest_instructions)
            return false;
        threads = unsigned(std::min<std::uint64_t>(threads, ahead / instructions_per_thread));
        if (threads < fewest_threads)
            return false;
    }
    const std::size_t window = options.window;
    std::size_t count = std::min<std::size_t>(std::size_t(threads) * chunks_per_thread,
                                              size / (windows_per_chunk * window));
    if (count < fewest_chunks)
        return false;
    shared_work w(in, size, out, capacity, done, options);
    std::unique_ptr<std::thread[]> started;
    std::size_t running = 0;
    try {
        w.chunks.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            chunk_walk& c = w.chunks[k];
            c.start_ip = size / count * k;
            c.start_at = k == 0 ? entry::first : entry::top;
            c.head_end = c.start_ip + window;
            c.tail_start = k + 1 < count ? size / count * (k + 1) : SIZE_MAX;
            c.tail_end = k + 1 < count ? c.tail_start + window : SIZE_MAX;
        }
        started.reset(new std::thread[threads - 1]);
        for (; running < threads - 1; ++running)
            started[running] = lzo1x_start_thread([&w] { worker(w); });
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    bool planned = false;
    if (w.chunks.size() == count) {
        walk_chunks(w);
        std::unique_lock<std::mutex> hold(w.lock);
        w.woken.wait(hold, [&] { return w.walked == w.chunks.size(); });
        try {
            planned = !w.failed && plan(w, length);
            w.state.assign(w.tasks.size(), waiting);
        } catch (const std::bad_alloc&) {
            planned = false;
        }
        w.phase = planned ? 1 : 2;
        w.woken.notify_all();
    }
    if (planned) {
        decode_tasks(w);
        std::unique_lock<std::mutex> hold(w.lock);
        // After a failure, tasks are still decoded but not finished.
        w.woken.wait(hold, [&] {
            return w.next_final == w.tasks.size() || (w.failed && w.decoded == w.tasks.size());
        });
    } else {
        std::lock_guard<std::mutex> hold(w.lock);
        w.phase = 2;
        w.woken.notify_all();
    }
    for (std::size_t t = 0; t < running; ++t)
        started[t].join();
    return planned && !w.failed;
}

} // namespace corvane::lzo1x_detail
