// What the drop targets decide from names alone: where a save's data goes
// and back, and how a name is quoted for corvane.exe's command line.
#include "drop_names.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>
#endif

TEST(drop_names, a_save_and_its_data_name_each_other)
{
    EXPECT_EQ(drop::data_name_of(L"slot1.sav"), L"slot1.sav.bin");
    EXPECT_EQ(drop::data_name_of(L"on"), L"on.bin");
    const struct {
        const wchar_t* data;
        const wchar_t* save;
    } cases[] = {
        {L"slot1.sav.bin", L"slot1.sav"},
        {L"slot1.sav.BIN", L"slot1.sav"},
        {L"on.Bin", L"on"},
        {L"a.bin.bin", L"a.bin"},
        {L".bin", L""},
        {L"bin", L""},
        {L"slot1.sav", L""},
        {L"slot1.bi", L""},
        {L"x.bina", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drop::save_name_of(c.data), c.save) << std::wstring(c.data).size();
}

TEST(drop_names, a_name_is_its_last_component)
{
    EXPECT_EQ(drop::name_offset(L"C:\\a b\\slot1.sav"), 7u);
    EXPECT_EQ(drop::name_offset(L"C:/a/x"), 5u);
    EXPECT_EQ(drop::name_offset(L"C:x"), 2u);
    EXPECT_EQ(drop::name_offset(L"x"), 0u);
}

// Quoted by the rules of the C runtime's parser: a backslash means itself
// unless quotes follow it.
const wchar_t* const quoting_cases[][2] = {
    {L"slot1.sav", L"\"slot1.sav\""},
    {L"", L"\"\""},
    {L"a b&c^d%e%!f!(g);h,i=j'k", L"\"a b&c^d%e%!f!(g);h,i=j'k\""},
    {L"..\\slot 1.sav", L"\"..\\slot 1.sav\""},
    {L"a\\", L"\"a\\\\\""},
    {L"a\\\\", L"\"a\\\\\\\\\""},
    {L"a\"b", L"\"a\\\"b\""},
    {L"a\\\"b", L"\"a\\\\\\\"b\""},
    {L"\\\\server\\share\\", L"\"\\\\server\\share\\\\\""},
};

TEST(drop_names, each_argument_is_quoted_for_the_c_runtime)
{
    for (const auto& c : quoting_cases)
        EXPECT_EQ(drop::quoted_argument(c[0]), c[1]) << std::wstring(c[0]).size();
}

#ifdef _WIN32
// The system's own parser reads each quoted argument back as it was.
TEST(drop_names, the_system_reads_each_quoted_argument_back)
{
    for (const auto& c : quoting_cases) {
        std::wstring line = L"corvane.exe " + drop::quoted_argument(c[0]) + L" -out " +
                            drop::quoted_argument(L"x\\");
        int count = 0;
        wchar_t** arguments = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(arguments, nullptr);
        ASSERT_EQ(count, 4) << std::wstring(c[0]).size();
        EXPECT_EQ(std::wstring(arguments[1]), c[0]);
        EXPECT_EQ(std::wstring(arguments[3]), L"x\\");
        LocalFree(arguments);
    }
}
#endif

// Several files dropped at once end with the first failure's status; one
// with nothing to do shows only where all else went well.
TEST(drop_names, a_drop_of_several_files_ends_with_its_worst_status)
{
    const struct {
        unsigned long so_far, next, status;
    } cases[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {0, 2, 2}, {1, 2, 2},
                 {2, 1, 2}, {2, 0, 2}, {2, 5, 5}, {5, 2, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(drop::worse_status(c.so_far, c.next), c.status) << c.so_far << ", " << c.next;
}
