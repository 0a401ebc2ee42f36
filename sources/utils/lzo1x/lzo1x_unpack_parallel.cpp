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

#include "lzo1x_walk.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::lzo1x_detail {

namespace {

// The window (threads_options) is 1 KiB: a guessed walk falls into step
// with the true one within a few bytes on compressed data; where it does
// not, the chunk is walked again. Chunks are at least this many windows
// long, in input bytes.
constexpr std::size_t windows_per_chunk = 4;
// Threads pay only for reading many instructions (about 6 ns each on one
// core; moving the bytes is fast anyway): a stream is decoded on threads
// when its start promises this many instructions per thread, and on at
// least `fewest_threads`, since both passes read every instruction.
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

constexpr std::int64_t no_need = INT64_MIN;
// The farthest back a match reaches.
constexpr std::size_t max_distance = 0xBFFF;

// An instruction boundary a walk met. `op` counts from the walk's start;
// `need` is the most that (distance - op) reaches in the matches between
// this boundary and the next recorded one: the walk's output must start at
// least that far into the buffer for none of them to reach before it.
struct boundary {
    std::size_t ip;
    std::size_t op;
    std::int64_t need;
    entry at;
};

// A literal run of options.long_literals bytes or more, its output offset counted
// from the walk's start; its bytes end at input offset `ip_after`.
struct literal_run {
    std::size_t ip_after;
    std::size_t op;
    std::size_t n;
};

// Pass one's view of one chunk.
struct chunk_walk {
    std::size_t start_ip = 0; // where the walk began (the chunk's start, or a proven boundary)
    entry start_at = entry::top;
    std::size_t head_end = 0;   // boundaries before this are recorded
    std::size_t tail_start = 0; // and from here, the next chunk's start
    std::size_t tail_end = 0;   // the walk stops at the first boundary from here
    std::vector<boundary> marks;
    std::int64_t lead_need = no_need; // matches before the first recorded boundary
    std::vector<literal_run> runs;
    lzo1x_status verdict = lzo1x_status::ok;
    bool stopped = false;  // at tail_end, rather than at an end marker or fault
    bool given_up = false; // the true parse was seen to pass this chunk whole
    std::size_t end_op = 0;
};

// How often, in input bytes, a walk tells or looks how far the first
// chunk's walk (the true parse) has come: a literal run may carry that walk
// past many chunks at once, as it does on incompressible data, and their
// guessed walks are then of no use.
constexpr std::size_t look_every = std::size_t(64) << 10;

// Pass one's steps: counts, checks the input, moves nothing.
struct parse_steps {
    chunk_walk* c;
    std::size_t capacity;
    std::size_t long_literals;
    // Where the true parse has come: told by the first chunk's walk, looked
    // at by the others.
    std::atomic<std::size_t>* proven;
    std::size_t watch = 0; // boundaries from here on are looked at
    std::int64_t need = no_need;

    void close()
    {
        if (c->marks.empty())
            c->lead_need = std::max(c->lead_need, need);
        else
            c->marks.back().need = std::max(c->marks.back().need, need);
        need = no_need;
    }
    bool stop(std::size_t ip, std::size_t op, entry at)
    {
        if (ip < watch)
            return false;
        bool in_head = ip < c->head_end, in_tail = ip >= c->tail_start;
        if (c->start_at == entry::first) {
            proven->store(ip, std::memory_order_relaxed);
        } else if (proven && proven->load(std::memory_order_relaxed) >= c->tail_end) {
            c->given_up = true;
            return true;
        }
        if (!c->marks.empty() && !in_head && !in_tail) {
            watch = std::min(c->tail_start, ip + look_every);
            return false;
        }
        close();
        c->marks.push_back({ip, op, no_need, at});
        if (ip >= c->tail_end) {
            c->stopped = true;
            return true;
        }
        watch = in_head || in_tail ? 0 : std::min(c->tail_start, ip + look_every);
        return false;
    }
    // Output offsets of a guessed walk mean nothing yet; a count past the
    // buffer ends the walk, which then proves nothing.
    bool room(std::size_t op, std::size_t n) const { return capacity - op >= n; }
    bool behind(std::size_t op, std::size_t distance)
    {
        need = std::max(need, std::int64_t(distance) - std::int64_t(op));
        return true;
    }
    void literals(std::size_t op, std::size_t ip, std::size_t n)
    {
        if (n >= long_literals)
            c->runs.push_back({ip + n, op, n});
    }
    void short_literals(std::size_t, std::size_t, std::size_t) {}
    void match(std::size_t, std::size_t, std::size_t) {}
    bool wide(std::size_t op, std::size_t distance, std::size_t n)
    {
        behind(op, distance);
        return room(op, n + 3);
    }
    void wide_match(std::size_t, std::size_t, std::size_t) {}
    void wide_tail(std::size_t, const unsigned char*) {}
};

void walk_chunk(const unsigned char* in, std::size_t size, std::size_t capacity,
                std::size_t long_literals, chunk_walk& c, std::atomic<std::size_t>* proven)
{
    parse_steps steps{&c, capacity, long_literals, proven};
    std::size_t ip = c.start_ip, op = 0;
    c.verdict = walk(in, size, ip, op, c.start_at, steps);
    c.end_op = op;
    if (!c.stopped)
        steps.close();
}

// A stretch of proven instructions, or a piece of a long literal run, to be
// decoded in pass two. Bytes [op, op_end) are its own; it writes only
// below `write_end`, and once it and every task before it are finished,
// every byte below `final_until` is final.
struct task {
    bool is_copy;
    std::size_t ip; // copy: the input offset of the bytes
    entry at;
    std::size_t op, op_end, write_end, final_until;
    std::size_t stop_ip;   // where the stretch ends (SIZE_MAX: at the end marker)
    std::size_t dirty_end; // set by pass two: bytes before it are decoded again
};

// Pass two's steps: copies each instruction inside the task's own bytes,
// or, after its predecessors are final, the task's dirty prefix again.
struct decode_steps {
    const unsigned char* in;
    std::size_t size;
    unsigned char* out;
    const task* job;
    const threads_options* options;
    bool again; // decoding the dirty prefix again, with everything before final
    std::size_t wide_end;
    std::size_t dirty_end; // the task's, as pass two finds it
    bool stopped = false;

    bool stop(std::size_t ip, std::size_t op, entry)
    {
        if (ip >= job->stop_ip || (again && op >= dirty_end) ||
            (!again && dirty_end - job->op > options->dirty_limit)) {
            stopped = true;
            return true;
        }
        return false;
    }
    bool room(std::size_t op, std::size_t n) const { return job->op_end - op >= n; }
    bool behind(std::size_t op, std::size_t distance) const { return distance <= op; }
    std::size_t out_left(std::size_t op) const { return op < wide_end ? wide_end - op : 0; }
    // Decoding again, the bytes past the dirty prefix are final already
    // and other threads may be reading them: they are not written again.
    bool skip(std::size_t op) const { return again && op >= dirty_end; }
    void literals(std::size_t op, std::size_t ip, std::size_t n)
    {
        if (n >= options->long_literals || skip(op))
            return; // a long run is copied by the task's pieces
        copy_literals(out, op, out_left(op), in, ip, size - ip, n);
    }
    void short_literals(std::size_t op, std::size_t ip, std::size_t n)
    {
        if (!skip(op))
            copy_short_literals(out, op, out_left(op), in, ip, size - ip, n);
    }
    void match(std::size_t op, std::size_t distance, std::size_t n)
    {
        if (!again && distance > op - dirty_end) {
            dirty_end = op + n;
            return;
        }
        if (!skip(op))
            copy_match(out, op, out_left(op), distance, n);
    }
    // Decoding again takes the exact path, which skips the final bytes; a
    // match that reaches before the task's clean bytes takes it too, to be
    // marked dirty.
    bool wide(std::size_t op, std::size_t distance, std::size_t n) const
    {
        return !again && ((distance <= op - dirty_end) & (job->op_end - op >= n + 3) &
                          (wide_end > op) & (wide_end - op >= n + margin));
    }
    void wide_match(std::size_t op, std::size_t distance, std::size_t n)
    {
        copy_match_wide(out, op, distance, n);
    }
    void wide_tail(std::size_t op, const unsigned char* from) { copy_tail_wide(out, op, from); }
};

// What pass two has done with a task.
enum : char { waiting, was_decoded, decoding_again, finished };

struct shared_work {
    shared_work(const unsigned char* in_, std::size_t size_, unsigned char* out_,
                std::size_t capacity_, std::atomic<std::size_t>* done_,
                const threads_options& options_)
        : in(in_), size(size_), out(out_), capacity(capacity_), done(done_), options(options_)
    {
    }
    const unsigned char* in;
    std::size_t size;
    unsigned char* out;
    std::size_t capacity;
    std::atomic<std::size_t>* done;
    const threads_options& options;

    std::vector<chunk_walk> chunks;
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<std::size_t> proven{0};
    std::vector<task> tasks;
    std::atomic<std::size_t> next_task{0};

    std::mutex lock;
    std::condition_variable woken;
    // Under lock:
    std::size_t walked = 0;
    int phase = 0; // 0 walking, 1 decoding, 2 finished
    bool failed = false;
    std::vector<char> state; // of each task
    std::size_t decoded = 0;
    std::size_t next_final = 0;
};

void walk_chunks(shared_work& w)
{
    for (;;) {
        std::size_t k = w.next_chunk.fetch_add(1);
        if (k >= w.chunks.size())
            return;
        bool walked = true;
        try {
            walk_chunk(w.in, w.size, w.capacity, w.options.long_literals, w.chunks[k], &w.proven);
        } catch (const std::bad_alloc&) {
            walked = false;
        }
        std::lock_guard<std::mutex> hold(w.lock);
        w.failed = w.failed || !walked;
        if (++w.walked == w.chunks.size())
            w.woken.notify_all();
    }
}

// Decodes a task, or its dirty prefix again; false when the walk did not
// end where pass one said it would, which cannot happen on proven
// instructions.
bool decode(shared_work& w, task& job, bool again)
{
    if (job.is_copy) {
        if (!again)
            std::memcpy(w.out + job.op, w.in + job.ip, job.op_end - job.op);
        return true;
    }
    if (again && job.dirty_end == job.op)
        return true;
    decode_steps steps{
        w.in,         w.size, w.out, &job, &w.options, again, again ? job.dirty_end : job.write_end,
        job.dirty_end};
    std::size_t ip = job.ip, op = job.op;
    lzo1x_status verdict = walk(w.in, w.size, ip, op, job.at, steps);
    if (again) // other threads read the task's dirty_end meanwhile
        return verdict == lzo1x_status::ok && op >= job.dirty_end;
    job.dirty_end = steps.dirty_end;
    if (verdict != lzo1x_status::ok)
        return false;
    if (steps.stopped && ip < job.stop_ip) {
        job.dirty_end = job.write_end; // given up: all of it again
        return true;
    }
    if (job.dirty_end > job.write_end)
        job.dirty_end = job.write_end;
    return op == job.op_end && (steps.stopped ? ip == job.stop_ip : job.stop_ip == SIZE_MAX);
}

// Whether every byte a match in task `j`'s dirty prefix may read is final:
// the max_distance bytes before the task, each either in a finished task
// or past the dirty prefix of a decoded one (no later pass rewrites those).
bool may_decode_again(const shared_work& w, std::size_t j)
{
    std::size_t start = w.tasks[j].op;
    std::size_t from = start > max_distance ? start - max_distance : 0;
    for (std::size_t i = j; i-- > 0 && w.tasks[i].op_end > from;) {
        if (w.state[i] == finished)
            continue;
        if (w.state[i] == waiting || w.tasks[i].dirty_end > from)
            return false;
    }
    return true;
}

// Marks task `i` decoded (under the lock held by `hold`), then decodes
// again the dirty prefixes that have become possible, and tells `done` of
// every task finished in order.
void finish(shared_work& w, std::size_t i, bool decoded)
{
    std::unique_lock<std::mutex> hold(w.lock);
    w.failed = w.failed || !decoded;
    if (++w.decoded == w.tasks.size())
        w.woken.notify_all();
    w.state[i] = w.tasks[i].dirty_end == w.tasks[i].op ? finished : was_decoded;
    for (;;) {
        std::size_t ready = w.tasks.size();
        for (std::size_t j = w.next_final; j < w.tasks.size() && ready == w.tasks.size(); ++j)
            if (w.state[j] == was_decoded && may_decode_again(w, j))
                ready = j;
        if (ready < w.tasks.size() && !w.failed) {
            w.state[ready] = decoding_again;
            hold.unlock();
            bool fixed = decode(w, w.tasks[ready], true);
            hold.lock();
            w.failed = w.failed || !fixed;
            w.state[ready] = finished;
        }
        bool moved = false;
        while (w.next_final < w.tasks.size() && w.state[w.next_final] == finished) {
            if (w.done && !w.failed) {
                w.done->store(w.tasks[w.next_final].final_until, std::memory_order_release);
                if (w.options.told)
                    w.options.told(w.options.told_context, w.tasks[w.next_final].final_until);
            }
            w.next_final++;
            moved = true;
        }
        if (moved && w.next_final == w.tasks.size()) {
            w.woken.notify_all();
            return;
        }
        if (ready == w.tasks.size() || w.failed)
            return;
    }
}

void decode_tasks(shared_work& w)
{
    for (;;) {
        std::size_t i = w.next_task.fetch_add(1);
        if (i >= w.tasks.size())
            return;
        finish(w, i, decode(w, w.tasks[i], false));
    }
}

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

// The one test of acceptance. Chunk `k` is proven from `from` (an index
// into its marks) and its walk stopped; finds the first boundary that both
// its walk past its end and the next chunk's guessed walk met. From such a
// boundary both walks read the same bytes the same way, so the next
// chunk's walk from there is the true parse. Gives the indices into both
// chunks' marks, or false.
bool accept_next(const chunk_walk& proven, std::size_t from, const chunk_walk& next,
                 std::size_t& at_proven, std::size_t& at_next)
{
    std::size_t a = from, b = 0;
    while (a < proven.marks.size() && proven.marks[a].ip < proven.tail_start)
        a++;
    while (a < proven.marks.size() && b < next.marks.size() && next.marks[b].ip < next.head_end) {
        const boundary &x = proven.marks[a], &y = next.marks[b];
        if (x.ip == y.ip) {
            if (x.at == y.at) {
                at_proven = a;
                at_next = b;
                return true;
            }
            a++, b++;
        } else if (x.ip < y.ip) {
            a++;
        } else {
            b++;
        }
    }
    return false;
}

std::int64_t need_between(const chunk_walk& c, std::size_t from, std::size_t to, bool lead)
{
    std::int64_t need = lead ? c.lead_need : no_need;
    for (std::size_t i = from; i < to && i < c.marks.size(); ++i)
        need = std::max(need, c.marks[i].need);
    return need;
}

// Adds the tasks of a proven stretch of chunk `c`: from its boundary
// `from` (output offset `base` + its op) to `to` (SIZE_MAX: the stream's
// end, `end_op`), split at its long literal runs.
void add_stretch(std::vector<task>& tasks, const chunk_walk& c, std::size_t from_ip, entry from_at,
                 std::size_t from_op, std::size_t to_ip, std::size_t to_op, std::int64_t base,
                 std::size_t long_literals)
{
    // Proven boundaries have true output offsets, which are not below 0.
    const auto offset = [&](std::size_t op) { return std::size_t(base + std::int64_t(op)); };
    std::size_t ip = from_ip, op = offset(from_op);
    entry at = from_at;
    for (const literal_run& run : c.runs) {
        if (run.ip_after - run.n < from_ip || run.ip_after > to_ip)
            continue;
        std::size_t run_op = offset(run.op);
        tasks.push_back({false, ip, at, op, run_op + run.n, run_op, run_op, run.ip_after, op});
        for (std::size_t done = 0; done < run.n; done += long_literals) {
            std::size_t piece = std::min(long_literals, run.n - done);
            std::size_t piece_op = run_op + done;
            tasks.push_back({true, run.ip_after - run.n + done, entry::top, piece_op,
                             piece_op + piece, piece_op + piece, piece_op + piece, 0, piece_op});
        }
        ip = run.ip_after;
        at = entry::after_literals;
        op = run_op + run.n;
    }
    std::size_t end = offset(to_op);
    if (to_ip != SIZE_MAX && ip == to_ip)
        return;
    tasks.push_back({false, ip, at, op, end, end, end, to_ip, op});
}

// Between the passes: proves the chunks one after another from the first,
// makes the checks that need output offsets, and lists pass two's tasks.
// False when the stream is not one that decodes completely here.
bool plan(shared_work& w, std::size_t& length)
{
    // The output offset of the proven walk's op 0 in the current chunk. A
    // guessed walk may have counted more bytes before it fell into step
    // than the true parse had written there, so this may be below 0.
    std::int64_t base = 0;
    const auto capacity = std::int64_t(w.capacity);
    std::size_t from = 0; // the proven walk's first mark in the current chunk
    bool lead = true;     // the first chunk is proven from its start
    for (std::size_t k = 0; k < w.chunks.size(); ++k) {
        chunk_walk& c = w.chunks[k];
        if (!lead && from >= c.marks.size())
            return false;
        std::size_t from_ip = lead ? 0 : c.marks[from].ip;
        entry from_at = lead ? entry::first : c.marks[from].at;
        std::size_t from_op = lead ? 0 : c.marks[from].op;
        if (!c.stopped) {
            // The true parse ends in this chunk; only a whole stream that
            // fits is decoded here.
            if (c.verdict != lzo1x_status::ok ||
                need_between(c, from, c.marks.size(), lead) > base ||
                base + std::int64_t(c.end_op) > capacity)
                return false;
            add_stretch(w.tasks, c, from_ip, from_at, from_op, SIZE_MAX, c.end_op, base,
                        w.options.long_literals);
            length = std::size_t(base + std::int64_t(c.end_op));
            return true;
        }
        if (k + 1 == w.chunks.size())
            return false; // the last walk stops only past the stream's end
        chunk_walk& next = w.chunks[k + 1];
        std::size_t at_proven = 0, at_next = 0;
        if (next.given_up || !accept_next(c, from, next, at_proven, at_next)) {
            // The next chunk is walked again from the last boundary met,
            // here, on this thread: the sequential parse.
            at_proven = c.marks.size() - 1;
            const boundary& last = c.marks[at_proven];
            chunk_walk again;
            again.start_ip = last.ip;
            again.start_at = last.at;
            again.head_end = last.ip; // its first boundary is recorded anyway
            again.tail_start = next.tail_start;
            again.tail_end = next.tail_end;
            walk_chunk(w.in, w.size, w.capacity, w.options.long_literals, again, nullptr);
            next = std::move(again);
            at_next = 0;
        }
        const boundary& edge = c.marks[at_proven];
        if (need_between(c, from, at_proven, lead) > base ||
            base + std::int64_t(edge.op) > capacity)
            return false;
        add_stretch(w.tasks, c, from_ip, from_at, from_op, edge.ip, edge.op, base,
                    w.options.long_literals);
        base = base + std::int64_t(edge.op) - std::int64_t(next.marks[at_next].op);
        from = at_next;
        lead = false;
    }
    return false;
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
