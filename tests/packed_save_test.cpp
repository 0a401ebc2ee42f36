// The packed header's parse and write, and the conversions in memory
// (pack_bytes, unpack_bytes) against those between files on the same data.
#include "packed_save.h"
#include "save_container.h"

#include "test_support.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace corvane;

namespace {

// The conversions in memory beside those between files: the same bytes.
class packed_save_test : public temp_folder_test {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base class's own must be called
        // here by name.
        temp_folder_test::SetUp();
        init_save_container();
    }

    tessra::ts_file_system& fs = tessra::ts_file_system::get();

    static packed_outcome pack(const bytes& data, bytes& out)
    {
        // The buffer gets exactly packed_capacity bytes, the least that pack_bytes accepts, and
        // the 0xcc filling keeps unwritten bytes from passing as zeros.
        out.assign(static_cast<std::size_t>(packed_capacity(data.size())), 0xcc);
        packed_outcome o = pack_bytes(data.data(), data.size(), out.data(), out.size());
        // Cuts the buffer to the length reported, so that whole vectors can be compared; after a
        // failure the caller gets an empty one.
        out.resize(o.result == packed_result::ok ? o.length : 0);
        return o;
    }

    static packed_outcome unpack(const bytes& packed, bytes& out)
    {
        packed_header header{};
        std::size_t capacity = 0;
        // The header is parsed here only to size the buffer. The subtraction can't wrap, since
        // parsing fails below packed_header_size; capacity then stays 0 and unpack_bytes still
        // runs, to report its own reason.
        if (parse_packed_header(packed.data(), packed.size(), header))
            capacity = unpacked_capacity(header.unpacked_size, packed.size() - packed_header_size);
        // The extra byte keeps data() pointing at a real element when capacity is 0; unpack_bytes
        // is not told of it.
        out.assign(capacity + 1, 0xcc);
        packed_outcome o = unpack_bytes(packed.data(), packed.size(), out.data(), capacity);
        out.resize(o.result == packed_result::ok ? o.length : 0);
        return o;
    }
};

// The first nine letters come again 26 places on, and a run of one letter follows.
const std::string equal_length_input = "abcdefghijklmnopqrstuvwxyzabcdefghizzzzzzzzzzzz";

} // namespace

TEST(packed_header, is_written_and_parsed_back_little_endian)
{
    // The last two fields have four different bytes each, so a wrong byte order shows: 0x04030201
    // must come out as 1, 2, 3, 4.
    const packed_header header{0xFFFFFFFFu, 0x04030201u, 0xA0B0C0D0u};
    unsigned char out[packed_header_size + 1] = {};
    // A guard byte just past the header: it must still be 0x77 after the write.
    out[packed_header_size] = 0x77;
    write_packed_header(header, out);
    EXPECT_EQ(bytes(out, out + sizeof out),
              (bytes{0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 0xd0, 0xc0, 0xb0, 0xa0, 0x77}));
    packed_header back{};
    ASSERT_TRUE(parse_packed_header(out, packed_header_size, back));
    EXPECT_EQ(back.signature, header.signature);
    EXPECT_EQ(back.inner_word, header.inner_word);
    EXPECT_EQ(back.unpacked_size, header.unpacked_size);
    EXPECT_FALSE(parse_packed_header(out, packed_header_size - 1, back));
}

TEST(packed_header, of_data_takes_its_bytes_8_to_11_and_zeros_for_those_it_lacks)
{
    // The sizes lie around bytes 8 to 11: 8 has none of them, 9 has one, 11 has three, and 12 has
    // all four.
    for (std::size_t size : {0u, 1u, 8u, 9u, 11u, 12u, 40u}) {
        bytes data = random_bytes(size, 3);
        unsigned char out[packed_header_size];
        write_packed_header(header_for(data.data(), size), out);
        EXPECT_EQ(bytes(out, out + packed_header_size), packed_header_of(data)) << size;
    }
}

TEST_F(packed_save_test, pack_bytes_writes_what_pack_save_writes)
{
    const std::vector<bytes> inputs = {
        {},
        {0x2a},
        bytes(equal_length_input.begin(), equal_length_input.end()),
        random_bytes(300000, 9),
        bytes(1 << 20, 0),
        save_like_bytes(3 << 20, 13),
    };
    for (const bytes& input : inputs) {
        write_file("plain.bin", input);
        ASSERT_TRUE(pack_save(fs, "plain.bin", "packed.sav"));
        bytes packed;
        ASSERT_EQ(pack(input, packed).result, packed_result::ok) << input.size();
        EXPECT_EQ(packed, read_file("packed.sav")) << input.size() << " bytes";
        bytes back;
        ASSERT_EQ(unpack(packed, back).result, packed_result::ok) << input.size();
        EXPECT_EQ(back, input) << input.size() << " bytes";
    }
}

TEST_F(packed_save_test, unpack_bytes_succeeds_and_fails_where_unpack_save_does)
{
    bytes good = packed_save_of(save_like_bytes(200000, 5));
    // Needs a packed form of at least 5000 bytes, or the range would run past the end of good.
    bytes cut(good.begin(), good.begin() + 5000);
    bytes trailing = good;
    trailing.push_back(0);
    bytes claims_more = good, claims_less = good, stored = good;
    // Offset 8 holds the unpacked size, little endian. The data is 200000 bytes long, so this
    // claims 100 too many and the next line one too few.
    store_le32(claims_more, 8, 200100);
    store_le32(claims_less, 8, 199999);
    // Here the claimed size equals the count of bytes that follow the header.
    store_le32(stored, 8, std::uint32_t(good.size() - packed_header_size));
    struct unpack_case {
        const char* what;
        // A reference, not a copy: the vectors must outlive the table and stay unchanged while the
        // loop runs.
        const bytes& packed;
        packed_result result;
    };
    const bytes short_file = {0xff, 0xff, 0xff, 0xff, 1};
    const unpack_case cases[] = {
        {"whole", good, packed_result::ok},
        {"claims more than it holds", claims_more, packed_result::ok},
        {"stored", stored, packed_result::ok},
        {"cut short", cut, packed_result::stream_ends_early},
        {"bytes after its end", trailing, packed_result::extra_bytes},
        {"claims less than it holds", claims_less, packed_result::damaged_stream},
        {"shorter than a header", short_file, packed_result::shorter_than_header},
    };
    for (const unpack_case& c : cases) {
        write_file("in.sav", c.packed);
        // Without this, the output of an earlier case could be taken for this one's.
        std::remove("output.bin");
        testing::internal::CaptureStderr();
        bool native = unpack_save(fs, "in.sav");
        testing::internal::GetCapturedStderr();
        bytes out;
        EXPECT_EQ(unpack(c.packed, out).result, c.result) << c.what;
        // unpack_save gives only true or false, so the exact reason is checked for unpack_bytes
        // alone.
        ASSERT_EQ(native, c.result == packed_result::ok) << c.what;
        if (native) {
            EXPECT_EQ(out, read_file("output.bin")) << c.what;
        }
    }
}

TEST_F(packed_save_test, a_buffer_below_the_capacity_is_refused_untouched)
{
    bytes data = save_like_bytes(10000, 2);
    bytes packed = packed_save_of(data);
    bytes out(data.size() - 1, 0xcc);
    EXPECT_EQ(unpack_bytes(packed.data(), packed.size(), out.data(), out.size()).result,
              packed_result::no_room);
    // One byte below the capacity is refused, however short the packed data would be. The new
    // filling also replaces the unpacking buffer, so the last check speaks for pack_bytes alone.
    out.assign(static_cast<std::size_t>(packed_capacity(data.size())) - 1, 0xcc);
    EXPECT_EQ(pack_bytes(data.data(), data.size(), out.data(), out.size()).result,
              packed_result::no_room);
    EXPECT_EQ(out, bytes(out.size(), 0xcc));
}
