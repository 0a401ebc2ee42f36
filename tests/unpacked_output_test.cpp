// The choice of the way unpacking writes its output, as a table: the
// stream, the cores and what the output offers against the way chosen.
#include "unpacked_output.h"

#include "lzo1x_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

using namespace corvane;

namespace {

constexpr std::uint32_t mib = 1u << 20;
constexpr unsigned few = lzo1x_unpack_fewest_threads - 1;
constexpr unsigned many = lzo1x_unpack_fewest_threads;

// What the output offered, in the order the write asks.
const unpacked_offers not_opened{};
const unpacked_offers maps{true, true, false};
const unpacked_offers refuses_map{true, false, false};
const unpacked_offers in_place{true, false, true};

struct way_case {
    const char* name;
    std::uint32_t unpacked_size;
    std::size_t payload_length;
    unsigned cores;
    unpacked_offers offers;
    unpacked_way way;
    bool fault_ahead;
};

// A stream of 64 MiB packed to a third is slow to decode; to 1/256
// (zeros) or 95 per cent (random bytes), it decodes at memory speed.
const way_case way_cases[] = {
    {"stored", 64 * mib, 64 * mib, few, not_opened, unpacked_way::stored, false},
    {"stored_whatever_was_opened", 64 * mib, 64 * mib, few, maps, unpacked_way::stored, false},
    {"slow_mapped_on_few_cores", 64 * mib, 64 * mib / 3, few, maps, unpacked_way::mapped, true},
    {"slow_mapped_on_many_cores", 64 * mib, 64 * mib / 3, many, maps, unpacked_way::mapped, false},
    {"zeros_mapped_on_many_cores", 64 * mib, 64 * mib / 256, many, maps, unpacked_way::mapped,
     true},
    {"random_mapped_on_many_cores", 64 * mib, 64 * mib / 20 * 19, many, maps, unpacked_way::mapped,
     true},
    {"slow_behind_on_few_cores", 64 * mib, 64 * mib / 3, few, refuses_map,
     unpacked_way::written_behind, true},
    {"slow_behind_on_many_cores", 64 * mib, 64 * mib / 3, many, refuses_map,
     unpacked_way::written_behind, false},
    {"zeros_behind", 64 * mib, 64 * mib / 256, few, refuses_map, unpacked_way::written_behind,
     false},
    {"in_place_buffered", 64 * mib, 64 * mib / 3, few, in_place, unpacked_way::buffered, true},
    {"slow_buffered_on_few_cores", 64 * mib, 64 * mib / 3, few, not_opened, unpacked_way::buffered,
     true},
    {"slow_buffered_on_many_cores", 64 * mib, 64 * mib / 3, many, not_opened,
     unpacked_way::buffered, false},
    {"zeros_buffered", 64 * mib, 64 * mib / 256, few, not_opened, unpacked_way::buffered, false},
    {"random_buffered", 64 * mib, 64 * mib / 20 * 19, few, not_opened, unpacked_way::buffered,
     false},
    // The edges of a slow stream: more than an eighth, less than 90 per cent.
    {"an_eighth_exactly", 64 * mib, 8 * mib, few, not_opened, unpacked_way::buffered, false},
    {"past_an_eighth", 64 * mib, 8 * mib + 1, few, not_opened, unpacked_way::buffered, true},
    {"ninety_per_cent_exactly", 100 * mib, 90 * mib, few, not_opened, unpacked_way::buffered,
     false},
    {"below_ninety_per_cent", 100 * mib, 90 * mib - 1, few, not_opened, unpacked_way::buffered,
     true},
};

class unpacked_way_choice : public testing::TestWithParam<way_case> {};

TEST_P(unpacked_way_choice, follows_the_stream_the_cores_and_the_output)
{
    const way_case& c = GetParam();
    unpacked_choice choice =
        choose_unpacked_way(c.unpacked_size, c.payload_length, c.cores, c.offers);
    EXPECT_EQ(choice.way, c.way);
    EXPECT_EQ(choice.fault_ahead, c.fault_ahead);
}

INSTANTIATE_TEST_SUITE_P(cases, unpacked_way_choice, testing::ValuesIn(way_cases),
                         [](const testing::TestParamInfo<way_case>& info) {
                             return std::string(info.param.name);
                         });

TEST(unpacked_output_opening, comes_first_from_4_mib_of_result)
{
    EXPECT_FALSE(opens_before_unpacking(0));
    EXPECT_FALSE(opens_before_unpacking(4 * mib - 1));
    EXPECT_TRUE(opens_before_unpacking(4 * mib));
    EXPECT_TRUE(opens_before_unpacking(std::size_t(0xffffffffu)));
}

} // namespace
