// The support layer's file system on Windows: readers, folders, writers,
// code-page paths and outputs opened before their content is known (the
// contract that both platforms keep is in ts_file_system_test.cpp).
#include "ts_file_system.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"
#include "ts_threads.h"

#include "windows_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

using namespace tessra;

TEST_F(win32_file_system_test, copies_files_below_the_granularity_and_maps_the_others)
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

TEST_F(win32_file_system_test, opens_no_reader_for_what_is_not_a_disk_file)
{
    make_folder("folder");
    for (const char* path : {"missing.bin", "folder", "NUL"})
        EXPECT_EQ(fs.open_reader(path), nullptr) << path;
}

TEST_F(win32_file_system_test, folder_part_gives_the_drive_and_folders_in_lower_case)
{
    struct {
        const char* path;
        const char* folder;
    } cases[] = {{"C:\\Saves\\Slot1\\out.bin", "c:\\saves\\slot1\\"},
                 {"Data\\x.bin", "data\\"},
                 {"output.bin", ""},
                 {"D:x.bin", "d:"},
                 {"Saves/New/x.sav", "saves/new/"},
                 {"C:/Mixed\\Both/x.sav", "c:/mixed\\both/"}};
    for (const auto& c : cases)
        EXPECT_EQ(fs.folder_part(c.path), std::optional<std::string>(c.folder)) << c.path;

    std::string too_long = std::string(300, 'd') + "\\x.bin";
    EXPECT_EQ(fs.folder_part(too_long.c_str()), std::nullopt);
}

// Japanese (932) and Chinese (936) names whose second bytes are "\" or
// ASCII capitals, given as the bytes of those code pages.
TEST(code_page_paths, letters_and_separators_count_only_as_characters_of_their_own)
{
    // 932: ソ 83 5C, フ 83 74, ト 83 67; 表 95 5C, 示 8E A6; マ 83 7D,
    // イ 83 43, ゲ 83 51, ー 81 5B, ム 83 80; セ 83 5A, ブ 83 75; ア 83 41.
    const std::string soft = "\x83\x5c\x83\x74\x83\x67";
    const std::string shown = "\x95\x5c\x8e\xa6";
    const std::string my_game = "\x83\x7d\x83\x43\x83\x51\x81\x5b\x83\x80";
    const std::string save = "\x83\x5a\x81\x5b\x83\x75";
    // 936: 乗 81 5C, 丄 81 41, 侫 82 41.
    const std::string jou = "\x81\x5c";
    const std::string shang_ning = "\x81\x41\x82\x41";
    struct {
        unsigned code_page;
        std::string path;
        std::string folder;
        std::vector<std::size_t> separators;
    } cases[] = {
        {932, my_game + "\\" + save + "\\slot1.sav", my_game + "\\" + save + "\\", {10, 17}},
        {932, soft + "\\" + shown + "\\slot1.sav", soft + "\\" + shown + "\\", {6, 11}},
        {932, "Saves\\" + shown, "saves\\", {5}},
        {932, "Saves/" + soft + "/" + shown, "saves/" + soft + "/", {5, 12}},
        {932, "\x83\x41\x41/x.sav", "\x83\x41\x61/", {3}},
        {932, soft, "", {}},
        {936, jou + "\\" + shang_ning + "\\A.sav", jou + "\\" + shang_ning + "\\", {2, 7}},
        {936, "Q:" + jou, "q:", {}},
        // A lead byte at the very end stands alone.
        {932, "A\\\x83", "a\\", {1}},
        // UTF-8 and single-byte code pages are read byte for byte.
        {65001, "\xe3\x83\x87/Dir\\x", "\xe3\x83\x87/dir\\", {3, 7}},
        {1252, "\x83\\X\\y", "\x83\\x\\", {1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code_page << " " << testing::PrintToString(c.path));
        EXPECT_EQ(win32::folder_part(c.path, c.code_page), std::optional<std::string>(c.folder));
        EXPECT_EQ(win32::file_name_offset(c.path, c.code_page), c.folder.size());
        EXPECT_EQ(win32::separator_offsets(c.path, c.code_page), c.separators);
    }
}

TEST(code_page_paths, a_name_longer_than_255_characters_has_no_folder_part)
{
    // 255 double-byte characters are 510 bytes but within the bound.
    std::string name_932;
    for (int i = 0; i < 255; ++i)
        name_932 += "\x95\x5c";
    EXPECT_EQ(win32::folder_part(name_932 + "\\x.bin", 932),
              std::optional<std::string>(name_932 + "\\"));
    EXPECT_EQ(win32::folder_part(name_932 + "\x95\x5c\\x.bin", 932), std::nullopt);

    // Each name counts alone: the path may be far longer.
    const std::string at_bound(255, 'n');
    for (const std::string& path :
         {at_bound + "\\x", "d\\" + at_bound, "d\\" + at_bound.substr(2) + ".e",
          "C:\\" + at_bound + "\\" + at_bound + "/" + at_bound + "\\" + at_bound,
          std::string(120, 'l') + "\\" + std::string(134, 'm') + "\\x"})
        EXPECT_NE(win32::folder_part(path, 1252), std::nullopt) << path.size();
    for (const std::string& path :
         {at_bound + "n\\x", "d\\" + at_bound + "n", "d\\" + at_bound + ".e",
          "C:\\" + at_bound + "\\" + at_bound + "n\\" + at_bound})
        EXPECT_EQ(win32::folder_part(path, 1252), std::nullopt) << path.size();

    // The whole path is bounded by what the system takes.
    std::string longest;
    while (longest.size() + 256 <= 32767)
        longest += at_bound + "\\";
    longest += std::string(32767 - longest.size(), 'x');
    EXPECT_NE(win32::folder_part(longest, 1252), std::nullopt);
    EXPECT_EQ(win32::folder_part(longest + "x", 1252), std::nullopt);
}

TEST_F(win32_file_system_test, make_folders_walks_both_separators)
{
    EXPECT_TRUE(fs.make_folders("one\\two\\"));
    EXPECT_TRUE(fs.folder_exists("one\\two"));
    EXPECT_TRUE(fs.make_folders("one\\two\\")); // all there already
    EXPECT_EQ(folder_entries("one"), std::vector<std::string>{"two"});

    EXPECT_TRUE(fs.make_folders("three/four\\five/"));
    EXPECT_EQ(folder_entries("three"), std::vector<std::string>{"four"});
    EXPECT_EQ(folder_entries("three\\four"), std::vector<std::string>{"five"});

    write_file("f.bin", {1});
    EXPECT_FALSE(fs.make_folders("f.bin\\sub\\"));
    EXPECT_FALSE(fs.make_folders("f.bin/sub/"));
    EXPECT_FALSE(fs.make_folders("\\rooted\\without\\drive\\"));
    EXPECT_FALSE(fs.make_folders(""));
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"f.bin", "one", "three"}));
}

TEST_F(win32_file_system_test, open_writer_creates_missing_folders_in_lower_case)
{
    for (const char* target : {"Out\\Sub\\f.bin", "Out/Other/g.bin"}) {
        std::unique_ptr<ts_writer> writer = fs.open_writer(target);
        ASSERT_NE(writer, nullptr) << target;
        ASSERT_TRUE(write_all(*writer, {1, 2, 3}));
        ASSERT_TRUE(writer->finish());
    }
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"out"});
    EXPECT_EQ(folder_entries("out"), (std::vector<std::string>{"other", "sub"}));
    EXPECT_EQ(read_file("out\\sub\\f.bin"), (bytes{1, 2, 3}));
    EXPECT_EQ(read_file("out\\other\\g.bin"), (bytes{1, 2, 3}));
}

TEST_F(win32_file_system_test, a_read_only_file_is_not_replaced)
{
    const bytes old_content = {'o', 'l', 'd'};
    write_file("save.bin", old_content);
    ASSERT_TRUE(SetFileAttributesA("save.bin", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(fs.open_writer("save.bin"), nullptr);

    // Made read-only while the new output is being written: moving a file
    // over it would still replace it under wine, where Windows refuses.
    ASSERT_TRUE(SetFileAttributesA("save.bin", FILE_ATTRIBUTE_NORMAL));
    std::unique_ptr<ts_writer> writer = fs.open_writer("save.bin");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, {1, 2, 3}));
    ASSERT_TRUE(SetFileAttributesA("save.bin", FILE_ATTRIBUTE_READONLY));
    ULONGLONG started = GetTickCount64();
    EXPECT_FALSE(writer->finish());
    // Refused at once, not waited for as a file another program holds is
    // (2 s).
    EXPECT_LT(GetTickCount64() - started, 1000u);

    EXPECT_TRUE(GetFileAttributesA("save.bin") & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(read_file("save.bin"), old_content);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
    ASSERT_TRUE(SetFileAttributesA("save.bin", FILE_ATTRIBUTE_NORMAL));
}

// The temporary file's path was longer than the target's, so a target of
// 248 to 259 characters, which Windows takes, could not be written. wine
// takes longer paths, so the test measures the temporary file's path too.
TEST_F(win32_file_system_test, a_target_near_the_path_limit_is_written_and_replaced)
{
    char full[MAX_PATH];
    ASSERT_GT(GetFullPathNameA(".", MAX_PATH, full, nullptr), 0u);
    ASSERT_EQ(std::string(full), folder);
    // A folder of 247 characters, the most CreateDirectoryA makes.
    ASSERT_LT(folder.size(), 200u);
    std::string deep = std::string(246 - folder.size(), 'd');
    make_folder(deep);
    ASSERT_EQ(folder.size() + 1 + deep.size(), 247u);
    for (std::size_t length : {249u, 255u, 259u}) {
        std::string target = deep + "\\" + std::string(length - 248, 'n');
        SCOPED_TRACE(length);
        for (const bytes& content : {bytes{1}, bytes{2, 2}}) {
            std::unique_ptr<ts_writer> writer = fs.open_writer(target.c_str());
            ASSERT_NE(writer, nullptr);
            ASSERT_TRUE(write_all(*writer, content));
            for (const std::string& name : folder_entries(deep))
                EXPECT_LE(247 + 1 + name.size(), std::size_t(MAX_PATH - 1)) << name;
            ASSERT_TRUE(writer->finish());
            EXPECT_EQ(read_file(target), content);
        }
    }
    EXPECT_EQ(
        folder_entries(deep),
        (std::vector<std::string>{std::string(1, 'n'), std::string(7, 'n'), std::string(11, 'n')}));
}

TEST_F(win32_file_system_test, a_device_is_written_in_place)
{
    std::unique_ptr<ts_writer> writer = fs.open_writer("NUL");
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(write_all(*writer, random_bytes(1000, 1)));
    ASSERT_TRUE(writer->finish());
    EXPECT_TRUE(folder_entries(folder).empty());
}

TEST_F(win32_file_system_test, a_mapped_file_cannot_be_opened_for_writing)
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

// Each refusal carries the cause that its message line names, from the
// error Windows gave. Another program's handle is the test's own here,
// opened without sharing, as such a program's would be.
TEST_F(win32_file_system_test, a_refused_reader_or_writer_says_why)
{
    write_file("mapped.bin", random_bytes(65536, 3));
    std::unique_ptr<ts_reader> mapped = fs.open_reader("mapped.bin");
    ASSERT_NE(mapped, nullptr);
    write_file("held.bin", {1});
    HANDLE held = CreateFileA("held.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    write_file("read-only.bin", {1});
    ASSERT_TRUE(SetFileAttributesA("read-only.bin", FILE_ATTRIBUTE_READONLY));
    make_folder("folder");
    struct {
        const char* path;
        bool writing;
        ts_failure why;
    } cases[] = {
        {"mapped.bin", true, ts_failure::own_input},
        {"held.bin", true, ts_failure::held_by_another_program},
        {"held.bin", false, ts_failure::held_by_another_program},
        {"read-only.bin", true, ts_failure::no_permission},
        {"folder", true, ts_failure::folder_at_output},
        {"folder", false, ts_failure::a_folder},
        {"missing.bin", false, ts_failure::no_such_file},
        {"folder\\", true, ts_failure::names_no_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.writing ? " written" : " read"));
        ts_failure why = ts_failure::none;
        if (c.writing)
            EXPECT_EQ(fs.open_writer(c.path, &why), nullptr);
        else
            EXPECT_EQ(fs.open_reader(c.path, &why), nullptr);
        EXPECT_EQ(cause_words(why), std::string(cause_words(c.why)));
    }
    CloseHandle(held);
    ASSERT_TRUE(SetFileAttributesA("read-only.bin", FILE_ATTRIBUTE_NORMAL));
}

// --- folders ---------------------------------------------------------------------

TEST(code_page_paths, a_path_as_created_has_its_folders_in_lower_case)
{
    const std::string soft = "\x83\x5c\x83\x74\x83\x67"; // ソフト in 932
    struct {
        unsigned code_page;
        std::string path;
        std::string created;
    } cases[] = {
        {65001, "Saves\\X.sav", "saves\\X.sav"},
        {65001, "C:\\Game/Slot1\\Out.BIN", "c:\\game/slot1\\Out.BIN"},
        {65001, "Out.BIN", "Out.BIN"},
        {932, "Saves\\" + soft + "\\A.sav", "saves\\" + soft + "\\A.sav"},
        {1252, std::string(256, 'N') + "\\X", std::string(256, 'N') + "\\X"}, // no folder part
        // The first and last capitals, and the characters just beside them.
        {65001, "AZ\\Z.sav", "az\\Z.sav"},
        {65001, "@[`{\\x", "@[`{\\x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win32::as_created(c.path, c.code_page), c.created) << c.path;
}

// Folders of 256 characters after the drive, which the system takes: a
// path from the root, so that the whole path stays within the MAX_PATH that
// wine, like Windows without long paths, allows a program's "A" calls.
TEST_F(win32_file_system_test, folder_paths_longer_than_255_characters_are_made)
{
    char root[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryA(root, MAX_PATH), 2u);
    std::string drive(root, 2);
    std::string first = "Corvane-" + std::to_string(GetCurrentProcessId()) + "-";
    first += std::string(120 - first.size(), 'L');
    std::string second(256 - 1 - first.size() - 1 - 1, 'M');
    std::string folders = drive + "\\" + first + "\\" + second + "\\";
    ASSERT_EQ(folders.size(), drive.size() + 256); // and 259 with the file name
    std::unique_ptr<ts_writer> writer = fs.open_writer((folders + "x").c_str());
    bool made = writer && write_all(*writer, {1, 2}) && writer->finish();
    writer.reset();
    std::string created = *fs.folder_part(folders.c_str());
    bytes content = file_exists(created + "x") ? read_file(created + "x") : bytes{};
    std::vector<std::string> inner = folder_entries(drive + "\\" + first);
    remove_tree(drive + "\\" + first);
    EXPECT_TRUE(made);
    EXPECT_EQ(content, (bytes{1, 2}));
    EXPECT_EQ(inner, std::vector<std::string>{std::string(second.size(), 'm')});
}

// --- outputs opened before their content is known ----------------------------------

// Devices by their reserved names, the device namespaces, pipes and streams
// are told from the path alone; in a double-byte code page a "\" that is a
// character's second byte separates nothing.
TEST(code_page_paths, a_device_is_told_by_its_name)
{
    const std::string shown = "\x95\x5c"; // 表 in 932
    struct {
        unsigned code_page;
        std::string path;
        bool device;
    } cases[] = {
        {65001, "NUL", true},
        {65001, "nul", true},
        {65001, "Con", true},
        {65001, "PRN", true},
        {65001, "aux", true},
        {65001, "nul.txt", true},
        {65001, "NUL.tar.gz", true},
        {65001, "NUL.", true},
        {65001, "NUL ", true},
        {65001, "nul .txt", true},
        {65001, "NUL:", true},
        {65001, "COM1", true},
        {65001, "com9.bin", true},
        {65001, "LPT1", true},
        {65001, "lpt0", true},
        {65001, "COM\xc2\xb9", true}, // COM¹ in UTF-8
        {1252, "lpt\xb3.x", true},    // LPT³ in 1252
        {65001, "CONOUT$", true},
        {65001, "conin$", true},
        {65001, "saves\\NUL", true},
        {65001, "C:\\Saves/con.bin", true},
        {65001, "c:NUL", true},
        {65001, "\\\\.\\COM1", true},
        {65001, "\\\\.\\pipe\\save", true},
        {65001, "//./NUL", true},
        {65001, "\\\\?\\C:\\saves\\output.bin", true},
        {65001, "\\??\\C:\\saves\\output.bin", true},
        {65001, "\\\\server\\pipe\\save", true},
        {65001, "\\\\server\\PIPE", true},
        {65001, "//server/MailSlot/x", true},
        {65001, "output.bin:stream", true},
        {65001, "", true},
        {65001, "saves\\", true},
        {65001, "C:", true},
        {932, shown + "NUL", false},
        {1252, shown + "NUL", true},
        {65001, "output.bin", false},
        {65001, "C:\\Saves\\output.bin", false},
        {65001, "nul\\output.bin", false},
        {65001, "null", false},
        {65001, "nul1.bin", false},
        {65001, "console.txt", false},
        {65001, "com.bin", false},
        {65001, "COM10", false},
        {65001, "LPT\xc2\xb4", false}, // LPT´: no superscript digit
        {65001, "auxiliary.sav", false},
        {65001, ".nul", false},
        {65001, "\\\\server\\saves\\output.bin", false},
        {65001, "\\\\server\\pipes\\output.bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win32::may_name_device(c.path, c.code_page), c.device)
            << c.code_page << " " << testing::PrintToString(c.path);
}

// Write behind opens its output before the data is all there: only a path
// where that open shows nobody anything, a new file or a disk file (which
// is replaced only once its data is whole).
TEST_F(win32_file_system_test, opens_unseen_only_a_new_or_a_disk_file)
{
    write_file("save.bin", {'o', 'l', 'd'});
    write_file(".hidden", {'h'});
    make_folder("folder");
    struct {
        std::string path;
        bool unseen;
    } cases[] = {
        {"output.bin", true},
        {"save.bin", true},
        {".hidden", true},
        {"save.bin.", true}, // the system drops a name's trailing dots
        {"missing\\sub\\x.bin", true},
        {path("save.bin"), true},
        {path("new.bin"), true},
        {"folder", false},
        {"folder\\", false},
        {path("folder"), false},
        {"NUL", false},
        {"nul.txt", false},
        {"CON", false},
        {"COM1", false},
        {"folder\\NUL", false},
        {"\\\\.\\NUL", false},
        {"\\\\.\\pipe\\corvane-test", false},
        {"save.bin:stream", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs.opens_unseen(c.path.c_str()), c.unseen) << c.path;
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{".hidden", "folder", "save.bin"}));
    EXPECT_EQ(read_file("save.bin"), (bytes{'o', 'l', 'd'}));
}

// A named pipe's server sees a client as soon as anyone opens the pipe:
// asking whether its path opens unseen must not be such an open.
TEST_F(win32_file_system_test, opens_unseen_leaves_a_named_pipe_unopened)
{
    const listening_pipe pipe("unseen", 4096);
    ASSERT_TRUE(pipe.listening());
    EXPECT_FALSE(fs.opens_unseen(pipe.name().c_str()));
    EXPECT_EQ(pipe.wait_for_client(100), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a client opened the pipe";
    // The pipe does take a client: the check above can fail.
    HANDLE client = CreateFileA(pipe.name().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(pipe.wait_for_client(5000), static_cast<DWORD>(WAIT_OBJECT_0));
    if (client != INVALID_HANDLE_VALUE)
        CloseHandle(client);
}
