// Packing and unpacking through the container, from file to file: sizes,
// stored and damaged saves, missing folders, an input packed onto itself.
#include "save_container.h"

#include "test_support.h"

#include <algorithm>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace corvane;

namespace {

// 47 bytes whose LZO1X-1 stream is 47 bytes long too.
const std::string equal_length_input = "abcdefghijklmnopqrstuvwxyzabcdefghizzzzzzzzzzzz";

// The tests give bare names such as "in.sav" to the container and to the file helpers alike, then
// list `folder`, so they count on the current folder being the test's own temporary one.
class save_container_test : public temp_folder_test {
protected:
    void SetUp() override
    {
        // The base fixture goes first, and init_save_container() has to come before the first
        // packing or unpacking. Both run again for each test, so the initialisation must stand
        // being repeated within one process.
        temp_folder_test::SetUp();
        init_save_container();
    }

    // Bound while the fixture is constructed, which is before SetUp(), so get() is called before
    // init_save_container().
    tessra::ts_file_system& fs = tessra::ts_file_system::get();

    // Unpacks `packed` by way of a file. unpack_save() takes no output name: the result lands in
    // "output.bin" in the current folder, which is why the tests look there.
    bool unpack(const bytes& packed)
    {
        write_file("in.sav", packed);
        return unpack_save(fs, "in.sav");
    }
};

// random data does not shrink under LZO, while save_like data and zeros do, so the kinds lead to
// streams longer and shorter than their input.
enum class data_kind { save_like, random, zeros };

struct round_trip_case {
    bool from_granularity; // size is then added to the mapping granularity
    // Signed, so that a case can ask for one byte less than the granularity.
    long size;
    data_kind kind;
};

class round_trip : public save_container_test,
                   public ::testing::WithParamInterface<round_trip_case> {};

} // namespace

// Checks the two directions together and the header on its own: a header mistake that packing and
// unpacking shared would cancel out in the round trip, but not against packed_header_of().
TEST_P(round_trip, packing_then_unpacking_gives_the_input_back)
{
    const round_trip_case& c = GetParam();
    // The granularity is made signed before the sum. Where it is 4096, {true, -1} gives 4095 bytes
    // and {true, 1} gives 4097.
    auto size = static_cast<std::size_t>(
        c.from_granularity ? static_cast<long>(fs.mapping_granularity()) + c.size : c.size);
    bytes input = c.kind == data_kind::save_like ? save_like_bytes(size, 7)
                  : c.kind == data_kind::random  ? random_bytes(size, 7)
                                                 : bytes(size, 0);
    write_file("plain.bin", input);

    // Success has to be silent in both directions, so one capture spans both calls.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(pack_save(fs, "plain.bin", "packed.sav"));
    ASSERT_TRUE(unpack_save(fs, "packed.sav"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    bytes packed = read_file("packed.sav");
    ASSERT_GE(packed.size(), packed_header_size);
    EXPECT_EQ(bytes(packed.begin(), packed.begin() + packed_header_size), packed_header_of(input));
    EXPECT_EQ(read_file("output.bin"), input);
    // The exact listing also shows that neither direction left a temporary file behind.
    EXPECT_EQ(folder_entries(folder),
              (std::vector<std::string>{"output.bin", "packed.sav", "plain.bin"}));
}

// The small sizes lie around input bytes 8 to 11, which the header repeats: 1 byte has none of
// them, 10 has two, 12 has just all four and 13 goes one past. The sizes around the mapping
// granularity lie on both sides of the point where an input is mapped instead of copied.
INSTANTIATE_TEST_SUITE_P(sizes, round_trip,
                         ::testing::Values(round_trip_case{false, 0, data_kind::save_like},
                                           round_trip_case{false, 1, data_kind::random},
                                           round_trip_case{false, 10, data_kind::save_like},
                                           round_trip_case{false, 12, data_kind::random},
                                           round_trip_case{false, 13, data_kind::save_like},
                                           round_trip_case{true, -1, data_kind::random},
                                           round_trip_case{true, -1, data_kind::save_like},
                                           round_trip_case{true, 0, data_kind::zeros},
                                           round_trip_case{true, 0, data_kind::random},
                                           round_trip_case{true, 1, data_kind::save_like},
                                           round_trip_case{false, 1 << 20, data_kind::save_like},
                                           round_trip_case{false, 1 << 20, data_kind::random},
                                           round_trip_case{false, 1 << 20, data_kind::zeros},
                                           // Written while unpacked, from 4 MiB on.
                                           round_trip_case{false, 6 << 20, data_kind::save_like},
                                           round_trip_case{false, 6 << 20, data_kind::zeros},
                                           // One literal run, written out as it is copied.
                                           round_trip_case{false, 6 << 20, data_kind::random}));

// Compares whole files with packed_save_of(), byte for byte. A round trip would also accept a
// different but valid stream; this does not.
TEST_F(save_container_test, packs_exactly_what_lzo1x_1_makes)
{
    // Incompressible stretches long enough to be written straight from the
    // input, between compressible ones, and as the whole input.
    bytes mixed = save_like_bytes(100000, 4);
    // Each pass adds 300000 bytes of noise and 70000 of records to the first 100000, so `mixed`
    // ends at 840000 bytes, with two noise stretches that each have compressible data on both
    // sides.
    for (std::uint32_t seed : {5u, 6u}) {
        bytes noise = random_bytes(300000, seed), records = save_like_bytes(70000, seed);
        mixed.insert(mixed.end(), noise.begin(), noise.end());
        mixed.insert(mixed.end(), records.begin(), records.end());
    }
    for (const bytes& input : {save_like_bytes(5000, 3), random_bytes(1 << 20, 8), mixed}) {
        write_file("plain.bin", input);
        ASSERT_TRUE(pack_save(fs, "plain.bin", "packed.sav"));
        EXPECT_EQ(read_file("packed.sav"), packed_save_of(input)) << input.size() << " bytes";
    }
}

TEST_F(save_container_test, an_incompressible_input_is_still_an_lzo_stream)
{
    bytes input = random_bytes(4096, 11);
    write_file("plain.bin", input);
    ASSERT_TRUE(pack_save(fs, "plain.bin", "packed.sav"));
    bytes packed = read_file("packed.sav");
    // Data is stored as it is only when the stream has exactly the input's length. A longer stream
    // is kept, since its length already tells it apart from stored data.
    EXPECT_GT(packed.size() - packed_header_size, input.size());
}

// Unpacking knows stored data only by a payload as long as the unpacked size in the header. A
// stream of that very length would be copied out undecoded, so packing has to write the input in
// its place: here 12 bytes of header and 47 of data.
TEST_F(save_container_test, a_stream_as_long_as_its_input_is_stored_as_the_input)
{
    bytes input(equal_length_input.begin(), equal_length_input.end());
    // The fixture holds only while LZO1X-1 makes a stream of the same length.
    ASSERT_EQ(packed_save_of(input).size(), packed_header_size + input.size());
    write_file("plain.bin", input);
    ASSERT_TRUE(pack_save(fs, "plain.bin", "packed.sav"));
    bytes packed = read_file("packed.sav");
    ASSERT_EQ(packed.size(), packed_header_size + input.size());
    // The sizes would be the same for the stream, so only the content shows which of the two was
    // written.
    EXPECT_EQ(bytes(packed.begin() + packed_header_size, packed.end()), input);
    ASSERT_TRUE(unpack_save(fs, "packed.sav"));
    EXPECT_EQ(read_file("output.bin"), input);
}

// The reading side of the same rule: equal lengths mean a copy, even when the payload happens to
// be a valid stream.
TEST_F(save_container_test, a_payload_as_long_as_unpacked_size_is_copied_whatever_it_holds)
{
    bytes packed = packed_save_of(save_like_bytes(3000, 5));
    // Bytes 8 to 11 hold the unpacked size, little-endian. Setting it to the payload's length
    // turns the stream into stored data, so the output is the stream itself and not the 3000 bytes
    // it encodes.
    store_le32(packed, 8, std::uint32_t(packed.size() - packed_header_size));
    ASSERT_TRUE(unpack(packed));
    EXPECT_EQ(read_file("output.bin"), bytes(packed.begin() + packed_header_size, packed.end()));
}

TEST_F(save_container_test, the_signature_and_inner_word_play_no_part_in_unpacking)
{
    bytes input = save_like_bytes(2000, 9);
    bytes packed = packed_save_of(input);
    // Offsets 0 and 4 are the signature and the inner word. The size at offset 8 stays as it was,
    // because unpacking does depend on that one.
    store_le32(packed, 0, 0x12345678);
    store_le32(packed, 4, 0xDEADBEEF);
    ASSERT_TRUE(unpack(packed));
    EXPECT_EQ(read_file("output.bin"), input);
}

// A short input's header keeps the bytes it has of bytes 8 to 11 and zeros
// for the rest, whatever lies after the input in memory.
TEST_F(save_container_test, the_inner_word_of_a_short_input_holds_only_its_own_bytes)
{
    struct {
        std::size_t size;
        bytes header;
    } cases[] = {
        {8, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {9, {0xFF, 0xFF, 0xFF, 0xFF, 0x69, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}},
        {10, {0xFF, 0xFF, 0xFF, 0xFF, 0x69, 0x6A, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00}},
        {11, {0xFF, 0xFF, 0xFF, 0xFF, 0x69, 0x6A, 0x6B, 0x00, 0x0B, 0x00, 0x00, 0x00}},
        {12, {0xFF, 0xFF, 0xFF, 0xFF, 0x69, 0x6A, 0x6B, 0x6C, 0x0C, 0x00, 0x00, 0x00}},
    };
    // "abcdefgh" then "ijkl" (0x69 to 0x6C), then bytes that are no part of
    // the input.
    const std::string memory = "abcdefghijkl\xEE\xEE\xEE\xEE";
    // For size 9 the buffer holds "abcdefghi" and then seven bytes of 0xEE. The inner word must
    // come out as 69 00 00 00; loading four bytes regardless of the size would give 69 EE EE EE.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        bytes buffer(memory.begin(), memory.end());
        // Overwrites the letters beyond this case's size too, so that a byte taken from past the
        // input shows up as 0xEE.
        for (std::size_t i = c.size; i < buffer.size(); ++i)
            buffer[i] = 0xEE;
        // Called directly, since going through a file would leave the test no say in what follows
        // the input in memory. The reader is null because the data is the test's own buffer.
        ASSERT_TRUE(write_packed(buffer.data(), fs, "packed.sav", c.size, {"plain.bin", nullptr}));
        bytes packed = read_file("packed.sav");
        ASSERT_GE(packed.size(), packed_header_size);
        EXPECT_EQ(bytes(packed.begin(), packed.begin() + packed_header_size), c.header);
        ASSERT_TRUE(unpack_save(fs, "packed.sav"));
        EXPECT_EQ(read_file("output.bin"), bytes(buffer.begin(), buffer.begin() + long(c.size)));
    }
}

// The header alone, claiming no data, is a stored save of nothing.
TEST_F(save_container_test, a_header_claiming_no_data_unpacks_to_an_empty_output)
{
    // An old output shows that the empty result really replaces the file; with no file there
    // before, a skipped write would be harder to tell from an empty one.
    write_file("output.bin", {'o', 'l', 'd'});
    testing::internal::CaptureStderr();
    // The claimed size and the payload's length are both 0, so they match and the empty payload is
    // copied, with no stream and no end marker needed.
    ASSERT_TRUE(unpack({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("output.bin"), bytes());
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"in.sav", "output.bin"}));
}

// Here the stream is whole, with its end marker, and only the header claims too much. That is
// accepted, and the output has the decoded length. A stream that lacks its end is refused instead,
// as the damaged_save cases show.
TEST_F(save_container_test, a_stream_that_ends_early_gives_what_it_holds)
{
    // Even a header that claims 4 GiB: the buffer is sized by the stream.
    // A large save is made in its output's pages, which are cut to it.
    const struct {
        std::size_t size;
        // The claims go from one byte too many, (6 << 20) + 1, to the largest the field can hold.
        // None equals the payload's length, so each payload is decoded and not copied.
        std::uint32_t claimed;
    } cases[] = {{2000, 2500}, {2000, 0xFFFFFFFFu}, {6 << 20, (6 << 20) + 1}, {6 << 20, 9 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes claiming " + std::to_string(c.claimed));
        bytes input = save_like_bytes(c.size, 13);
        bytes packed = packed_save_of(input);
        store_le32(packed, 8, c.claimed);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(unpack(packed));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_file("output.bin"), input);
    }
}

// Guards any limit that is worked out from the stream's length: a bound on the expansion set too
// low would cut this output short or refuse the save.
TEST_F(save_container_test, a_stream_at_the_most_lzo1x_expands_is_decoded_whole)
{
    // One literal, then a match of distance 1 whose length runs on through
    // 1000 zero bytes: about 253 bytes out for each byte in.
    bytes stream = {0x12, 'x', 0x20};
    // Each zero byte adds 255 to the match length.
    stream.insert(stream.end(), 1000, 0);
    // 0xFF ends the length and adds 255 + 31, the next two bytes give distance 1, and 0x11 0x00
    // 0x00 is the end marker.
    stream.insert(stream.end(), {0xFF, 0x00, 0x00, 0x11, 0x00, 0x00});
    // The literal, the 1000 zeros, the closing length byte with its base of 31, and the 2 that a
    // match adds to its coded length: 255289 bytes out of a stream of 1009.
    const std::size_t expected_size = 1 + 255 * 1000 + 255 + 31 + 2;
    // The signature and inner word stay zero, which unpacking does not mind.
    bytes packed(packed_header_size);
    store_le32(packed, 8, std::uint32_t(expected_size));
    packed.insert(packed.end(), stream.begin(), stream.end());
    ASSERT_TRUE(unpack(packed));
    EXPECT_EQ(read_file("output.bin"), bytes(expected_size, 'x'));
}

namespace {
struct damage_case {
    const char* name;
    const char* cause; // the line after "can't unpack"
    // A function and not the bytes themselves, so the large saves are packed when their test runs
    // and not while the cases are being registered. Only lambdas without captures convert to it.
    bytes (*make)();
};

// The cases rely on the 4000 bytes: claiming 3999 is one too few for this stream.
bytes good_packed()
{
    return packed_save_of(save_like_bytes(4000, 17));
}

// Large enough to be written while it is unpacked.
bytes large_packed()
{
    // As above, the case that claims (6 << 20) - 1 goes with this size.
    return packed_save_of(save_like_bytes(6 << 20, 18));
}

class damaged_save : public save_container_test,
                     public ::testing::WithParamInterface<damage_case> {};
} // namespace

// A refused save must leave the earlier output untouched. This matters most for the large cases,
// where output is already being written by the time the damage is found at the end of the stream.
TEST_P(damaged_save, is_refused_without_output)
{
    write_file("output.bin", {'o', 'l', 'd'});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(unpack(GetParam().make()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("can't unpack in.sav\n") + GetParam().cause + "\n");
    EXPECT_EQ(read_file("output.bin"), (bytes{'o', 'l', 'd'}));
    // Any partly written file has to be gone as well.
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"in.sav", "output.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    payloads, damaged_save,
    ::testing::Values(
        damage_case{"cut_off", "the stream ends early",
                    [] {
                        bytes packed = good_packed();
                        // Takes away the three bytes of the end marker and two bytes before it.
                        packed.resize(packed.size() - 5);
                        return packed;
                    }},
        damage_case{"longer_than_unpacked_size", "the save's stream is damaged",
                    [] {
                        bytes packed = good_packed();
                        // One byte less than the stream decodes to, so the data does not fit the
                        // claimed size. Claiming too much is accepted; claiming too little is not.
                        store_le32(packed, 8, 3999);
                        return packed;
                    }},
        damage_case{"followed_by_extra_bytes", "extra bytes after the stream",
                    [] {
                        bytes packed = good_packed();
                        // The byte comes after the end marker, so decoding itself succeeds and
                        // only the leftover input gives the damage away.
                        packed.push_back(0);
                        return packed;
                    }},
        damage_case{"garbage", "the save's stream is damaged",
                    [] {
                        bytes packed = random_bytes(600, 3);
                        // Replaces the random size field with a fixed one that differs from the
                        // 588 bytes of payload; equal lengths would make the garbage a valid
                        // stored save.
                        store_le32(packed, 8, 100000);
                        return packed;
                    }},
        damage_case{"header_only", "the stream ends early",
                    [] {
                        bytes packed = good_packed();
                        // The header still claims 4000 bytes, so the empty payload is taken for a
                        // stream without an end and not for stored data of length 0.
                        packed.resize(packed_header_size);
                        return packed;
                    }},
        damage_case{"shorter_than_the_header", "shorter than the packed header",
                    [] { return bytes(11, 0); }},
        damage_case{"garbage_claiming_4_gib", "the stream ends early",
                    [] {
                        bytes packed = random_bytes(100, 9);
                        // Only 88 bytes of payload follow, far too few to expand to the claimed
                        // size.
                        store_le32(packed, 8, 0xFFFFFFFFu);
                        return packed;
                    }},
        damage_case{"empty", "shorter than the packed header", [] { return bytes(); }},
        damage_case{"large_cut_off", "the stream ends early",
                    [] {
                        bytes packed = large_packed();
                        packed.resize(packed.size() - 5);
                        return packed;
                    }},
        damage_case{"large_followed_by_extra_bytes", "extra bytes after the stream",
                    [] {
                        bytes packed = large_packed();
                        packed.push_back(0);
                        return packed;
                    }},
        damage_case{"large_longer_than_unpacked_size", "the save's stream is damaged",
                    [] {
                        bytes packed = large_packed();
                        // Again one byte short, but at a size where the output is written during
                        // decoding, so the overrun shows only at the very end.
                        store_le32(packed, 8, (6 << 20) - 1);
                        return packed;
                    }},
        damage_case{"garbage_claiming_4_gib_of_64_kib", "the save's stream is damaged",
                    [] {
                        bytes packed = random_bytes(65536, 9);
                        store_le32(packed, 8, 0xFFFFFFFFu);
                        return packed;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(save_container_test, an_input_that_cannot_be_read_is_reported)
{
    make_folder("folder");
    testing::internal::CaptureStderr();
    // Both calls run under one capture, so the expected text also fixes their order. An unreadable
    // input is reported as "can't read", unlike a damaged one, which is "can't unpack".
    EXPECT_FALSE(unpack_save(fs, "missing.sav"));
    EXPECT_FALSE(pack_save(fs, "folder", "packed.sav"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "can't read missing.sav\nno such file\ncan't read folder\na folder\n");
    // Packing failed at its input, so "packed.sav" must not have been created.
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"folder"});
}

TEST_F(save_container_test, packing_creates_the_missing_folders_of_the_output)
{
    bytes input = save_like_bytes(100, 1);
    write_file("plain.bin", input);
    const std::string output = native_path("Saves/New/x.sav");
    ASSERT_TRUE(pack_save(fs, "plain.bin", output.c_str()));
    EXPECT_EQ(read_file(output), packed_save_of(input));
    std::vector<std::string> expected{folders_made_lower_case ? "saves" : "Saves", "plain.bin"};
    // The order depends on the case of the folder's name: "Saves" sorts before "plain.bin", but
    // "saves" sorts after it.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(folder), expected);
}

TEST_F(save_container_test, an_output_that_is_an_existing_folder_cannot_be_written)
{
    write_file("plain.bin", save_like_bytes(100, 1));
    const std::string output = native_path("data/slot1");
    // The parent folder is made first, then the folder that stands where the file should go.
    make_folder("data");
    make_folder(output);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pack_save(fs, "plain.bin", output.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "can't write " + output + "\na folder stands at the output path\n");
    EXPECT_TRUE(folder_entries(output).empty());
}

// Such a path fails whatever folders exist, so making its folders first
// would only leave them behind.
TEST_F(save_container_test, an_output_that_names_no_file_is_refused_before_any_folder_is_made)
{
    write_file("plain.bin", save_like_bytes(100, 1));
    make_folder("data");
    // A missing folder, a missing one inside another missing one, an existing folder, and a
    // missing one inside an existing one.
    std::vector<std::string> outputs{native_path("nodir/"), native_path("Saves/New/"),
                                     native_path("data/"), native_path("data/new/")};
    if (folders_made_lower_case)
        outputs.push_back("nodir/"); // "/" separates on Windows too
    else
        outputs.insert(outputs.end(), {"nodir/.", "nodir/..", "data/new/."});
    for (const std::string& output : outputs) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pack_save(fs, "plain.bin", output.c_str())) << output;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "can't write " + output + "\nthe output path names no file\n");
    }
    // Checked once after all the paths, as a folder left behind by any of them would still be
    // there.
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"data", "plain.bin"}));
    EXPECT_TRUE(folder_entries("data").empty());
}

TEST_F(save_container_test, unpacking_replaces_an_existing_output)
{
    // Much longer than the new output, 70000 bytes against 300, so a write over the old file that
    // did not shorten it would leave a tail.
    write_file("output.bin", random_bytes(70000, 1));
    bytes input = save_like_bytes(300, 2);
    ASSERT_TRUE(unpack(packed_save_of(input)));
    EXPECT_EQ(read_file("output.bin"), input);
}

// One byte decides: an input below the granularity is copied into memory and may be overwritten,
// while one of exactly the granularity is mapped, and replacing it is refused.
TEST_F(save_container_test, packing_onto_itself_replaces_only_a_copied_input)
{
    std::size_t granularity = fs.mapping_granularity();
    bytes small = save_like_bytes(granularity - 1, 4);
    write_file("small.sav", small);
    ASSERT_TRUE(pack_save(fs, "small.sav", "small.sav"));
    EXPECT_EQ(read_file("small.sav"), packed_save_of(small));

    // A mapped input is still open while the output is written.
    bytes large = save_like_bytes(granularity, 4);
    write_file("large.sav", large);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pack_save(fs, "large.sav", "large.sav"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "can't write large.sav\nthe output is the run's own input\n");
    // The refusal has to come before the input is touched, so its content is still the plain data.
    EXPECT_EQ(read_file("large.sav"), large);
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"large.sav", "small.sav"}));
}

#ifndef _WIN32
namespace {
// Reads a little-endian word: 69 6A 00 00 gives 0x6A69. Each byte is widened before its shift,
// since a byte of 0x80 or more shifted by 24 would not fit a signed int. The caller must make sure
// that four bytes lie at `offset`.
std::uint32_t le32_at(const bytes& data, std::size_t offset)
{
    return std::uint32_t(data[offset]) | std::uint32_t(data[offset + 1]) << 8 |
           std::uint32_t(data[offset + 2]) << 16 | std::uint32_t(data[offset + 3]) << 24;
}
} // namespace

// Another process may cut a mapped input short while it is read.
TEST_F(save_container_test, an_input_cut_short_while_it_is_read_fails_without_output)
{
    if (!why_lost_pages_cannot_be_handled().empty())
        GTEST_SKIP() << why_lost_pages_cannot_be_handled();
    const std::size_t size = fs.mapping_granularity() * 16;
    const bytes plain = save_like_bytes(size, 3);
    bytes stored = packed_save_of(plain);
    // The same bytes with the size field set to the payload's length, so unpacking copies them and
    // the lost pages are met by the copy, not by the decoder.
    store_le32(stored, 8, std::uint32_t(stored.size() - packed_header_size));
    struct {
        const char* name;
        bytes content;
        bool pack;
    } cases[] = {{"packing", plain, true},
                 {"unpacking a stream", packed_save_of(plain), false},
                 {"unpacking a stored payload", stored, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("in.sav", c.content);
        // Opened before the file is cut, so the reader still spans the full length while the pages
        // past the first granule no longer have a file behind them. Touching one raises SIGBUS,
        // which must end as an ordinary error.
        std::unique_ptr<tessra::ts_reader> reader = fs.open_reader("in.sav");
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(truncate("in.sav", off_t(fs.mapping_granularity())), 0);
        const save_input input{"in.sav", reader.get()};
        testing::internal::CaptureStderr();
        auto length = std::size_t(reader->end - reader->data);
        // The two functions take their arguments in different orders. The claimed size comes from
        // the copy in memory, and the payload starts after the header, which the lengths passed on
        // must leave out.
        bool done = c.pack
                        ? write_packed(reader->data, fs, "out.sav", length, input)
                        : write_unpacked("out.sav", fs, reader->data + packed_header_size,
                                         le32_at(c.content, 8), length - packed_header_size, input);
        EXPECT_FALSE(done);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "can't read in.sav\ncut short while read\n");
        // The output was begun before the loss could be noticed, yet neither "out.sav" nor a
        // temporary file may remain.
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"in.sav"});
    }
}

// Each way the write step fails is named, and leaves no output behind.
TEST_F(save_container_test, write_packed_names_each_failure)
{
    const bytes input = save_like_bytes(100, 1);
    write_file("file.bin", {1});
    make_folder("folder");
    // A mapped input that another process cuts short before the output is
    // put in place.
    const std::size_t granularity = fs.mapping_granularity();
    write_file("cut.bin", save_like_bytes(granularity * 4, 2));
    std::unique_ptr<tessra::ts_reader> cut = fs.open_reader("cut.bin");
    ASSERT_NE(cut, nullptr);
    // Only the first granule is left. The cases pack 100 bytes, which lie inside it, so no lost
    // page is read here and the cut has to be noticed from the reader itself.
    ASSERT_EQ(truncate("cut.bin", off_t(granularity)), 0);
    struct {
        const char* why;
        const char* output;
        const unsigned char* data;
        const save_input input;
        std::string message;
    } cases[] = {
        {"the write fails",
         "/dev/full",
         input.data(),
         {"plain.bin", nullptr},
         "can't write /dev/full\nno space left\n"},
        {"no folder can be made",
         "file.bin/x.sav",
         input.data(),
         {"plain.bin", nullptr},
         "can't write file.bin/x.sav\na file stands where a folder should be\n"},
        {"a folder stands there",
         "folder",
         input.data(),
         {"plain.bin", nullptr},
         "can't write folder\na folder stands at the output path\n"},
        {"the input changed",
         "out.sav",
         cut->data,
         {"cut.bin", cut.get()},
         "can't read cut.bin\ncut short while read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        testing::internal::CaptureStderr();
        // The size is that of `input` in every case, also for the data that comes from the mapped
        // file.
        EXPECT_FALSE(write_packed(c.data, fs, c.output, input.size(), c.input));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // The cases share one folder, so the same listing after each one shows that none left a
        // file for the next.
        EXPECT_EQ(folder_entries(folder),
                  (std::vector<std::string>{"cut.bin", "file.bin", "folder"}));
        EXPECT_TRUE(folder_entries("folder").empty());
    }
}
#endif
