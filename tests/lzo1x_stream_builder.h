// A stream written instruction by instruction, for the tests of the
// decoder on threads, which put instructions at its chunks' edges.
#pragma once

#include "test_support.h"

#include <cstddef>
#include <cstdint>

// A stream written instruction by instruction, beside the data it decodes
// to, so that a test knows at which input offset each instruction starts
// and in which state the one before left the decoder.
class stream_builder {
public:
    explicit stream_builder(std::uint32_t seed) : state_(seed | 1) {}

    bytes stream, data;
    enum class after { start, match, literals, short_literals } last = after::start;

    // A literal run of `n` random bytes, 4 or more; only at the start or
    // after a match without literals of its own.
    void literals(std::size_t n)
    {
        EXPECT_TRUE(n >= 4 && (last == after::start || last == after::match));
        if (last == after::start && n <= 238) {
            stream.push_back(static_cast<unsigned char>(17 + n));
        } else if (n <= 18) {
            stream.push_back(static_cast<unsigned char>(n - 3));
        } else {
            stream.push_back(0);
            count(n - 18);
        }
        for (std::size_t i = 0; i < n; ++i) {
            auto b = static_cast<unsigned char>(next_random(state_) >> 7);
            stream.push_back(b);
            data.push_back(b);
        }
        last = after::literals;
    }

    // A match of `length` bytes from `distance` back, then `tail` (0 to 3)
    // literals, in the shortest form the state allows: the forms below 16
    // right after a literal run (3 bytes, 2,049 to 3,072 back) and after a
    // short tail (2 bytes, up to 1 KiB back) when they fit.
    void match(std::size_t distance, std::size_t length, std::size_t tail)
    {
        EXPECT_TRUE(distance >= 1 && distance <= data.size() && distance <= 0xBFFF &&
                    last != after::start && tail <= 3);
        if (last == after::literals && length == 3 && distance >= 2049 && distance <= 3072) {
            std::size_t d = distance - 2049;
            stream.push_back(static_cast<unsigned char>((d & 3) << 2 | tail));
            stream.push_back(static_cast<unsigned char>(d >> 2));
        } else if (last == after::short_literals && length == 2 && distance <= 1024) {
            std::size_t d = distance - 1;
            stream.push_back(static_cast<unsigned char>((d & 3) << 2 | tail));
            stream.push_back(static_cast<unsigned char>(d >> 2));
        } else if (length >= 3 && length <= 8 && distance <= 2048) {
            std::size_t d = distance - 1;
            stream.push_back(static_cast<unsigned char>((length - 1) << 5 | (d & 7) << 2 | tail));
            stream.push_back(static_cast<unsigned char>(d >> 3));
        } else if (length >= 3 && distance <= 0x4000) {
            opcode_and_count(32, 31, length - 2);
            little_endian((distance - 1) << 2 | tail);
        } else {
            EXPECT_TRUE(length >= 3 && distance > 0x4000);
            std::size_t d = distance - 0x4000;
            opcode_and_count(16 | (d >> 14) << 3, 7, length - 2);
            little_endian((d & 0x3FFF) << 2 | tail);
        }
        for (std::size_t i = 0; i < length; ++i)
            data.push_back(data[data.size() - distance]);
        for (std::size_t i = 0; i < tail; ++i) {
            auto b = static_cast<unsigned char>(next_random(state_) >> 9);
            stream.push_back(b);
            data.push_back(b);
        }
        last = tail ? after::short_literals : after::match;
    }

    void end() { stream.insert(stream.end(), {0x11, 0x00, 0x00}); }

    // Random instructions until the stream is `until` bytes long, the last
    // of them a match without a tail. Matches reach as far back as there
    // is data, now and then up to the farthest a match can, so that they
    // cross the edges of chunks.
    void fill_to(std::size_t until)
    {
        EXPECT_GE(until, stream.size() + 7);
        while (stream.size() + 400 < until)
            some_instruction();
        if (last == after::start)
            literals(4);
        if (last != after::match)
            match(1 + next_random(state_) % std::min<std::size_t>(2048, data.size()), 3, 0);
        // Pairs of a literal run and a 2-byte match (7 to 21 bytes) close
        // the gap exactly.
        while (stream.size() < until) {
            std::size_t gap = until - stream.size();
            std::size_t pair = gap <= 21 ? gap : gap <= 28 ? 7 : 7 + next_random(state_) % 15;
            EXPECT_GE(pair, 7u);
            literals(pair - 3);
            match(1 + next_random(state_) % std::min<std::size_t>(2048, data.size()), 3, 0);
        }
        EXPECT_EQ(stream.size(), until);
    }

private:
    std::uint32_t state_;

    void count(std::size_t c)
    {
        for (; c > 255; c -= 255)
            stream.push_back(0);
        stream.push_back(static_cast<unsigned char>(c));
    }
    void opcode_and_count(std::size_t opcode, std::size_t in_opcode, std::size_t n)
    {
        if (n <= in_opcode) {
            stream.push_back(static_cast<unsigned char>(opcode | n));
        } else {
            stream.push_back(static_cast<unsigned char>(opcode));
            count(n - in_opcode);
        }
    }
    void little_endian(std::size_t v)
    {
        stream.push_back(static_cast<unsigned char>(v & 0xFF));
        stream.push_back(static_cast<unsigned char>(v >> 8));
    }
    void some_instruction()
    {
        if (last == after::start || last == after::match) {
            std::size_t r = next_random(state_) % 16;
            literals(r < 12 ? 4 + r : 19 + next_random(state_) % 300);
            return;
        }
        std::size_t r = next_random(state_) % 16,
                    reach = std::min<std::size_t>(data.size(), 0xBFFF);
        std::size_t distance = r < 8 ? 1 + next_random(state_) % std::min<std::size_t>(reach, 2048)
                               : r < 14
                                   ? 1 + next_random(state_) % reach
                                   : reach - next_random(state_) % std::min<std::size_t>(16, reach);
        std::size_t length = 3 + next_random(state_) % (r % 4 == 0 ? 300 : 12);
        if (last == after::short_literals && next_random(state_) % 4 == 0 && distance <= 1024)
            length = 2;
        match(distance, length, next_random(state_) % 4 == 0 ? 1 + next_random(state_) % 3 : 0);
    }
};
