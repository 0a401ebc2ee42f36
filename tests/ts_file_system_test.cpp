// The file system's contract, the same on both platforms: which paths name
// a file, where no writer can be opened, and that an output appears only
// when its writer finishes.
#include "ts_file_system.h"

#include "test_support.h"

#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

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

TEST_F(file_system_test, names_a_file_unless_the_path_ends_in_a_folder)
{
    struct {
        const char* path;
        bool names_a_file;
    } cases[] = {
        {"x.sav", true},
        {"Saves/x.sav", true},
        {"", false},
        {"saves/", false},
#ifdef _WIN32
        // A drive is a folder too, and either slash ends one.
        {"Saves\\x.sav", true},
        {"c:x.sav", true},
        {"c:\\x", true},
        {"saves\\", false},
        {"a\\b/", false},
        {"c:", false},
        {"c:\\", false},
        {"\\", false},
#else
        // A backslash is a character of a name; . and .. are folders.
        {"/abs/x", true},
        {"saves\\", true},
        {".x", true},
        {"x/...", true},
        {"/", false},
        {"a/b/", false},
        {".", false},
        {"..", false},
        {"saves/.", false},
        {"saves/..", false},
        {"/abs//", false},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs.names_a_file(c.path), c.names_a_file) << c.path;
}

TEST_F(file_system_test, open_writer_gives_none_where_no_file_can_be)
{
    write_file("f.bin", {1});
    make_folder("folder");
    std::vector<std::string> targets = {"f.bin/x.bin", "folder", "", "new/"};
    std::vector<std::string> left = {"f.bin", "folder"};
#ifdef _WIN32
    // A folder name of 256 characters, which no file system takes.
    for (std::string target : {std::string("f.bin\\x.bin"), std::string("new\\"), std::string("q:"),
                               std::string(256, 'l') + "\\x"})
        targets.push_back(target);
#else
    ASSERT_EQ(symlink("loop", "loop"), 0);
    targets.push_back("loop");
    left.push_back("loop");
#endif
    for (const std::string& target : targets)
        EXPECT_EQ(fs.open_writer(target.c_str()), nullptr) << target;
    EXPECT_EQ(folder_entries(folder), left);
}

TEST_F(file_system_test, an_output_appears_only_when_its_writer_finishes)
{
    write_file("save.bin", {'o', 'l', 'd'});
    {
        std::unique_ptr<ts_writer> writer = fs.open_writer("save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, random_bytes(100000, 1)));
        EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
        // Destroyed unfinished: the write is abandoned.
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
