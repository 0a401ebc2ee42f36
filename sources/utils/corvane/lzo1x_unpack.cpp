// The safe LZO1X decoder. Every literal run and match is checked against
// what is left of the input and the output before a byte moves, in the
// same order as LZO's safe decoder checks them, so that both give the same
// verdict on any stream. Positions and sizes are indices (std::size_t),
// never pointer differences, which overflow in a 32-bit process once a
// buffer passes 2 GiB.
//
// Short copies move 16 bytes at once while both buffers have that much to
// spare; near their ends, copies are exact. A match one byte
// back is a run of one byte and is written with memset.
#include "lzo1x_codec.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

constexpr std::size_t margin = 16;
// How often the count of finished bytes is told, in output bytes.
constexpr std::size_t publish_step = std::size_t(256) << 10;
// A length made of zero bytes may not grow past this: the library gives up
// there rather than let the count wrap.
constexpr std::size_t longest_count = std::size_t(0) - 511;

// Copies `n` literal bytes; the caller has checked both buffers hold them.
inline void copy_literals(unsigned char* out, std::size_t op, std::size_t out_left,
                          const unsigned char* in, std::size_t ip, std::size_t in_left,
                          std::size_t n)
{
    if (n <= margin && in_left >= margin && out_left >= margin)
        std::memcpy(out + op, in + ip, margin); // the bytes past n are overwritten later
    else
        std::memcpy(out + op, in + ip, n);
}

// Reads the zero bytes of a long count at `ip`, 255 each, and the byte that
// ends them, adding all of it to `t`. `too_long` is what the library says
// when the count would grow past longest_count in this instruction.
inline lzo1x_status read_long_count(const unsigned char* in, std::size_t size, std::size_t& ip,
                                    std::size_t& t, lzo1x_status too_long)
{
    while (in[ip] == 0) {
        t += 255;
        ip++;
        if (t > longest_count)
            return too_long;
        if (size - ip < 1)
            return lzo1x_status::input_overrun;
    }
    t += in[ip++];
    return lzo1x_status::ok;
}

// Copies a long literal run in steps and tells `done` after each, so that
// a thread writing the output out can follow it.
void copy_literals_telling(unsigned char* out, std::size_t op, const unsigned char* in,
                           std::size_t ip, std::size_t n, std::atomic<std::size_t>* done)
{
    while (n > 0) {
        std::size_t step = n < publish_step ? n : publish_step;
        std::memcpy(out + op, in + ip, step);
        op += step;
        ip += step;
        n -= step;
        done->store(op, std::memory_order_release);
    }
}

// Copies a match of `n` bytes from `distance` back; the caller has checked
// that the output holds them and that the source lies in it.
inline void copy_match(unsigned char* out, std::size_t op, std::size_t out_left,
                       std::size_t distance, std::size_t n)
{
    unsigned char* d = out + op;
    const unsigned char* s = d - distance;
    if (n <= margin && out_left >= margin) {
        if (distance >= margin) {
            std::memcpy(d, s, margin);
            return;
        }
        if (distance >= 8) {
            // The second half may read what the first just wrote, as a
            // match does.
            std::memcpy(d, s, 8);
            std::memcpy(d + 8, s + 8, 8);
            return;
        }
    }
    if (distance == 1) {
        std::memset(d, *s, n);
        return;
    }
    if (distance >= n) {
        std::memcpy(d, s, n);
        return;
    }
    // The bytes from s repeat every `distance`, so each copy may take
    // everything written since s, doubling the step.
    while (n > 0) {
        std::size_t step = std::size_t(d - s);
        if (step > n)
            step = n;
        std::memcpy(d, s, step);
        d += step;
        n -= step;
    }
}

} // namespace

lzo1x_outcome lzo1x_unpack(const unsigned char* in, std::size_t size, unsigned char* out,
                           std::size_t capacity, std::atomic<std::size_t>* done)
{
    std::size_t ip = 0, op = 0, t = 0, distance = 0;
    // Where the next count of finished bytes is due: after every
    // `publish_step` bytes, when anyone is told.
    std::size_t publish_at = done ? publish_step : SIZE_MAX;
    std::atomic<std::size_t> untold{0};
    done = done ? done : &untold;
    // Every byte before `op` is final: copies write at `op` and beyond.
    const auto tell_progress = [&] {
        if (op >= publish_at) {
            done->store(op, std::memory_order_release);
            publish_at = op + publish_step;
        }
    };
    // The checks, each before the bytes it guards are touched.
#define need_input(n)                                                                              \
    if (size - ip < (n))                                                                           \
        return {lzo1x_status::input_overrun, op};
#define need_output(n)                                                                             \
    if (capacity - op < (n))                                                                       \
        return {lzo1x_status::output_overrun, op};
#define need_behind(d)                                                                             \
    if ((d) > op)                                                                                  \
        return {lzo1x_status::lookbehind_overrun, op};

    need_input(1);
    if (in[ip] > 17) {
        // A stream may open with a literal run counted in its first byte.
        t = std::size_t(in[ip++]) - 17;
        if (t < 4)
            goto short_literals;
        need_output(t);
        need_input(t + 3);
        copy_literals(out, op, capacity - op, in, ip, size - ip, t);
        op += t;
        ip += t;
        goto after_literal_run;
    }
    for (;;) {
        tell_progress();
        need_input(3);
        t = in[ip++];
        if (t >= 16)
            goto match;
        // A literal run of t + 3 bytes; 0 starts a count in further bytes.
        if (t == 0) {
            lzo1x_status counted = read_long_count(in, size, ip, t, lzo1x_status::input_overrun);
            if (counted != lzo1x_status::ok)
                return {counted, op};
            t += 15;
        }
        need_output(t + 3);
        need_input(t + 6);
        if (t + 3 > publish_step)
            copy_literals_telling(out, op, in, ip, t + 3, done);
        else
            copy_literals(out, op, capacity - op, in, ip, size - ip, t + 3);
        op += t + 3;
        ip += t + 3;
    after_literal_run:
        t = in[ip++];
        if (t >= 16)
            goto match;
        // Right after a literal run, a small code is a 3-byte match from
        // beyond the reach of the two-byte form.
        distance = 1 + 0x800 + (t >> 2) + (std::size_t(in[ip++]) << 2);
        need_behind(distance);
        need_output(3);
        copy_match(out, op, capacity - op, distance, 3);
        op += 3;
        goto match_done;

        for (;;) {
        match:
            if (t >= 64) {
                // Length 3 to 8, up to 2 KiB back.
                distance = 1 + ((t >> 2) & 7) + (std::size_t(in[ip++]) << 3);
                t = (t >> 5) - 1;
            } else if (t >= 32) {
                // Up to 16 KiB back, with a length of any size.
                t &= 31;
                if (t == 0) {
                    lzo1x_status counted =
                        read_long_count(in, size, ip, t, lzo1x_status::output_overrun);
                    if (counted != lzo1x_status::ok)
                        return {counted, op};
                    t += 31;
                    need_input(2);
                }
                distance = 1 + ((std::size_t(in[ip]) | std::size_t(in[ip + 1]) << 8) >> 2);
                ip += 2;
            } else if (t >= 16) {
                // 16 to 48 KiB back; distance 0 is the end marker.
                distance = (t & 8) << 11;
                t &= 7;
                if (t == 0) {
                    lzo1x_status counted =
                        read_long_count(in, size, ip, t, lzo1x_status::output_overrun);
                    if (counted != lzo1x_status::ok)
                        return {counted, op};
                    t += 7;
                    need_input(2);
                }
                distance += (std::size_t(in[ip]) | std::size_t(in[ip + 1]) << 8) >> 2;
                ip += 2;
                if (distance == 0) {
                    if (ip == size)
                        return {lzo1x_status::ok, op};
                    return {ip < size ? lzo1x_status::input_not_consumed
                                      : lzo1x_status::input_overrun,
                            op};
                }
                distance += 0x4000;
            } else {
                // After a short literal tail: a 2-byte match up to 1 KiB back.
                distance = 1 + (t >> 2) + (std::size_t(in[ip++]) << 2);
                need_behind(distance);
                need_output(2);
                copy_match(out, op, capacity - op, distance, 2);
                op += 2;
                goto match_done;
            }
            need_behind(distance);
            need_output(t + 2);
            copy_match(out, op, capacity - op, distance, t + 2);
            op += t + 2;
        match_done:
            // The low bits of the match's second-last byte count the
            // literals that follow it, 0 to 3.
            t = in[ip - 2] & 3;
            if (t == 0)
                break;
            tell_progress();
        short_literals:
            need_output(t);
            need_input(t + 3);
            if (size - ip >= 4 && capacity - op >= 4)
                std::memcpy(out + op, in + ip, 4);
            else
                for (std::size_t i = 0; i < t; ++i)
                    out[op + i] = in[ip + i];
            op += t;
            ip += t;
            t = in[ip++];
        }
    }
#undef need_input
#undef need_output
#undef need_behind
}

} // namespace corvane
