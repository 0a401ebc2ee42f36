// The decoder on several cores, between the passes: the chunks proven one
// after another, the checks that need output offsets, pass two's tasks.
#include "lzo1x_unpack_work.h"

#include <algorithm>

namespace corvane::lzo1x_detail {

namespace {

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

} // namespace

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

} // namespace corvane::lzo1x_detail
