// The safe LZO1X decoder. Every literal run and match is checked against
// what is left of the input and the output before a byte moves, in the
// same order as LZO's safe decoder checks them (the walk in lzo1x_walk.h),
// so that both give the same verdict on any stream. Positions and sizes
// are indices (std::size_t), never pointer differences, which overflow in
// a 32-bit process once a buffer passes 2 GiB.
//
// Where the input has 16 bytes left, a match is read through a table of
// its forms and copied in 16-byte steps after one test of all its checks,
// its 0 to 3 literals as 4 bytes; elsewhere, and for literal runs, short
// copies move 16 bytes at once while both buffers have that much to spare,
// and near their ends copies are exact. A match one byte back is a run of
// one byte and is written with memset.
#include "lzo1x_unpack_parallel.h"
#include "lzo1x_walk.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

using lzo1x_detail::entry;

// How often the count of finished bytes is told, in output bytes.
constexpr std::size_t publish_step = std::size_t(256) << 10;

// Whom the count of finished bytes is told: `done`, and the tests' watch.
struct telling {
    std::atomic<std::size_t>* done;
    const lzo1x_detail::threads_options* options;

    void tell(std::size_t final_bytes) const
    {
        done->store(final_bytes, std::memory_order_release);
        if (options->told)
            options->told(options->told_context, final_bytes);
    }
};

// Copies a long literal run in steps and tells after each, so that a
// thread writing the output out can follow it.
void copy_literals_telling(unsigned char* out, std::size_t op, const unsigned char* in,
                           std::size_t ip, std::size_t n, const telling& to)
{
    while (n > 0) {
        std::size_t step = n < publish_step ? n : publish_step;
        std::memcpy(out + op, in + ip, step);
        op += step;
        ip += step;
        n -= step;
        to.tell(op);
    }
}

// The decoder on one thread: the checks against the whole output buffer,
// every byte copied, and every byte before the current instruction final.
struct sequential_steps {
    const unsigned char* in;
    std::size_t size;
    unsigned char* out;
    std::size_t capacity;
    telling to;
    // Where the next count of finished bytes is due, when anyone is told.
    std::size_t publish_at;

    bool stop(std::size_t, std::size_t op, entry)
    {
        if (__builtin_expect(op >= publish_at, 0)) {
            to.tell(op);
            publish_at = op + publish_step;
        }
        return false;
    }
    bool room(std::size_t op, std::size_t n) const { return capacity - op >= n; }
    bool behind(std::size_t op, std::size_t distance) const { return distance <= op; }
    void literals(std::size_t op, std::size_t ip, std::size_t n)
    {
        if (n > publish_step && to.done)
            copy_literals_telling(out, op, in, ip, n, to);
        else
            lzo1x_detail::copy_literals(out, op, capacity - op, in, ip, size - ip, n);
    }
    void short_literals(std::size_t op, std::size_t ip, std::size_t n)
    {
        lzo1x_detail::copy_short_literals(out, op, capacity - op, in, ip, size - ip, n);
    }
    void match(std::size_t op, std::size_t distance, std::size_t n)
    {
        lzo1x_detail::copy_match(out, op, capacity - op, distance, n);
    }
    bool wide(std::size_t op, std::size_t distance, std::size_t n) const
    {
        return (distance <= op) & (capacity - op >= n + lzo1x_detail::margin);
    }
    void wide_match(std::size_t op, std::size_t distance, std::size_t n)
    {
        lzo1x_detail::copy_match_wide(out, op, distance, n);
    }
    void wide_tail(std::size_t op, const unsigned char* from)
    {
        lzo1x_detail::copy_tail_wide(out, op, from);
    }
};

} // namespace

namespace lzo1x_detail {

lzo1x_outcome unpack(const unsigned char* in, std::size_t size, unsigned char* out,
                     std::size_t capacity, std::atomic<std::size_t>* done, unsigned threads,
                     std::uint64_t fewest_instructions, const threads_options& options)
{
    std::size_t length = 0;
    if (unpack_on_threads(in, size, out, capacity, threads, done, length, fewest_instructions,
                          options))
        return {lzo1x_status::ok, length};
    sequential_steps steps{
        in, size, out, capacity, {done, &options}, done ? publish_step : SIZE_MAX};
    std::size_t ip = 0, op = 0;
    lzo1x_status verdict = walk(in, size, ip, op, entry::first, steps);
    return {verdict, op};
}

} // namespace lzo1x_detail

lzo1x_outcome lzo1x_unpack(const unsigned char* in, std::size_t size, unsigned char* out,
                           std::size_t capacity, std::atomic<std::size_t>* done, unsigned threads)
{
    return lzo1x_detail::unpack(in, size, out, capacity, done, threads,
                                lzo1x_detail::fewest_instructions_on_threads);
}

} // namespace corvane
