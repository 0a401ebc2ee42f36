// The LZO1X decoder's one loop over the format's states, shared by the
// sequential decoder and the decoder on several cores. What happens at
// each literal run and match (copy it, count it, or leave it to another
// thread) and whether a check passes is the business of a `steps` type;
// the order of the reads and checks is this file's, so every user of it
// reads a stream exactly as LZO's safe decoder does.
#pragma once

#include "lzo1x_byte_order.h"
#include "lzo1x_codec.h"
#include "lzo1x_copy.h"
#include "lzo1x_match_forms.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::lzo1x_detail {

// Where a walk is, between two instructions. The opcode that follows reads
// differently after a match (top), after a literal run of 4 bytes or more,
// and after the 1 to 3 literals that end a match; `first` is the stream's
// start, whose first byte may count a literal run.
enum class entry : unsigned char { first, top, after_literals, after_short };

// A length made of zero bytes may not grow past this: the library gives up
// there rather than let the count wrap.
constexpr std::size_t longest_count = std::size_t(0) - 511;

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

// The instruction's bytes, the literals after it and the checks of the
// next opcode all lie within this many input bytes of its opcode.
constexpr std::size_t wide_input = 16;

// Walks the stream of `size` bytes at `in` from input offset `ip_io` and
// output offset `op_io`, in state `from`, until the end marker, a fault, or
// steps.stop() asks to stop at an instruction boundary; `ip_io` and `op_io`
// tell where it ended. Returns the verdict: ok at an end marker that ends
// the input, and ok when stopped (the steps know they stopped).
//
// `steps` provides:
//   bool stop(ip, op, entry)      at each boundary: true ends the walk there
//   bool room(op, n)              may n bytes be written at op?
//   bool behind(op, distance)     may a match reach this far back?
//   void literals(op, ip, n)      n literal bytes from in + ip go to op
//   void short_literals(op, ip, n) the same for the 1 to 3 after a match
//   void match(op, distance, n)   n bytes from distance back go to op
//   bool wide(op, distance, n)    true only where behind(op, distance) and
//                                 room(op, n + 3) would hold and the two
//                                 copies below may be made; its answer
//                                 counts only where distance is
//                                 wide_distance or more
//   void wide_match(op, distance, n) a match where wide() said so
//   void wide_tail(op, from)      the 0 to 3 literals after it, as the 4
//                                 bytes at `from` in the input
//
// Where the input has wide_input bytes left, a match is read through the
// table of forms and, where wide() holds, copied without any further test:
// every check of the exact path would pass there, so both paths give the
// same verdict. Everything else (literal runs, counts in further bytes,
// the end marker, matches near the buffers' ends or that wide() refuses)
// takes the exact path, which makes each check in the library's order.
//
// A walk may start at `top` anywhere in the stream (it checks its input
// before reading an opcode there); it starts at `after_literals` or
// `after_short` only where another walk of the same stream was, since the
// instruction before guaranteed that the next opcode's bytes are there.
template <class steps_type>
lzo1x_status walk(const unsigned char* in, std::size_t size, std::size_t& ip_io, std::size_t& op_io,
                  entry from, steps_type& steps_io)
{
    // A copy of the steps that no output byte can alias, so that the
    // compiler keeps its fields in registers across the copies; it goes
    // back when the walk ends.
    steps_type steps = steps_io;
    std::size_t ip = ip_io, op = op_io, t = 0, distance = 0;
    // Which place of the table of forms the next opcode is read in, times
    // 256: after a match without literals (0), after a literal run (256),
    // after 1 to 3 literals (512).
    std::size_t place = 0;
    static constexpr entry entry_at[form_places] = {entry::top, entry::after_literals,
                                                    entry::after_short};
    lzo1x_status verdict = lzo1x_status::ok;
    // Below this input offset, wide_input bytes are left: one comparison
    // per instruction rather than a subtraction and a comparison.
    const std::size_t wide_end = size >= wide_input ? size - wide_input + 1 : 0;
    // The checks, each before the bytes it guards are touched. Each is
    // marked unlikely to fail, which keeps the path of a whole stream
    // straight and the decoder faster.
#define lzo1x_leave(status)                                                                        \
    do {                                                                                           \
        verdict = status;                                                                          \
        goto leave;                                                                                \
    } while (0)
#define need_input(n)                                                                              \
    if (__builtin_expect(size - ip < (n), 0))                                                      \
        lzo1x_leave(lzo1x_status::input_overrun);
#define need_output(n)                                                                             \
    if (__builtin_expect(!steps.room(op, (n)), 0))                                                 \
        lzo1x_leave(lzo1x_status::output_overrun);
#define need_behind(d)                                                                             \
    if (__builtin_expect(!steps.behind(op, (d)), 0))                                               \
        lzo1x_leave(lzo1x_status::lookbehind_overrun);

    switch (from) {
    case entry::first:
        break;
    case entry::top:
        goto next;
    case entry::after_literals:
        place = 256;
        goto next;
    case entry::after_short:
        place = 512;
        goto next;
    }
    need_input(1);
    if (in[ip] > 17) {
        // A stream may open with a literal run counted in its first byte.
        t = std::size_t(in[ip++]) - 17;
        if (t < 4)
            goto short_literals;
        need_output(t);
        need_input(t + 3);
        steps.literals(op, ip, t);
        op += t;
        ip += t;
        place = 256;
    }
next:
    for (;;) {
        if (__builtin_expect(steps.stop(ip, op, entry_at[place >> 8]), 0))
            lzo1x_leave(lzo1x_status::ok);
        if (__builtin_expect(ip < wide_end, 1)) {
            const std::uint32_t w = load_le32(in + ip);
            const std::size_t code = place + (w & 0xff);
            // The one test where literals may follow: an opcode below 16
            // right after a match without any.
            if (__builtin_expect(code < 16, 0)) {
                t = code;
                ip++;
                goto literal_run;
            }
            const match_form& form = forms.at[code];
            const std::size_t near_part =
                form.base + (std::size_t(w >> 8 & form.mask) << 3 >> form.shift);
            const std::size_t n = form.length;
            distance = near_part + form.far_base;
            // One branch for all the checks of the match and its literals.
            // A near part below wide_distance (0 for the end marker and
            // the counted forms) is the exact path's, whatever the far one.
            if (__builtin_expect((near_part >= wide_distance) & steps.wide(op, distance, n), 1)) {
                steps.wide_match(op, distance, n);
                op += n;
                // The next opcode's place depends on these two alone: they
                // come from w itself rather than from the table, a load
                // later. The literals are read through the walk's own
                // pointer: the steps' copy of it would be one more
                // register in this loop, where none is spare.
                const unsigned long_form = unsigned(w & 0xff) - 16 < 48;
                ip += 2 + long_form;
                steps.wide_tail(op, in + ip);
                t = w >> (long_form << 3) & 3;
                op += t;
                ip += t;
                place = (t + 3) >> 2 << 9;
                continue;
            }
        }
        // The exact path, one check after another as the library makes them.
        if (place == 0) {
            need_input(3);
        }
        t = in[ip++];
        if (t >= 16)
            goto match;
        if (place == 0)
            goto literal_run;
        if (place == 256) {
            // Right after a literal run, a small code is a 3-byte match from
            // beyond the reach of the two-byte form.
            distance = 1 + 0x800 + (t >> 2) + (std::size_t(in[ip++]) << 2);
            need_behind(distance);
            need_output(3);
            steps.match(op, distance, 3);
            op += 3;
            goto match_done;
        }
        // After a short literal tail: a 2-byte match up to 1 KiB back.
        distance = 1 + (t >> 2) + (std::size_t(in[ip++]) << 2);
        need_behind(distance);
        need_output(2);
        steps.match(op, distance, 2);
        op += 2;
        goto match_done;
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
                    lzo1x_leave(counted);
                t += 31;
                need_input(2);
            }
            distance = 1 + ((std::size_t(in[ip]) | std::size_t(in[ip + 1]) << 8) >> 2);
            ip += 2;
        } else {
            // 16 to 48 KiB back; distance 0 is the end marker.
            distance = (t & 8) << 11;
            t &= 7;
            if (t == 0) {
                lzo1x_status counted =
                    read_long_count(in, size, ip, t, lzo1x_status::output_overrun);
                if (counted != lzo1x_status::ok)
                    lzo1x_leave(counted);
                t += 7;
                need_input(2);
            }
            distance += (std::size_t(in[ip]) | std::size_t(in[ip + 1]) << 8) >> 2;
            ip += 2;
            if (distance == 0) {
                if (ip == size)
                    lzo1x_leave(lzo1x_status::ok);
                lzo1x_leave(ip < size ? lzo1x_status::input_not_consumed
                                      : lzo1x_status::input_overrun);
            }
            distance += 0x4000;
        }
        need_behind(distance);
        need_output(t + 2);
        steps.match(op, distance, t + 2);
        op += t + 2;
    match_done:
        // The low bits of the match's second-last byte count the literals
        // that follow it, 0 to 3.
        t = in[ip - 2] & 3;
        if (t == 0) {
            place = 0;
            continue;
        }
    short_literals:
        need_output(t);
        need_input(t + 3);
        steps.short_literals(op, ip, t);
        op += t;
        ip += t;
        place = 512;
        continue;
    literal_run:
        // A literal run of t + 3 bytes; 0 starts a count in further bytes.
        if (t == 0) {
            lzo1x_status counted = read_long_count(in, size, ip, t, lzo1x_status::input_overrun);
            if (counted != lzo1x_status::ok)
                lzo1x_leave(counted);
            t += 15;
        }
        need_output(t + 3);
        need_input(t + 6);
        steps.literals(op, ip, t + 3);
        op += t + 3;
        ip += t + 3;
        place = 256;
    }
leave:
    ip_io = ip;
    op_io = op;
    steps_io = steps;
    return verdict;
#undef lzo1x_leave
#undef need_input
#undef need_output
#undef need_behind
}

} // namespace corvane::lzo1x_detail
