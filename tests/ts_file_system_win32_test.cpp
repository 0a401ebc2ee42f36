#include "ts_file_system.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"

#include "test_support.h"

#include <cstdlib>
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

TEST(code_page_paths, a_part_longer_than_255_characters_has_no_folder_part)
{
    // 254 double-byte characters and a separator are 509 bytes but within
    // the bound.
    std::string folders_932;
    for (int i = 0; i < 254; ++i)
        folders_932 += "\x95\x5c";
    EXPECT_EQ(win32::folder_part(folders_932 + "\\x.bin", 932),
              std::optional<std::string>(folders_932 + "\\"));
    EXPECT_EQ(win32::folder_part(folders_932 + "\x95\x5c\\x.bin", 932), std::nullopt);

    const std::string at_bound(255, 'n');
    for (const std::string& path : {at_bound.substr(1) + "\\x", "d\\" + at_bound,
                                    "d\\" + at_bound + ".e", "d\\n." + at_bound.substr(1)})
        EXPECT_NE(win32::folder_part(path, 1252), std::nullopt) << path.size();
    for (const std::string& path :
         {at_bound + "\\x", "d\\" + at_bound + "n", "d\\" + at_bound + "n.e", "d\\n." + at_bound})
        EXPECT_EQ(win32::folder_part(path, 1252), std::nullopt) << path.size();
}

TEST_F(file_system_test, make_folders_walks_both_separators)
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

TEST_F(file_system_test, open_writer_creates_missing_folders_in_lower_case)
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

TEST_F(file_system_test, open_writer_gives_none_where_no_file_can_be)
{
    write_file("f.bin", {1});
    make_folder("folder");
    // A folder part of 256 characters in a path short enough to be tried:
    // more than the bound of the system's path splitter, which on Windows
    // may end the process when a part does not fit.
    std::string long_folders = std::string(120, 'l') + "\\" + std::string(134, 'm') + "\\x";
    for (const std::string& target : {std::string("f.bin\\x.bin"), std::string("f.bin/x.bin"),
                                      std::string("folder"), std::string(""), std::string("new\\"),
                                      std::string("new/"), std::string("q:"), long_folders})
        EXPECT_EQ(fs.open_writer(target.c_str()), nullptr) << target;
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"f.bin", "folder"}));
}

TEST_F(file_system_test, a_read_only_file_is_not_replaced)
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
    EXPECT_FALSE(writer->finish());

    EXPECT_TRUE(GetFileAttributesA("save.bin") & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(read_file("save.bin"), old_content);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
    ASSERT_TRUE(SetFileAttributesA("save.bin", FILE_ATTRIBUTE_NORMAL));
}

// The temporary file's path was longer than the target's, so a target of
// 248 to 259 characters, which Windows takes, could not be written. wine
// takes longer paths, so the test measures the temporary file's path too.
TEST_F(file_system_test, a_target_near_the_path_limit_is_written_and_replaced)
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
    // Not a console: the bytes go out as they are, in no particular code page.
    report("can't write %s", "\xe3\x83\x87\x83\x5c\xe9");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "can't write x\\y.sav\ncan't write \xe3\x83\x87\x83\x5c\xe9\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

namespace {

// Set, to a value for it, in a test run again as a child process.
constexpr char child_variable[] = "CORVANE_TEST_CHILD";

// Runs the current test again in a child process with a console of its own
// and `value` in child_variable, and gives its exit status. A test process
// has no console under ctest; a child started without a window gets one,
// which wine keeps without a display.
DWORD run_in_child_with_console(const std::string& value)
{
    char program[MAX_PATH];
    if (GetModuleFileNameA(nullptr, program, MAX_PATH) == 0)
        return DWORD(-1);
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string command = std::string("\"") + program +
                          "\" --gtest_filter=" + test->test_suite_name() + "." + test->name();
    SetEnvironmentVariableA(child_variable, value.c_str());
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                  nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(child_variable, nullptr);
    if (!started)
        return DWORD(-1);
    DWORD status = DWORD(-1);
    if (WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(child.hProcess, &status);
    else
        TerminateProcess(child.hProcess, status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return status;
}

// A name the process's code page can hold: Japanese under UTF-8 or 932,
// accented letters under 1252.
std::wstring name_in_process_code_page()
{
    for (const wchar_t* name : {L"\u30c7\u30fc\u30bf.sav", L"\u00e9t\u00e9.sav"}) {
        // UTF-8 holds every name and takes neither the flag nor the question.
        bool utf8 = GetACP() == CP_UTF8;
        BOOL lost = FALSE;
        int size = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, name, -1, nullptr,
                                       0, nullptr, utf8 ? nullptr : &lost);
        if (size > 0 && !lost)
            return name;
    }
    return L"plain.sav";
}

std::string in_process_code_page(const std::wstring& text)
{
    std::string bytes(text.size() * 4, '\0');
    int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &bytes[0],
                                   static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return bytes;
}

// The child's half: write a message line on its console, whose code page is
// set to one that is not the process's, and save the row it shows and where
// the cursor went.
void write_on_console_and_read_back(const char* result_path)
{
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(console, &mode));
    ASSERT_TRUE(SetConsoleOutputCP(GetACP() == 437 ? 850 : 437));
    CONSOLE_SCREEN_BUFFER_INFO before, after;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &before));
    std::string line = "can't write " + in_process_code_page(name_in_process_code_page()) + "\n";
    write_message_line(line.data(), line.size());
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &after));
    std::wstring row(64, L'\0');
    DWORD got = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(console, &row[0], static_cast<DWORD>(row.size()),
                                            COORD{0, before.dwCursorPosition.Y}, &got));
    row.resize(got);
    row += L"|" + std::to_wstring(after.dwCursorPosition.X) + L"," +
           std::to_wstring(after.dwCursorPosition.Y - before.dwCursorPosition.Y);
    write_file(result_path, bytes(reinterpret_cast<const unsigned char*>(row.data()),
                                  reinterpret_cast<const unsigned char*>(row.data() + row.size())));
}

} // namespace

TEST_F(file_system_test, a_message_on_a_console_shows_right_whatever_the_consoles_code_page)
{
    if (const char* result_path = std::getenv(child_variable))
        return write_on_console_and_read_back(result_path);

    std::string result_path = path("console.txt");
    ASSERT_EQ(run_in_child_with_console(result_path), 0u);
    bytes shown = read_file(result_path);
    std::wstring row(reinterpret_cast<const wchar_t*>(shown.data()), shown.size() / 2);
    std::wstring expected = L"can't write " + name_in_process_code_page();
    // The rest of the row is blank; the line end took the cursor to the
    // start of the next row.
    EXPECT_EQ(row.substr(0, expected.size()), expected);
    EXPECT_EQ(row.find_first_not_of(L' ', expected.size()), row.find(L'|'));
    EXPECT_EQ(row.substr(row.find(L'|')), L"|0,1");
}

// Ctrl-C while a replacement is being written: the process ends by it, the
// temporary file goes and the old save stays.
TEST_F(file_system_test, ctrl_c_removes_the_temporary_file_and_keeps_the_old_save)
{
    if (const char* save = std::getenv(child_variable)) {
        std::unique_ptr<ts_writer> writer = fs.open_writer(save);
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, random_bytes(100000, 3)));
        ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
        Sleep(30000); // ended by the event before this is over
        ADD_FAILURE() << "still running after Ctrl-C";
        return;
    }
    const bytes old_content = {'o', 'l', 'd'};
    write_file("save.bin", old_content);
    // The child fails if it lives on. Windows ends it with
    // STATUS_CONTROL_C_EXIT; wine's default handler ends it with 0.
    DWORD status = run_in_child_with_console(path("save.bin"));
    EXPECT_TRUE(status == DWORD(STATUS_CONTROL_C_EXIT) || status == 0) << status;
    EXPECT_EQ(read_file("save.bin"), old_content);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
}
