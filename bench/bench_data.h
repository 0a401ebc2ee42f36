// The benchmark's data, deterministic from a seed: save-like records,
// incompressible random bytes, zeros, prose, and records whose matches are
// followed by a few literals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Prose from a vocabulary of 64 words, the common ones far more often, in
// sentences with capitals and punctuation, as a save's notes and
// dialogue hold it.
inline std::vector<unsigned char> text(std::size_t size, std::uint32_t seed)
{
    static const char* const words[] = {
        "the",  "of",    "and",    "to",     "a",      "in",     "is",      "you",
        "that", "it",    "he",     "was",    "for",    "on",     "are",     "as",
        "with", "his",   "they",   "at",     "be",     "this",   "have",    "from",
        "or",   "one",   "had",    "by",     "word",   "but",    "not",     "what",
        "all",  "were",  "we",     "when",   "your",   "can",    "said",    "there",
        "use",  "an",    "each",   "which",  "she",    "do",     "how",     "their",
        "if",   "will",  "up",     "other",  "about",  "out",    "many",    "then",
        "them", "these", "castle", "dragon", "forest", "silver", "journey", "ancient"};
    std::vector<unsigned char> data;
    data.reserve(size + 64);
    std::uint32_t state = seed | 1;
    bool capital = true;
    while (data.size() < size) {
        std::uint32_t r = next_random(state);
        // Two draws, the smaller kept: low indices come far more often.
        unsigned a = r % 64, b = (r >> 6) % 64;
        std::string word = words[a < b ? a : b];
        if (capital)
            word[0] = char(word[0] - 'a' + 'A');
        capital = false;
        data.insert(data.end(), word.begin(), word.end());
        unsigned mark = (r >> 12) % 16;
        const char* after = mark == 0 ? ". " : mark == 1 ? ", " : mark == 2 ? ".\n" : " ";
        capital = mark == 0 || mark == 2;
        data.insert(data.end(), after, after + std::strlen(after));
    }
    data.resize(size);
    return data;
}

// Fields of a few fixed names, each followed by 1 to 3 bytes that change
// from record to record: LZO1X-1 writes them as matches, nearly every one
// followed by literals.
inline std::vector<unsigned char> literal_tails(std::size_t size, std::uint32_t seed)
{
    static const char* const fields[] = {
        "<hp:",  "<mana:", "<xp:",  "<gold:", "<x:",    "<y:",    "<z:",   "<dir:",
        "<lvl:", "<str:",  "<dex:", "<int:",  "<luck:", "<turn:", "<age:", "<day:"};
    std::vector<unsigned char> data;
    data.reserve(size + 64);
    std::uint32_t state = seed | 1;
    while (data.size() < size) {
        std::uint32_t r = next_random(state);
        const char* field = fields[r % 16];
        data.insert(data.end(), field, field + std::strlen(field));
        std::uint32_t value = next_random(state);
        for (unsigned k = 0, n = 1 + (r >> 8) % 3; k < n; ++k)
            data.push_back(static_cast<unsigned char>(value >> (8 * k)));
    }
    data.resize(size);
    return data;
}

inline std::vector<unsigned char> make_data(const std::string& kind, std::size_t size)
{
    if (kind == "save-like")
        return save_like(size, 20261222);
    if (kind == "text")
        return text(size, 20261226);
    if (kind == "literal tails")
        return literal_tails(size, 20261226);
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

// The last minute's load average, for a table's caption: -1 where the
// system does not tell it, which no real load reads as.
inline double load_average()
{
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1)
        return -1;
    return load[0];
}

} // namespace bench_data
