// The messages on a Windows console: a line shows right whatever the
// console's code page.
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

namespace {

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
