// The support layer's file system on Windows: readers, folders, writers,
// a run ended from outside, console events, other programs' handles and
// what the replacement can leave (the contract that both platforms keep is
// in ts_file_system_test.cpp).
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

namespace {

// Set, to a value for it, in a test run again as a child process.
constexpr char child_variable[] = "CORVANE_TEST_CHILD";

// Starts the current test again in a child process with a console of its
// own and `value` in child_variable; null when it cannot be started. A test
// process has no console under ctest; a child started without a window gets
// one, which wine keeps without a display.
HANDLE start_child(const std::string& value)
{
    char program[MAX_PATH];
    if (GetModuleFileNameA(nullptr, program, MAX_PATH) == 0)
        return nullptr;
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
        return nullptr;
    CloseHandle(child.hThread);
    return child.hProcess;
}

// Waits for a child of start_child and gives its exit status; a child that
// lives on for a minute is ended and fails the test.
DWORD wait_for_child(HANDLE child)
{
    if (!child)
        return DWORD(-1);
    DWORD status = DWORD(-1);
    if (WaitForSingleObject(child, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(child, &status);
    else
        TerminateProcess(child, status);
    CloseHandle(child);
    return status;
}

DWORD run_in_child_with_console(const std::string& value)
{
    return wait_for_child(start_child(value));
}

// Waits until `path` exists; false after a minute.
bool wait_for_file(const std::string& path)
{
    for (int waited = 0; waited < 60000; waited += 5) {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        Sleep(5);
    }
    return false;
}

// The parts of a child's value, which are separated by "|" (no path has one).
std::vector<std::string> parts_of(const std::string& value)
{
    std::vector<std::string> parts(1);
    for (char c : value) {
        if (c == '|')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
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

TEST_F(win32_file_system_test, a_message_on_a_console_shows_right_whatever_the_consoles_code_page)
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
TEST_F(win32_file_system_test, ctrl_c_removes_the_temporary_file_and_keeps_the_old_save)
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
    // The child fails if it lives on. It ends with STATUS_CONTROL_C_EXIT,
    // as Windows' default handler would end it (wine's ends it with 0).
    DWORD status = run_in_child_with_console(path("save.bin"));
    EXPECT_EQ(status, DWORD(STATUS_CONTROL_C_EXIT));
    EXPECT_EQ(read_file("save.bin"), old_content);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
}

// --- a run ended from outside -------------------------------------------------

// A run ended by TerminateProcess (End Task, a script or a game launcher
// that kills it) while it writes leaves no temporary file: the file is
// marked for deletion until it is put in place, and goes with the
// process's handles. (Windows also refuses to open a file so marked; wine
// opens it, so that is not looked at here.)
TEST_F(win32_file_system_test, a_run_killed_while_writing_leaves_no_temporary_file)
{
    if (const char* value = std::getenv(child_variable)) {
        std::vector<std::string> parts = parts_of(value);
        std::unique_ptr<ts_writer> writer = fs.open_writer(parts[0].c_str());
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, random_bytes(std::size_t(1) << 20, 4)));
        write_file(parts[1], {1});
        Sleep(30000); // ended before this is over
        ADD_FAILURE() << "not ended";
        return;
    }
    const bytes old_content = {'o', 'l', 'd'};
    make_folder("saves");
    write_file("saves\\save.bin", old_content);
    for (const char* name : {"save.bin", "new.bin"}) {
        SCOPED_TRACE(name);
        std::string writing = path(std::string(name) + ".writing");
        HANDLE child = start_child(path("saves\\" + std::string(name)) + "|" + writing);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(wait_for_file(writing));
        std::vector<std::string> names = folder_entries("saves");
        ASSERT_EQ(names.size(), 2u);
        std::string temp = names[0] == "save.bin" ? names[1] : names[0];
        EXPECT_EQ(temp[0], '.');
        ASSERT_TRUE(TerminateProcess(child, 9));
        EXPECT_EQ(wait_for_child(child), 9u);
        EXPECT_EQ(read_file("saves\\save.bin"), old_content);
        EXPECT_EQ(folder_entries("saves"), std::vector<std::string>{"save.bin"});
    }
}

// --- console events around the commit -----------------------------------------

namespace {

// The moment at which the child below sends itself a Ctrl-C: a commit
// stage, or after the commit (2).
int ctrl_c_moment = -1;

void ctrl_c_and_wait()
{
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    // The handler runs on a thread of its own; were it to end the process,
    // it would do so meanwhile.
    Sleep(500);
}

} // namespace

// Ctrl-C once the new output is being put in place, or once it is there:
// the run goes on and ends with its own status, 0, with the new save.
TEST_F(win32_file_system_test,
       ctrl_c_during_or_after_the_commit_lets_the_run_end_with_its_own_status)
{
    if (const char* value = std::getenv(child_variable)) {
        std::vector<std::string> parts = parts_of(value);
        ctrl_c_moment = std::atoi(parts[1].c_str());
        win32::set_commit_pause([](win32::commit_stage stage) {
            if (static_cast<int>(stage) == ctrl_c_moment)
                ctrl_c_and_wait();
        });
        std::unique_ptr<ts_writer> writer = fs.open_writer(parts[0].c_str());
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, {'n', 'e', 'w'}));
        ASSERT_TRUE(writer->finish());
        if (ctrl_c_moment == 2)
            ctrl_c_and_wait();
        return;
    }
    static_assert(static_cast<int>(win32::commit_stage::started) == 0 &&
                      static_cast<int>(win32::commit_stage::placed) == 1,
                  "the moments are the stages and 2");
    for (int moment : {0, 1, 2}) {
        SCOPED_TRACE(moment);
        write_file("save.bin", {'o', 'l', 'd'});
        EXPECT_EQ(run_in_child_with_console(path("save.bin") + "|" + std::to_string(moment)), 0u);
        EXPECT_EQ(read_file("save.bin"), (bytes{'n', 'e', 'w'}));
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
    }
}

namespace {

// The holder's half: opens `path` for reading without delete sharing, as a
// scanner or a sync client does, says so by making `ready`, and holds it
// for `hold_ms`.
void hold_open(const std::string& path, DWORD hold_ms, const std::string& ready)
{
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    write_file(ready, {1});
    Sleep(hold_ms);
    CloseHandle(held);
}

} // namespace

// Ctrl-C at random moments of a run whose commit waits for another program
// to let go of the save, and after it: the run ends either by the event,
// with the old save, or with status 0 and the new save in place.
TEST_F(win32_file_system_test, ctrl_c_at_any_moment_keeps_the_old_save_or_ends_with_status_0)
{
    if (const char* value = std::getenv(child_variable)) {
        std::vector<std::string> parts = parts_of(value);
        std::unique_ptr<ts_writer> writer = fs.open_writer(parts[0].c_str());
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, random_bytes(std::size_t(1) << 20, 5)));
        DWORD delay_ms = static_cast<DWORD>(std::atoi(parts[2].c_str()));
        std::thread([delay_ms] {
            Sleep(delay_ms);
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        }).detach();
        write_file(parts[1], {1});
        if (writer->finish()) {
            Sleep(400); // for an event that comes after the commit
            return;
        }
        Sleep(30000); // an interrupted commit: the event ends the run
        ADD_FAILURE() << "the commit failed and the run lives on";
        return;
    }
    const bytes old_content = {'o', 'l', 'd'};
    std::uint32_t random = 20261222;
    int kept_old = 0, put_new = 0;
    for (int run = 0; run < 16 && !HasFailure(); ++run) {
        write_file("save.bin", old_content);
        // This process holds the save for 300 ms of the commit, which the
        // events have 600 ms to come in.
        HANDLE held = CreateFileA("save.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        DWORD delay_ms = next_random(random) % 600;
        std::string committing = path("committing");
        HANDLE child =
            start_child(path("save.bin") + "|" + committing + "|" + std::to_string(delay_ms));
        ASSERT_NE(child, nullptr);
        EXPECT_TRUE(wait_for_file(committing));
        Sleep(300);
        CloseHandle(held);
        DWORD status = wait_for_child(child);
        ASSERT_TRUE(DeleteFileA(committing.c_str()));
        bytes now = read_file("save.bin");
        bool old_kept = status == DWORD(STATUS_CONTROL_C_EXIT) && now == old_content;
        bool new_in_place = status == 0 && now == random_bytes(std::size_t(1) << 20, 5);
        EXPECT_TRUE(old_kept || new_in_place)
            << "Ctrl-C after " << delay_ms << " ms: status " << status << " with the "
            << (now == old_content ? "old" : "new") << " save";
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"save.bin"});
        kept_old += old_kept;
        put_new += new_in_place;
    }
    std::printf("Ctrl-C in the first 600 ms of a commit held for 300 ms: %d runs ended by it with "
                "the old save, %d with status 0 and the new save\n",
                kept_old, put_new);
    EXPECT_GT(kept_old, 0);
    EXPECT_GT(put_new, 0);
}

// --- another program's handle on the save -------------------------------------

// A scanner, the indexer or a sync client that holds the save open without
// delete sharing for a moment delays the replacement; one that holds it
// for long makes it fail after about 2 s, with the old save kept and no
// file left behind.
TEST_F(win32_file_system_test, a_save_held_open_elsewhere_is_replaced_once_let_go_or_kept)
{
    if (const char* value = std::getenv(child_variable)) {
        std::vector<std::string> parts = parts_of(value);
        return hold_open(parts[0], static_cast<DWORD>(std::atoi(parts[1].c_str())), parts[2]);
    }
    const bytes old_content = {'o', 'l', 'd'};
    const bytes new_content = random_bytes(100000, 6);
    // `made_after_open`: the save appears only once the output is open, so
    // the new file is moved over it rather than replacing it.
    struct {
        DWORD hold_ms;
        bool replaced;
        bool made_after_open;
    } cases[] = {{300, true, false}, {10000, false, false}, {300, true, true}};
    make_folder("saves");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hold_ms << (c.made_after_open ? " moved" : ""));
        if (!c.made_after_open)
            write_file("saves\\save.bin", old_content);
        std::unique_ptr<ts_writer> writer = fs.open_writer("saves\\save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, new_content));
        if (c.made_after_open)
            write_file("saves\\save.bin", old_content);
        std::string ready = path("held");
        HANDLE holder =
            start_child(path("saves\\save.bin") + "|" + std::to_string(c.hold_ms) + "|" + ready);
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(wait_for_file(ready));
        ULONGLONG started = GetTickCount64();
        bool replaced = writer->finish();
        ULONGLONG took = GetTickCount64() - started;
        std::printf("save held for %lu ms: %s after %llu ms\n", c.hold_ms,
                    replaced ? "replaced" : "kept", took);
        EXPECT_EQ(replaced, c.replaced);
        if (!c.replaced) {
            // Retried for its 2 s, and not for as long as the save was held.
            EXPECT_GE(took, 1900u);
            EXPECT_LT(took, 8000u);
        }
        writer.reset();
        TerminateProcess(holder, 0); // ends the long hold early
        wait_for_child(holder);
        ASSERT_TRUE(DeleteFileA(ready.c_str()));
        EXPECT_EQ(read_file("saves\\save.bin"), c.replaced ? new_content : old_content);
        EXPECT_EQ(folder_entries("saves"), std::vector<std::string>{"save.bin"});
        ASSERT_TRUE(DeleteFileA("saves\\save.bin"));
    }
}

// --- what ReplaceFileA can leave ----------------------------------------------

namespace {

// Stand-ins for ReplaceFileA that leave the files as Windows documents for
// its partial outcomes (wine's own produces none of them at will).
unsigned long neither_moved(const char*, const char*, const char*)
{
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT; // with a backup name: both keep theirs
}

unsigned long old_moved_aside(const char* target, const char*, const char* backup)
{
    MoveFileExA(target, backup, 0);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// As above, and the new file has gone meanwhile (removed by another program).
unsigned long old_moved_aside_new_gone(const char* target, const char* replacement,
                                       const char* backup)
{
    MoveFileExA(target, backup, 0);
    DeleteFileA(replacement);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// As above, and another program has made a folder of the target's name.
unsigned long old_moved_aside_target_taken(const char* target, const char*, const char* backup)
{
    MoveFileExA(target, backup, 0);
    CreateDirectoryA(target, nullptr);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// As above, and the new file cannot take the target's name (a security
// program refuses it), while the old one can go back.
std::string refused_file;
unsigned long refuse_the_new_file(const char* from, const char* to, unsigned long flags)
{
    if (refused_file == from)
        return ERROR_ACCESS_DENIED;
    return MoveFileExA(from, to, flags) ? NO_ERROR : GetLastError();
}

unsigned long old_moved_aside_new_refused(const char* target, const char* replacement,
                                          const char* backup)
{
    MoveFileExA(target, backup, 0);
    refused_file = replacement;
    win32::set_move_call(refuse_the_new_file);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// The old file has vanished as the commit began: another program (a sync
// client) deleted it, or moved it out of the folder.
unsigned long old_deleted(const char* target, const char*, const char*)
{
    DeleteFileA(target);
    return ERROR_FILE_NOT_FOUND;
}

unsigned long old_moved_away(const char* target, const char*, const char*)
{
    std::string folder = target;
    folder.erase(folder.rfind('\\'));
    MoveFileExA(target, (folder + "-synced.bin").c_str(), 0);
    return ERROR_FILE_NOT_FOUND;
}

// The old file cannot be removed for a moment (both keep their names),
// then it can.
int not_removed_yet = 0;
unsigned long not_removed_at_first(const char* target, const char* replacement, const char* backup)
{
    if (not_removed_yet-- > 0)
        return ERROR_UNABLE_TO_REMOVE_REPLACED;
    return ReplaceFileA(target, replacement, backup, 0, nullptr, nullptr) ? 0 : GetLastError();
}

} // namespace

// Whatever ReplaceFileA leaves, the run finishes the move or puts the old
// file back; where a file really stays under a temporary name, a message
// says which and where.
TEST_F(win32_file_system_test, every_outcome_of_the_replacement_leaves_the_files_known)
{
    const bytes old_content = {'o', 'l', 'd'};
    const bytes new_content = {'n', 'e', 'w'};
    struct {
        const char* name;
        win32::replace_call replace;
        bool replaced;
        bool target_is_old; // when not replaced: else a folder took the name
        std::size_t left;   // files left beside the target
    } cases[] = {
        {"neither moved", neither_moved, false, true, 0},
        {"old moved aside", old_moved_aside, true, false, 0},
        {"old moved aside, new gone", old_moved_aside_new_gone, false, true, 0},
        {"old moved aside, target taken", old_moved_aside_target_taken, false, false, 2},
        {"old moved aside and back, new refused", old_moved_aside_new_refused, false, true, 0},
        {"old not removed at first", not_removed_at_first, true, false, 0},
        {"old deleted meanwhile", old_deleted, true, false, 0},
        {"old moved away meanwhile", old_moved_away, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(path("saves"));
        make_folder("saves");
        write_file("saves\\save.bin", old_content);
        std::unique_ptr<ts_writer> writer = fs.open_writer("saves\\save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, new_content));
        not_removed_yet = 3;
        win32::set_replace_call(c.replace);
        testing::internal::CaptureStderr();
        bool finished = writer->finish();
        std::string messages = testing::internal::GetCapturedStderr();
        win32::set_replace_call(nullptr);
        win32::set_move_call(nullptr);
        EXPECT_EQ(finished, c.replaced);
        writer.reset();
        std::vector<std::string> names = folder_entries("saves");
        EXPECT_EQ(names.size(), 1 + c.left);
        if (c.replaced)
            EXPECT_EQ(read_file("saves\\save.bin"), new_content);
        else if (c.target_is_old)
            EXPECT_EQ(read_file("saves\\save.bin"), old_content);
        else
            EXPECT_TRUE(ts_file_system::get().folder_exists("saves\\save.bin"));
        if (c.left == 0) {
            EXPECT_EQ(messages, "");
            continue;
        }
        // Each file left is named, with its full path, by a line that says
        // what it holds.
        std::string old_line = "old file left as ", new_line = "output left as ";
        std::size_t line_end = messages.find('\n');
        ASSERT_NE(line_end, std::string::npos) << messages;
        std::string first = messages.substr(0, line_end);
        std::string second = messages.substr(line_end + 1);
        ASSERT_EQ(first.compare(0, old_line.size(), old_line), 0) << messages;
        ASSERT_EQ(second.compare(0, new_line.size(), new_line), 0) << messages;
        ASSERT_EQ(second.back(), '\n');
        EXPECT_EQ(read_file(first.substr(old_line.size())), old_content);
        EXPECT_EQ(read_file(second.substr(new_line.size(), second.size() - new_line.size() - 1)),
                  new_content);
    }
    remove_tree(path("saves"));
    remove_tree(path("saves-synced.bin"));
}

namespace {

// Where a folder is put in the save's place, the old save moved aside.
std::string swapped_target;
int replace_calls = 0;

void put_a_folder_in_the_saves_place()
{
    MoveFileExA(swapped_target.c_str(), (swapped_target + ".moved").c_str(), 0);
    CreateDirectoryA(swapped_target.c_str(), nullptr);
    write_file(swapped_target + "\\keep.txt", {'k'});
}

// As wine's ReplaceFileA does, whatever stands at the target goes to the
// backup name, a folder too.
unsigned long moves_whatever_is_there(const char* target, const char* replacement,
                                      const char* backup)
{
    ++replace_calls;
    if (!MoveFileExA(target, backup, 0) || !MoveFileExA(replacement, target, 0))
        return GetLastError();
    return NO_ERROR;
}

// The first attempt finds the save held by another program, which then
// puts a folder in its place; later attempts as above.
unsigned long held_then_a_folder(const char* target, const char* replacement, const char* backup)
{
    if (replace_calls++ == 0) {
        put_a_folder_in_the_saves_place();
        return ERROR_SHARING_VIOLATION;
    }
    return moves_whatever_is_there(target, replacement, backup);
}

} // namespace

// A folder found at the save's name before an attempt at the replacement,
// the first or a retry, stays where it is: the run fails, and the old save
// (moved aside by whoever put the folder there) is left alone.
TEST_F(win32_file_system_test, a_folder_put_in_the_saves_place_is_never_moved)
{
    const bytes old_content = {'o', 'l', 'd'};
    struct {
        const char* name;
        win32::replace_call replace;
        bool before_the_first; // else while the first attempt waits
        int calls;
    } cases[] = {
        {"before the first attempt", moves_whatever_is_there, true, 0},
        {"before a retry", held_then_a_folder, false, 1},
    };
    swapped_target = path("saves\\save.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(path("saves"));
        make_folder("saves");
        write_file("saves\\save.bin", old_content);
        std::unique_ptr<ts_writer> writer = fs.open_writer("saves\\save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, {'n', 'e', 'w'}));
        replace_calls = 0;
        win32::set_replace_call(c.replace);
        if (c.before_the_first)
            win32::set_commit_pause([](win32::commit_stage stage) {
                if (stage == win32::commit_stage::started)
                    put_a_folder_in_the_saves_place();
            });
        testing::internal::CaptureStderr();
        bool finished = writer->finish();
        std::string messages = testing::internal::GetCapturedStderr();
        win32::set_replace_call(nullptr);
        win32::set_commit_pause(nullptr);
        writer.reset();
        EXPECT_FALSE(finished);
        EXPECT_EQ(replace_calls, c.calls);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(folder_entries("saves"),
                  (std::vector<std::string>{"save.bin", "save.bin.moved"}));
        EXPECT_EQ(folder_entries("saves\\save.bin"), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(read_file("saves\\save.bin.moved"), old_content);
    }
    remove_tree(path("saves"));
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

// --- a mapped input's lost pages -----------------------------------------------

namespace {

// How a read of a mapped input meets a fault: as Windows raises it for a
// page its file lost (an in-page error, raised here), as wine does (a read
// fault, here a real one: the page is made inaccessible and read), and two
// the handler must leave alone.
enum class fault_kind { in_page_error, read_fault, write_in_view, in_page_error_elsewhere };

// Faults the handler leaves alone come here last, to be counted and passed
// over, rather than ending the test program. Only the test's own, marked.
constexpr ULONG_PTR test_mark = 0x7e57;
std::atomic<int> passed_over{0};

LONG CALLBACK pass_over_the_tests_own(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.NumberParameters < 3 || record.ExceptionInformation[2] != test_mark)
        return EXCEPTION_CONTINUE_SEARCH;
    ++passed_over;
    return EXCEPTION_CONTINUE_EXECUTION;
}

void raise_fault(DWORD code, ULONG_PTR writing, const void* address)
{
    ULONG_PTR information[3] = {writing, reinterpret_cast<ULONG_PTR>(address), test_mark};
    RaiseException(code, 0, 3, information);
}

} // namespace

// A fault on a helper thread reading a page of a mapped input that its
// file lost is taken by the handler: the read goes on, the input reads as
// zeros, the reader says it is not intact (the run then fails with "can't
// read") and releases what the handler put in the view's place. A write
// in the view, or an in-page error elsewhere, is none of the handler's.
TEST_F(win32_file_system_test, a_lost_page_of_a_mapped_input_reads_as_zeros_and_is_told)
{
    LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(end_on_fault);
    PVOID last = AddVectoredExceptionHandler(0, pass_over_the_tests_own);
    ASSERT_NE(last, nullptr);
    const bytes content = random_bytes(std::size_t(1) << 20, 31);
    const std::size_t at = 300000; // on a page of its own, not the first
    bytes elsewhere = {9};
    struct {
        const char* name;
        fault_kind kind;
        bool taken;
    } cases[] = {{"an in-page error in the view", fault_kind::in_page_error, true},
                 {"a read fault in the view", fault_kind::read_fault, true},
                 {"a write fault in the view", fault_kind::write_in_view, false},
                 {"an in-page error elsewhere", fault_kind::in_page_error_elsewhere, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("input.bin", content);
        std::unique_ptr<ts_reader> reader = fs.open_reader("input.bin");
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(dynamic_cast<ts_temp_reader*>(reader.get()), nullptr);
        const unsigned char* byte = reader->data + at;
        if (c.kind == fault_kind::read_fault) {
            DWORD was = 0;
            ASSERT_TRUE(VirtualProtect(const_cast<unsigned char*>(byte), 1, PAGE_NOACCESS, &was));
        }
        passed_over = 0;
        unsigned char seen = 0xEE;
        std::thread helper = start_helper_thread([&] {
            switch (c.kind) {
            case fault_kind::in_page_error:
                raise_fault(EXCEPTION_IN_PAGE_ERROR, 0, byte);
                break;
            case fault_kind::read_fault:
                break;
            case fault_kind::write_in_view:
                raise_fault(EXCEPTION_ACCESS_VIOLATION, 1, byte);
                break;
            case fault_kind::in_page_error_elsewhere:
                raise_fault(EXCEPTION_IN_PAGE_ERROR, 0, elsewhere.data());
                break;
            }
            seen = *static_cast<const volatile unsigned char*>(byte);
        });
        helper.join();
        EXPECT_EQ(passed_over, c.taken ? 0 : 1);
        EXPECT_EQ(seen, c.taken ? 0 : content[at]);
        EXPECT_EQ(reader->intact(), !c.taken);
        if (c.taken) {
            EXPECT_EQ(std::count(reader->data, reader->end, 0), std::ptrdiff_t(content.size()));
        } else {
            EXPECT_TRUE(bytes(reader->data, reader->end) == content);
        }
        const void* view = reader->data;
        reader.reset();
        MEMORY_BASIC_INFORMATION region;
        ASSERT_EQ(VirtualQuery(view, &region, sizeof region), sizeof region);
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE));
        EXPECT_NE(fs.open_writer("input.bin"), nullptr) << "the input is still open";
    }
    RemoveVectoredExceptionHandler(last);
    SetUnhandledExceptionFilter(before);
}
