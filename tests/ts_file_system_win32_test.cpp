#include "ts_file_system.h"
#include "ts_messages.h"

#include "test_support.h"

#include <string>

#include <windows.h>

using namespace tessra;

namespace {

class file_system_test : public temp_folder_test {
protected:
    ts_file_system& fs = ts_file_system::get();
};

bool write_all(ts_writer& writer, const bytes& content)
{
    return writer.write_bytes(content.data(), content.size());
}

} // namespace

TEST_F(file_system_test, copies_files_below_the_granularity_and_maps_the_others)
{
    ASSERT_EQ(fs.mapping_granularity(), 65536u);
    struct {
        std::size_t size;
        bool copied;
    } cases[] = {{0, true}, {1, true}, {65535, true}, {65536, false}, {200001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        bytes content = random_bytes(c.size, 21);
        write_file("f.bin", content);
        std::unique_ptr<ts_reader> reader = fs.open_reader("f.bin");
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(dynamic_cast<ts_temp_reader*>(reader.get()) != nullptr, c.copied);
        EXPECT_EQ(reader->cursor, reader->data);
        EXPECT_EQ(bytes(reader->data, reader->end), content);
    }
}

TEST_F(file_system_test, opens_no_reader_for_what_is_not_a_disk_file)
{
    make_folder("folder");
    for (const char* path : {"missing.bin", "folder", "NUL"})
        EXPECT_EQ(fs.open_reader(path), nullptr) << path;
}

TEST_F(file_system_test, folder_part_gives_the_drive_and_folders_in_lower_case)
{
    struct {
        const char* path;
        const char* folder;
    } cases[] = {{"C:\\Saves\\Slot1\\out.bin", "c:\\saves\\slot1\\"},
                 {"Data\\x.bin", "data\\"},
                 {"output.bin", ""},
                 {"D:x.bin", "d:"}};
    for (const auto& c : cases)
        EXPECT_EQ(fs.folder_part(c.path), std::optional<std::string>(c.folder)) << c.path;

    std::string too_long = std::string(300, 'd') + "\\x.bin";
    EXPECT_EQ(fs.folder_part(too_long.c_str()), std::nullopt);
}

TEST_F(file_system_test, make_folders_walks_backslashes_only)
{
    EXPECT_TRUE(fs.make_folders("one\\two\\"));
    EXPECT_TRUE(fs.folder_exists("one\\two"));
    EXPECT_TRUE(fs.make_folders("one\\two\\")); // all there already
    EXPECT_EQ(folder_entries("one"), std::vector<std::string>{"two"});

    write_file("f.bin", {1});
    EXPECT_FALSE(fs.make_folders("f.bin\\sub\\"));
    EXPECT_FALSE(fs.make_folders("\\rooted\\without\\drive\\"));
    EXPECT_FALSE(fs.make_folders(""));
    EXPECT_FALSE(fs.make_folders("three/four/")); // "/" is part of a name here
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"f.bin", "one"}));
}

TEST_F(file_system_test, open_writer_creates_missing_folders_in_lower_case)
{
    std::unique_ptr<ts_writer> writer = fs.open_writer("Out\\Sub\\f.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {1, 2, 3}));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"out"});
    EXPECT_EQ(folder_entries("out"), std::vector<std::string>{"sub"});
    EXPECT_EQ(read_file("out\\sub\\f.bin"), (bytes{1, 2, 3}));
}

TEST_F(file_system_test, open_writer_gives_none_where_no_file_can_be)
{
    write_file("f.bin", {1});
    make_folder("folder");
    for (const char* target : {"f.bin\\x.bin", "folder", "", "new\\"})
        EXPECT_EQ(fs.open_writer(target), nullptr) << target;
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"f.bin", "folder"}));
}

TEST_F(file_system_test, an_output_appears_only_when_its_writer_finishes)
{
    write_file("save.bin", {'o', 'l', 'd'});
    {
        std::unique_ptr<ts_writer> writer = fs.open_writer("save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, random_bytes(100000, 1)));
        EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
    }
    EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});

    std::unique_ptr<ts_writer> writer = fs.open_writer("save.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(writer->seek(1));
    ASSERT_TRUE(write_all(*writer, {9}));
    EXPECT_EQ(writer->tell(), 2u);
    ASSERT_TRUE(writer->finish());
    EXPECT_FALSE(writer->finish());
    EXPECT_EQ(read_file("save.bin"), (bytes{1, 9, 3, 4, 5}));
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
}

TEST_F(file_system_test, a_device_is_written_in_place)
{
    std::unique_ptr<ts_writer> writer = fs.open_writer("NUL");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, random_bytes(1000, 1)));
    ASSERT_TRUE(writer->finish());
    EXPECT_TRUE(folder_entries(folder).empty());
}

TEST_F(file_system_test, a_mapped_file_cannot_be_opened_for_writing)
{
    bytes content = random_bytes(65536, 2);
    write_file("mapped.bin", content);
    {
        std::unique_ptr<ts_reader> reader = fs.open_reader("mapped.bin");
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(fs.open_writer("mapped.bin"), nullptr);
    }
    EXPECT_EQ(read_file("mapped.bin"), content);
    EXPECT_NE(fs.open_writer("mapped.bin"), nullptr);

    write_file("small.bin", {1, 2});
    std::unique_ptr<ts_reader> small = fs.open_reader("small.bin");
    ASSERT_NE(small, nullptr);
    std::unique_ptr<ts_writer> writer = fs.open_writer("small.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {3}));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(read_file("small.bin"), bytes{3});
}

TEST(report, prints_one_line_on_the_error_stream_only)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report("can't write %s", "x\\y.sav");
    report("%s", std::string(1023, 'b').c_str()); // too long: dropped
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't write x\\y.sav\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
