// The packer's threads and the slots they pack into; a thread with no
// block to pack sleeps rather than spin.
#include "lzo1x_pack_pool.h"

#include "lzo1x_codec.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace corvane::lzo1x_detail {

namespace {

// A block of this many lookups takes about as long on one core as
// starting a thread.
constexpr std::size_t tries_worth_a_thread = 2048;
// With fewer blocks left, the calling thread packs them sooner alone.
constexpr std::size_t blocks_worth_threads = 3;

// A thread with nothing to do sleeps until another tells it that what it
// waits for may have come, instead of spinning: a spinning thread takes a
// core from those with work where the machine runs other work too, and
// while the join writes the stream; the yields of spinning threads were
// most of packing's system time on all cores.
struct sleeper {
    std::mutex lock;
    std::condition_variable woken;
    std::atomic<unsigned> waiting{0};
};

// Yields for up to a millisecond before sleeping: what a thread waits for
// is mostly less than that away, and where sleeping and waking are slow
// (under wine) a sleep costs more, and a shorter time was no better than
// a few yields (docs/performance.md). On Linux a millisecond costs
// nothing measurable, and it bounds what a waiting thread takes from
// those with work.
constexpr auto yield_before_sleeping = std::chrono::milliseconds(1);

template <typename ready_test> void wait_until(sleeper& s, ready_test ready)
{
    if (ready())
        return;
    const auto until = std::chrono::steady_clock::now() + yield_before_sleeping;
    do {
        std::this_thread::yield();
        if (ready())
            return;
    } while (std::chrono::steady_clock::now() < until);
    std::unique_lock<std::mutex> hold(s.lock);
    s.waiting.fetch_add(1, std::memory_order_relaxed);
    // Either this test sees what the waker did before looking for
    // sleepers, or the waker sees this sleeper (and, under the lock, finds
    // it asleep): both sides put a full fence between their store and
    // their load.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (!ready())
        s.woken.wait(hold);
    s.waiting.fetch_sub(1, std::memory_order_relaxed);
}

// Call after the store that a sleeper on `s` may wait for.
void wake(sleeper& s)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s.waiting.load(std::memory_order_relaxed) == 0)
        return;
    {
        std::lock_guard<std::mutex> hold(s.lock);
    }
    s.woken.notify_all();
}

// A block in flight: packed by whichever thread took its number, joined by
// the calling thread. `done` is the block's number + 1 once its slot is
// filled; a slot is reused for block b + slot count only after b is joined.
// Who waits for a slot sleeps on its sleeper: the join for its block, a
// thread holding a later block for the slot to be joined.
struct slot {
    std::atomic<std::size_t> done{0};
    block_result result{};
    unsigned char* body = nullptr;
    sleeper idle;
};

struct shared_work {
    const unsigned char* in;
    std::size_t size;
    std::size_t blocks;
    std::size_t slot_count;
    slot* slots;
    unsigned threads;                   // the most threads, the calling one included
    std::uint16_t* dictionaries;        // one per thread
    std::atomic<std::size_t> next{0};   // the next block number to take
    std::atomic<std::size_t> joined{0}; // blocks joined so far
    std::atomic<bool> abandon{false};   // the join stopped early
    int (*leave_processor)(int);        // null, or the platform's
    int starter = -1;                   // the calling thread's processor
};

std::uint16_t* dictionary_of(const shared_work& w, unsigned thread)
{
    return w.dictionaries + std::size_t(thread) * dictionary_entries;
}

void pack_into_slot(shared_work& w, std::size_t b, std::uint16_t* dictionary)
{
    slot& s = w.slots[b % w.slot_count];
    s.result =
        pack_block(w.in + b * block_size, block_length(w.size, b), b == 0, s.body, dictionary);
    s.done.store(b + 1, std::memory_order_release);
    wake(s.idle);
}

void worker(shared_work& w, unsigned thread)
{
    if (w.leave_processor && w.starter >= 0)
        w.leave_processor(w.starter);
    for (;;) {
        std::size_t b = w.next.fetch_add(1, std::memory_order_relaxed);
        if (b >= w.blocks)
            break;
        // Wait until the block that last used this slot is joined.
        slot& s = w.slots[b % w.slot_count];
        wait_until(s.idle, [&] {
            return w.joined.load(std::memory_order_acquire) + w.slot_count > b ||
                   w.abandon.load(std::memory_order_acquire);
        });
        if (w.joined.load(std::memory_order_acquire) + w.slot_count <= b)
            break; // abandoned
        pack_into_slot(w, b, dictionary_of(w, thread));
    }
}

void abandon_blocks(shared_work& w)
{
    w.abandon.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < w.slot_count; ++i)
        wake(w.slots[i].idle);
}

// Starting a thread costs the caller time and the thread as long again
// before it runs. Threads started by threads that are already packing
// came up later still, so the calling thread starts them all, and only
// while blocks are waiting.
void start_workers(shared_work& w, std::thread* started)
{
    if (w.leave_processor)
        w.starter = w.leave_processor(-1);
    for (unsigned t = 1; t < w.threads; ++t) {
        if (w.next.load(std::memory_order_relaxed) >= w.blocks)
            return;
        try {
            started[t] = lzo1x_start_thread([&w, t] { worker(w, t); });
        } catch (const std::system_error&) {
            return; // fewer threads: those running pack what is left
        }
    }
}

// The calling thread joins in order and, while the block it waits for is
// still being packed, packs a later one itself when its slot is free. It
// starts the other threads only once a block shows that blocks of this
// input take longer to pack than a thread takes to start, and while enough
// blocks are left for them: data that does not compress, and zeros, pack
// at memory speed on one thread.
void join_all(shared_work& w, join_state& j, std::thread* started_threads)
{
    bool started = false;
    for (std::size_t b = 0; b < w.blocks; ++b) {
        slot& s = w.slots[b % w.slot_count];
        auto packed = [&] { return s.done.load(std::memory_order_acquire) == b + 1; };
        while (!packed()) {
            std::size_t c = w.next.load(std::memory_order_relaxed);
            if (c < w.blocks && c < b + w.slot_count) {
                if (w.next.compare_exchange_weak(c, c + 1, std::memory_order_relaxed))
                    pack_into_slot(w, c, dictionary_of(w, 0));
            } else {
                // No block left that this thread could take before b is
                // joined: only b's packer can help.
                wait_until(s.idle, packed);
            }
        }
        std::size_t length = block_length(j.size, b);
        if (address_guard_stops(j, length)) {
            j.stopped = true;
            abandon_blocks(w);
            return;
        }
        join_block(j, length, s.result, s.body);
        if (j.refused) {
            abandon_blocks(w);
            return;
        }
        w.joined.store(b + 1, std::memory_order_release);
        wake(s.idle);
        if (!started && s.result.tries >= tries_worth_a_thread &&
            w.blocks - b - 1 >= blocks_worth_threads) {
            start_workers(w, started_threads);
            started = true;
        }
    }
}

} // namespace

bool pack_threaded(join_state& j, std::size_t blocks, unsigned threads)
{
    // A few slots per thread keep every thread busy while the join catches up.
    std::size_t slot_count = std::size_t(threads) * 2 + 8;
    std::unique_ptr<slot[]> slots(new (std::nothrow) slot[slot_count]);
    std::unique_ptr<unsigned char[]> bodies(
        new (std::nothrow) unsigned char[slot_count * slot_capacity]);
    std::unique_ptr<std::uint16_t[]> dictionaries(
        new (std::nothrow) std::uint16_t[std::size_t(threads) * dictionary_entries]);
    std::unique_ptr<std::thread[]> started(new (std::nothrow) std::thread[threads]);
    if (!slots || !bodies || !dictionaries || !started)
        return false;
    for (std::size_t i = 0; i < slot_count; ++i)
        slots[i].body = bodies.get() + i * slot_capacity;

    shared_work w{j.in, j.size, blocks,  slot_count,       slots.get(), threads, dictionaries.get(),
                  {0},  {0},    {false}, j.leave_processor};
    join_all(w, j, started.get());
    for (unsigned t = 1; t < threads; ++t)
        if (started[t].joinable())
            started[t].join();
    return true;
}

} // namespace corvane::lzo1x_detail
