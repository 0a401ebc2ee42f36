// The benchmark's data, deterministic from a seed: save-like records,
// incompressible random bytes, and zeros.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A namespace of its own: the test suites, which pack the same data on
// every architecture, have a next_random of their own.
namespace bench_data {

inline std::uint32_t next_random(std::uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Records of names and numbers, as a save holds them; LZO1X-1 packs them to
// about 40 to 50 per cent.
inline std::vector<unsigned char> save_like(std::size_t size, std::uint32_t seed)
{
    static const char* const names[] = {"player", "gold", "level", "quest", "item",
                                        "flag",   "map",  "npc",   "pos",   "time"};
    std::vector<unsigned char> data;
    data.reserve(size + 64);
    std::uint32_t state = seed | 1;
    while (data.size() < size) {
        char record[64];
        std::uint32_t r = next_random(state);
        int length = std::snprintf(record, sizeof record, "%s[%u].%s=%u;", names[r % 10],
                                   unsigned(r >> 8) % 64, names[(r >> 16) % 10],
                                   unsigned(next_random(state) % 100000));
        data.insert(data.end(), record, record + length);
    }
    data.resize(size);
    return data;
}

inline std::vector<unsigned char> make_data(const std::string& kind, std::size_t size)
{
    if (kind == "save-like")
        return save_like(size, 20261222);
    std::vector<unsigned char> data(size, 0);
    if (kind == "random") {
        std::uint32_t state = 12345;
        for (auto& byte : data)
            byte = static_cast<unsigned char>(next_random(state) >> 24);
    }
    return data;
}

inline std::string size_name(std::size_t size)
{
    if (size >= (1u << 30))
        return std::to_string(size >> 30) + " GiB";
    if (size >= (1u << 20))
        return std::to_string(size >> 20) + " MiB";
    return std::to_string(size >> 10) + " KiB";
}

} // namespace bench_data
