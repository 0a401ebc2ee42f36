// The decoder on several cores, pass one: each chunk walked from a guessed
// boundary, counting output bytes and noting the boundaries it meets.
#include "lzo1x_unpack_work.h"

#include <algorithm>
#include <new>

namespace corvane::lzo1x_detail {

namespace {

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

} // namespace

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

} // namespace corvane::lzo1x_detail
