// The decoder on several cores, pass two: each proven stretch decoded into
// its place, and its dirty prefix again once the bytes before are final.
#include "lzo1x_unpack_work.h"

#include <algorithm>

namespace corvane::lzo1x_detail {

namespace {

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

} // namespace

void decode_tasks(shared_work& w)
{
    for (;;) {
        std::size_t i = w.next_task.fetch_add(1);
        if (i >= w.tasks.size())
            return;
        finish(w, i, decode(w, w.tasks[i], false));
    }
}

} // namespace corvane::lzo1x_detail
