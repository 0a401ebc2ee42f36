// What the passes of the decoder on several cores share: the chunks'
// walks, the tasks of pass two and the work all threads see
// (lzo1x_unpack_parallel.cpp tells the passes).
#pragma once

#include "lzo1x_unpack_parallel.h"
#include "lzo1x_walk.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvane::lzo1x_detail {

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

// Pass one: walks the chunk `c` from its start, counting and checking,
// moving nothing. `proven` (when given) is how far the true parse has come.
void walk_chunk(const unsigned char* in, std::size_t size, std::size_t capacity,
                std::size_t long_literals, chunk_walk& c, std::atomic<std::size_t>* proven);

// Pass one on this thread: walks chunks until none is left.
void walk_chunks(shared_work& w);

// Between the passes: proves the chunks one after another from the first,
// makes the checks that need output offsets, and lists pass two's tasks.
// False when the stream is not one that decodes completely here.
bool plan(shared_work& w, std::size_t& length);

// Pass two on this thread: decodes tasks until none is left.
void decode_tasks(shared_work& w);

} // namespace corvane::lzo1x_detail
