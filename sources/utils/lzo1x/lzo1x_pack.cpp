// LZO1X-1 packing, block by block, on as many threads as pay.
//
// The stream is the library's own: it compresses blocks of 49,152 bytes
// with a dictionary cleared for each, and the only thing one block hands
// the next is the count of literal bytes not yet written. A block's matches
// do not depend on that count (it only moves where the first block starts
// searching), so each block is packed on its own into a slot without its
// leading literal run; the join, in block order, writes that run with the
// true count and appends the rest.
#include "lzo1x_codec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {

namespace {

constexpr std::size_t block_size = 49152;
// The search stops this far before a block's end, and so does a match.
constexpr std::size_t block_tail = 20;
constexpr unsigned dictionary_bits = 14;
constexpr std::size_t dictionary_entries = std::size_t(1) << dictionary_bits;
// What a block's output can take, leading literal run left out.
constexpr std::size_t slot_capacity = block_size + block_size / 16 + 64;
// A block of this many lookups takes about 40 microseconds on one core,
// about what starting a thread costs (measured on x86-64 Linux).
constexpr std::size_t tries_worth_a_thread = 2048;
// With fewer blocks left, the calling thread packs them sooner alone
// (measured: 4 blocks of save-like data are the first to gain).
constexpr std::size_t blocks_worth_threads = 3;

constexpr std::size_t short_match_length = 8;       // two-byte instructions up to here
constexpr std::size_t short_match_distance = 0x800; // and this far back
constexpr std::size_t near_match_distance = 0x4000;
constexpr std::size_t near_match_length = 33; // beyond it, the length takes extra bytes
constexpr std::size_t far_match_length = 9;
constexpr unsigned char near_match_code = 32;
constexpr unsigned char far_match_code = 16;

std::uint32_t load_le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t load_le64(const unsigned char* p)
{
    return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}

unsigned lowest_set_byte(std::uint64_t v)
{
    return unsigned(__builtin_ctzll(v)) / 8;
}

// Writes the count of a literal run of `count` bytes (4 or more, or the
// run before a block's first match) and returns the new end.
unsigned char* put_run_length(unsigned char* op, std::size_t count)
{
    if (count <= 18) {
        *op++ = static_cast<unsigned char>(count - 3);
        return op;
    }
    std::size_t rest = count - 18;
    *op++ = 0;
    while (rest > 255) {
        rest -= 255;
        *op++ = 0;
    }
    *op++ = static_cast<unsigned char>(rest);
    return op;
}

// The extra length bytes of a long match.
unsigned char* put_long_length(unsigned char* op, std::size_t rest)
{
    while (rest > 255) {
        rest -= 255;
        *op++ = 0;
    }
    *op++ = static_cast<unsigned char>(rest);
    return op;
}

struct block_result {
    bool matched;      // false: the whole block is literals still to write
    std::size_t lead;  // literal bytes before the first match
    std::size_t body;  // bytes written into the slot
    std::size_t trail; // literal bytes after the last match
    std::size_t tries; // places looked up: how much work the block was
};

// Packs one block, `length` bytes at `in`, into `out` (slot_capacity
// bytes), leaving out the literals before its first match. The first block
// of the input starts its search 4 bytes later than the others, since
// nothing is pending before it.
block_result pack_block(const unsigned char* in, std::size_t length, bool first, unsigned char* out,
                        std::uint16_t* dictionary)
{
    std::memset(dictionary, 0, dictionary_entries * sizeof *dictionary);
    const std::size_t limit = length - block_tail;
    unsigned char* op = out;
    std::size_t pos = first ? 4 : 0;
    std::size_t anchor = 0; // start of the literals not yet written
    block_result result{false, 0, 0, 0, 0};

    for (;;) {
        // Skip ahead faster the longer nothing has matched.
        pos += 1 + ((pos - anchor) >> 5);
        for (;;) {
            if (pos >= limit) {
                result.body = std::size_t(op - out);
                result.trail = length - anchor;
                return result;
            }
            ++result.tries;
            std::uint32_t word = load_le32(in + pos);
            std::uint32_t slot = std::uint32_t(word * 0x1824429du) >> (32 - dictionary_bits);
            // An empty entry is 0, the block's start, and is tried as it is.
            std::size_t candidate = dictionary[slot];
            dictionary[slot] = static_cast<std::uint16_t>(pos);
            if (load_le32(in + candidate) != word)
                break;

            std::size_t run = pos - anchor;
            if (!result.matched) {
                result.matched = true;
                result.lead = run;
            } else if (run > 0) {
                if (run <= 3)
                    op[-2] = static_cast<unsigned char>(op[-2] | run);
                else
                    op = put_run_length(op, run);
                // A short run moves as 16 bytes: the match is 20 bytes or
                // more before the block's end, and the slot has room.
                if (run <= 16)
                    std::memcpy(op, in + anchor, 16);
                else
                    std::memcpy(op, in + anchor, run);
                op += run;
            }

            // The match runs to the first differing byte, but stops at a
            // multiple of 8 past 4 once it reaches the search limit.
            std::size_t match = 4;
            std::uint64_t diff = load_le64(in + pos + 4) ^ load_le64(in + candidate + 4);
            bool capped = false;
            if (diff == 0) {
                do {
                    match += 8;
                    diff = load_le64(in + pos + match) ^ load_le64(in + candidate + match);
                    if (pos + match >= limit) {
                        capped = true;
                        break;
                    }
                } while (diff == 0);
            }
            if (!capped)
                match += lowest_set_byte(diff);

            std::size_t distance = pos - candidate;
            pos += match;
            anchor = pos;
            if (match <= short_match_length && distance <= short_match_distance) {
                std::size_t d = distance - 1;
                *op++ = static_cast<unsigned char>(((match - 1) << 5) | ((d & 7) << 2));
                *op++ = static_cast<unsigned char>(d >> 3);
            } else if (distance <= near_match_distance) {
                std::size_t d = distance - 1;
                if (match <= near_match_length) {
                    *op++ = static_cast<unsigned char>(near_match_code | (match - 2));
                } else {
                    *op++ = near_match_code;
                    op = put_long_length(op, match - near_match_length);
                }
                *op++ = static_cast<unsigned char>(d << 2);
                *op++ = static_cast<unsigned char>(d >> 6);
            } else {
                std::size_t d = distance - near_match_distance;
                unsigned char high = static_cast<unsigned char>((d >> 11) & 8);
                if (match <= far_match_length) {
                    *op++ = static_cast<unsigned char>(far_match_code | high | (match - 2));
                } else {
                    *op++ = static_cast<unsigned char>(far_match_code | high);
                    op = put_long_length(op, match - far_match_length);
                }
                *op++ = static_cast<unsigned char>(d << 2);
                *op++ = static_cast<unsigned char>(d >> 6);
            }
        }
    }
}

// Where the joined stream goes. Either `out` holds all of it at its own
// offsets (`capacity` 0), or, when the stream is handed on as it is made,
// `out` holds its last `written` bytes (from stream offset `base`) and is
// handed to the sink whenever `chunk` bytes wait there.
struct join_state {
    const unsigned char* in;
    std::size_t size;
    unsigned char* out;
    std::size_t capacity = 0;
    std::size_t chunk = 0;
    std::size_t base = 0;
    std::size_t written = 0;
    std::size_t pending = 0;  // literal bytes before `position` not yet written
    std::size_t position = 0; // start of the next block
    bool stopped = false;     // the library's address guard ended the blocks
    // Set when the stream is handed on: where it goes, whether the sink
    // refused it, the shortest literal run handed on from the input itself,
    // and how far `out` is handed on already (when it holds all of it).
    const lzo1x_sink* sink = nullptr;
    bool refused = false;
    std::size_t long_run = 0;
    std::size_t listed = 0;
    int (*leave_processor)(int) = nullptr; // see lzo1x_pack_stream
};

std::size_t stream_length(const join_state& j)
{
    return j.base + j.written;
}

// Hands the bytes of `out` not handed on yet to the sink, except its last
// `keep`. When `out` holds a chunk, it then starts again with those.
void hand_on(join_state& j, std::size_t keep)
{
    std::size_t upto = j.written - keep;
    if (upto > j.listed && !j.refused)
        j.refused = !j.sink->take(j.sink->context, {j.out + j.listed, upto - j.listed});
    if (!j.capacity) {
        j.listed = upto;
        return;
    }
    std::memmove(j.out, j.out + upto, keep);
    j.base += upto;
    j.written = keep;
}

// The end of the stream in `out`, with room for `n` more bytes (19 or
// fewer). A chunk handed on to make room keeps its last two bytes: the end
// of the stream may still change the low bits of the instruction there.
unsigned char* room_for(join_state& j, std::size_t n)
{
    if (j.capacity && j.capacity - j.written < n)
        hand_on(j, 2);
    return j.out + j.written;
}

void append(join_state& j, const unsigned char* from, std::size_t length)
{
    while (length > 0) {
        std::size_t part = length;
        if (j.capacity) {
            room_for(j, 1);
            part = std::min(length, j.capacity - j.written);
        }
        std::memcpy(j.out + j.written, from, part);
        j.written += part;
        from += part;
        length -= part;
    }
}

// The count of a literal run of `count` bytes, as put_run_length writes it;
// a run carried over many blocks has a count of many bytes.
void append_run_length(join_state& j, std::size_t count)
{
    if (count <= 18) {
        *room_for(j, 1) = static_cast<unsigned char>(count - 3);
        ++j.written;
        return;
    }
    std::size_t rest = count - 18;
    std::size_t zeros = 1 + (rest - 1) / 255;
    while (zeros > 0) {
        room_for(j, 1);
        std::size_t part = j.capacity ? std::min(zeros, j.capacity - j.written) : zeros;
        std::memset(j.out + j.written, 0, part);
        j.written += part;
        zeros -= part;
    }
    *room_for(j, 1) = static_cast<unsigned char>(rest - (rest - 1) / 255 * 255);
    ++j.written;
}

// Appends `run` literal bytes from `from`, or, for a long run when the
// stream is handed on, hands them on where they are: their place in `out`
// is left unwritten.
void put_literals(join_state& j, const unsigned char* from, std::size_t run)
{
    if (!j.long_run || run < j.long_run) {
        append(j, from, run);
        return;
    }
    hand_on(j, 0);
    if (!j.refused)
        j.refused = !j.sink->take(j.sink->context, {from, run});
    if (j.capacity) {
        j.base += run;
    } else {
        j.written += run;
        j.listed = j.written;
    }
}

// The library's loop also stops when the end of the next block, plus a
// margin, would wrap around the address space; the rest is then literals.
// Only an input near the top of a 32-bit address space can meet it.
bool address_guard_stops(const join_state& j, std::size_t length)
{
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(j.in + j.position) + length;
    std::uintptr_t margin = end + ((j.pending + length) >> 5);
    return margin <= end;
}

void join_block(join_state& j, std::size_t length, const block_result& r, const unsigned char* body)
{
    if (!r.matched) {
        j.pending += length;
    } else {
        std::size_t run = j.pending + r.lead; // 4 or more: see pack_block's start
        append_run_length(j, run);
        put_literals(j, j.in + j.position - j.pending, run);
        append(j, body, r.body);
        j.pending = r.trail;
        if (j.capacity && j.written >= j.chunk)
            hand_on(j, 2);
    }
    j.position += length;
}

// The last literals and the end marker, as the library writes them.
void finish_stream(join_state& j)
{
    std::size_t run = j.pending + (j.size - j.position);
    if (run > 0) {
        if (stream_length(j) == 0 && run <= 238) {
            *room_for(j, 1) = static_cast<unsigned char>(17 + run);
            ++j.written;
        } else if (run <= 3) {
            // Some block matched, so the stream ends with its last
            // instruction, which `out` still holds.
            j.out[j.written - 2] = static_cast<unsigned char>(j.out[j.written - 2] | run);
        } else {
            append_run_length(j, run);
        }
        put_literals(j, j.in + j.size - run, run);
    }
    unsigned char* op = room_for(j, 3);
    op[0] = far_match_code | 1;
    op[1] = 0;
    op[2] = 0;
    j.written += 3;
    if (j.sink)
        hand_on(j, 0);
}

std::size_t block_count(std::size_t size)
{
    if (size <= block_tail)
        return 0;
    std::size_t full = size / block_size;
    return full + (size % block_size > block_tail ? 1 : 0);
}

std::size_t block_length(std::size_t size, std::size_t index)
{
    return std::min(block_size, size - index * block_size);
}

bool pack_alone(join_state& j, std::size_t blocks)
{
    std::unique_ptr<std::uint16_t[]> dictionary(new (std::nothrow)
                                                    std::uint16_t[dictionary_entries]);
    std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[slot_capacity]);
    if (!dictionary || !body)
        return false;
    for (std::size_t b = 0; b < blocks && !j.stopped && !j.refused; ++b) {
        std::size_t length = block_length(j.size, b);
        if (address_guard_stops(j, length)) {
            j.stopped = true;
            break;
        }
        block_result r =
            pack_block(j.in + b * block_size, length, b == 0, body.get(), dictionary.get());
        join_block(j, length, r, body.get());
    }
    return true;
}

// A thread with nothing to do sleeps until another tells it that what it
// waits for may have come, instead of spinning: a spinning thread takes a
// core from those with work where the machine runs other work too, and
// while the join writes the stream (measured: the yields of spinning
// threads were nearly all of packing's system time on all cores).
struct sleeper {
    std::mutex lock;
    std::condition_variable woken;
    std::atomic<unsigned> waiting{0};
};

// Yields for up to a millisecond before sleeping: what a thread waits for
// is mostly less than that away, and where sleeping and waking are slow a
// sleep costs more (under wine, 256 MiB packed in 308 to 364 ms with 16
// yields first and in 157 to 166 ms with a millisecond of them; 200
// microseconds were no better than 16 yields). On Linux a millisecond
// costs nothing measurable, and it bounds what a waiting thread takes
// from those with work.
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

// Starting a thread costs the caller tens of microseconds and the thread as
// long again before it runs. Threads started by threads that are already
// packing came up later still (measured), so the calling thread starts
// them all, and only while blocks are waiting.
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

} // namespace

namespace {

lzo1x_outcome pack(join_state& j, unsigned threads)
{
    std::size_t blocks = block_count(j.size);
    std::size_t useful = std::min<std::size_t>(std::max(threads, 1u), blocks);
    bool packed = useful >= 2 ? pack_threaded(j, blocks, unsigned(useful)) : pack_alone(j, blocks);
    if (!packed)
        return {lzo1x_status::no_memory, 0};
    if (!j.refused)
        finish_stream(j);
    if (j.refused)
        return {lzo1x_status::refused, 0};
    return {lzo1x_status::ok, stream_length(j)};
}

bool list_piece(void* pieces, lzo1x_piece piece)
{
    // Room for every piece was made beforehand.
    static_cast<std::vector<lzo1x_piece>*>(pieces)->push_back(piece);
    return true;
}

} // namespace

lzo1x_outcome lzo1x_pack(const unsigned char* in, std::size_t size, unsigned char* out,
                         std::size_t capacity, unsigned threads)
{
    if (capacity < lzo1x_pack_bound(size))
        return {lzo1x_status::output_overrun, 0};
    join_state j{in, size, out};
    return pack(j, threads);
}

lzo1x_outcome lzo1x_pack_pieces(const unsigned char* in, std::size_t size, unsigned char* out,
                                std::size_t capacity, unsigned threads, std::size_t long_run,
                                std::vector<lzo1x_piece>& pieces)
{
    pieces.clear();
    if (capacity < lzo1x_pack_bound(size))
        return {lzo1x_status::output_overrun, 0};
    // Each long run adds itself and the stretch of `out` before it, and
    // runs do not overlap; room for them all is made first, so that the
    // join, with threads running, never allocates.
    long_run = std::max<std::size_t>(long_run, 1);
    try {
        pieces.reserve(2 * (size / long_run) + 3);
    } catch (const std::bad_alloc&) {
        return {lzo1x_status::no_memory, 0};
    }
    const lzo1x_sink sink{list_piece, &pieces};
    join_state j{in, size, out};
    j.sink = &sink;
    j.long_run = long_run;
    lzo1x_outcome r = pack(j, threads);
    if (r.status != lzo1x_status::ok)
        pieces.clear();
    return r;
}

lzo1x_outcome lzo1x_pack_stream(const unsigned char* in, std::size_t size, unsigned threads,
                                std::size_t long_run, std::size_t chunk, const lzo1x_sink& sink,
                                int (*leave_processor)(int))
{
    chunk = std::max<std::size_t>(chunk, 1);
    // Room for the chunk and for whatever one block appends beyond it; a
    // longer append is handed on in parts. A short input's whole stream
    // takes less.
    const auto capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk + slot_capacity, lzo1x_pack_bound(size)));
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[capacity]);
    if (!buffer)
        return {lzo1x_status::no_memory, 0};
    join_state j{in, size, buffer.get()};
    j.capacity = capacity;
    j.chunk = chunk;
    j.sink = &sink;
    j.long_run = std::max<std::size_t>(long_run, 1);
    j.leave_processor = leave_processor;
    return pack(j, threads);
}

} // namespace corvane
