// What the Windows program is built with. Its application manifest is live
// in the running program (this test program carries the tool's manifest, as
// the tool does), the 64-bit program has room for saves that no 32-bit
// address space holds, and a large save unpacked to a named pipe reaches
// it only once the data is all there.
#include "save_container.h"
#include "test_support.h"
#include "windows_test_support.h"

#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

namespace {

// The manifest the loader read for this process.
std::string embedded_manifest()
{
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!found)
        return "";
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* text = loaded ? LockResource(loaded) : nullptr;
    return text ? std::string(static_cast<const char*>(text), SizeofResource(nullptr, found)) : "";
}

class windows_manifest_names : public temp_folder_test {};

} // namespace

// Whatever the locale's code page, the process runs with UTF-8: the command
// line arrives in it and the A-calls take it.
TEST(windows_manifest, gives_the_utf8_code_page)
{
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
    EXPECT_EQ(GetOEMCP(), static_cast<UINT>(CP_UTF8));
}

// Run by ctest in a Japanese and an English locale: the locale did reach
// the program (so the code page above is the manifest's, not the locale's).
TEST(windows_manifest, keeps_the_locale_it_was_started_in)
{
    const char* expected = std::getenv("CORVANE_EXPECTED_LOCALE");
    if (!expected)
        GTEST_SKIP() << "run in a given locale by ctest";
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    ASSERT_GT(GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 0);
    EXPECT_EQ(std::wstring(name), std::wstring(expected, expected + std::strlen(expected)));
}

// A name in no ANSI code page, made through the wide call, is found and
// read through the A-calls by its UTF-8 bytes, and listed by them.
TEST_F(windows_manifest_names, a_calls_take_utf8_names)
{
    const wchar_t wide_name[] = L"\u30BD\u8868 \uC138\uC774\uBE0C \U0001F3AE.bin"; // ソ表 세이브 🎮
    const char utf8_name[] = u8"ソ表 세이브 🎮.bin";
    HANDLE file = CreateFileW(wide_name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(file, "abc", 3, &put, nullptr));
    ASSERT_TRUE(CloseHandle(file));

    file = CreateFileA(utf8_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char content[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, content, sizeof content, &got, nullptr));
    EXPECT_EQ(std::string(content, got), "abc");
    EXPECT_TRUE(CloseHandle(file));

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("*.bin", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(found.cFileName, utf8_name);
    EXPECT_FALSE(FindNextFileA(search, &found));
    EXPECT_TRUE(FindClose(search));
}

// What wine cannot show (long paths, no elevation, the systems the tool
// claims) is at least in the program for Windows to read.
TEST(windows_manifest, asks_for_long_paths_no_elevation_and_names_the_systems)
{
    const std::string manifest = embedded_manifest();
    for (const char* part :
         {">UTF-8</activeCodePage>", ">true</longPathAware>",
          "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
          "{e2011457-1546-43c5-a5fe-008deee3d3f0}"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

namespace {

class large_save_test : public temp_folder_test {};

struct virtual_release {
    void operator()(unsigned char* memory) const { VirtualFree(memory, 0, MEM_RELEASE); }
};

} // namespace

// Packing holds the mapped input and a result buffer of about its size at
// once: for 2.5 GiB that is over 5 GiB, more than a 32-bit process can
// address even with 4 GiB.
TEST_F(large_save_test, packs_a_save_too_large_for_a_32_bit_address_space)
{
    if (sizeof(void*) < 8)
        GTEST_SKIP() << "the 32-bit program has no room for it";
    const std::size_t size = std::size_t(5) << 29;
    // Zeros, none of them written: the file is extended to its size.
    HANDLE file = CreateFileA("large.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    ASSERT_TRUE(CloseHandle(file));

    corvane::init_save_container();
    ASSERT_TRUE(corvane::pack_save(tessra::ts_file_system::get(), "large.bin", "large.sav"));

    // The same zeros, packed by LZO itself. Fresh pages read as zeros
    // without being touched.
    std::unique_ptr<unsigned char, virtual_release> zeros(static_cast<unsigned char*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
    ASSERT_NE(zeros, nullptr);
    bytes stream(size / 64); // zeros pack to about a 200th of their size
    std::unique_ptr<unsigned char[]> work(new unsigned char[LZO1X_1_MEM_COMPRESS]);
    lzo_uint stream_length = stream.size();
    ASSERT_EQ(lzo1x_1_compress(zeros.get(), size, stream.data(), &stream_length, work.get()),
              LZO_E_OK);
    stream.resize(stream_length);

    bytes expected(12, 0);
    store_le32(expected, 0, 0xFFFFFFFFu);
    store_le32(expected, 8, static_cast<std::uint32_t>(size));
    expected.insert(expected.end(), stream.begin(), stream.end());
    EXPECT_EQ(read_file("large.sav"), expected);
}

namespace {

class unpacked_to_a_pipe_test : public temp_folder_test {};

// Everything that arrives at the server end of `pipe` (opened for
// overlapped reads) once a client connects, until the client closes it;
// `connected` is the event of the connection it waits for.
bytes read_pipe(HANDLE pipe, HANDLE connected)
{
    bytes received;
    DWORD got = 0;
    if (WaitForSingleObject(connected, 60000) != WAIT_OBJECT_0)
        return received;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned char block[65536];
    for (;;) {
        OVERLAPPED reading = {};
        reading.hEvent = done;
        ResetEvent(done);
        if (!ReadFile(pipe, block, sizeof block, nullptr, &reading) &&
            GetLastError() != ERROR_IO_PENDING)
            break;
        if (!GetOverlappedResult(pipe, &reading, &got, TRUE))
            break; // ERROR_BROKEN_PIPE: the client closed its end
        received.insert(received.end(), block, block + got);
    }
    CloseHandle(done);
    return received;
}

} // namespace

// A named pipe's server sees a client as soon as anyone opens the pipe, so
// a large save for a pipe is written only once it is all decoded: a stream
// found damaged at its end (a byte after its end marker) never opens the
// pipe, and an intact one arrives whole.
TEST_F(unpacked_to_a_pipe_test, a_pipe_is_opened_only_once_the_data_is_there)
{
    const listening_pipe pipe("unpack", 65536);
    ASSERT_TRUE(pipe.listening());

    corvane::init_save_container();
    tessra::ts_file_system& fs = tessra::ts_file_system::get();
    const bytes plain = save_like_bytes(std::size_t(6) << 20, 3);
    const bytes packed = packed_save_of(plain);
    bytes damaged = packed;
    damaged.push_back(0);
    const auto size = static_cast<std::uint32_t>(plain.size());
    const std::size_t header = corvane::packed_header_size;
    EXPECT_FALSE(corvane::write_unpacked(pipe.name().c_str(), fs, damaged.data() + header, size,
                                         damaged.size() - header, {"damaged.sav", nullptr}));
    EXPECT_EQ(pipe.wait_for_client(0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the pipe was opened for a damaged save";

    bytes received;
    std::thread reading([&] { received = read_pipe(pipe.server(), pipe.connected()); });
    EXPECT_TRUE(corvane::write_unpacked(pipe.name().c_str(), fs, packed.data() + header, size,
                                        packed.size() - header, {"slot.sav", nullptr}));
    reading.join();
    EXPECT_TRUE(received == plain) << received.size() << " bytes arrived";
}

namespace {

#ifdef CORVANE_STACK_GUARD_PROGRAM
constexpr bool stack_protected = true;
#else
constexpr bool stack_protected = false; // the build without hardening
#endif

struct finished_program {
    DWORD exit_code = 0;
    std::string out, err;
};

std::string read_all(HANDLE from)
{
    std::string text;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(from, block, sizeof block, &got, nullptr) && got > 0)
        text.append(block, got);
    return text;
}

// Runs the stack guard's test program, built beside this one, with one
// argument, and collects what it printed and its exit code.
bool run_guard_program(const char* argument, finished_program& finished)
{
    char own[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, own, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return false;
    std::string program(own, length);
    program = program.substr(0, program.find_last_of("\\/") + 1) + "stack_guard_program.exe";
    std::string command = "\"" + program + "\" " + argument;

    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherited, 0))
        return false;
    if (!CreatePipe(&err_read, &err_write, &inherited, 0)) {
        CloseHandle(out_read);
        CloseHandle(out_write);
        return false;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process = {};
    bool started = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (started) {
        finished.out = read_all(out_read);
        finished.err = read_all(err_read);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &finished.exit_code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return started;
}

struct overrun_case {
    const char* argument;
    const char* message;
};

class stack_guard_overrun : public testing::TestWithParam<overrun_case> {};

} // namespace

// The program's own guard is seeded before any constructor of the program
// runs, is no constant, and differs from run to run.
TEST(stack_guard, is_seeded_before_the_constructors_and_differs_between_runs)
{
    if (!stack_protected)
        GTEST_SKIP() << "built without stack protection";
    finished_program first, second;
    ASSERT_TRUE(run_guard_program("guard", first));
    ASSERT_TRUE(run_guard_program("guard", second));
    for (const finished_program* run : {&first, &second}) {
        EXPECT_EQ(run->exit_code, 0u);
        unsigned long long in_constructor = 0, in_main = 0;
        ASSERT_EQ(std::sscanf(run->out.c_str(), "%llx %llx", &in_constructor, &in_main), 2)
            << run->out;
        EXPECT_NE(in_main, 0u);
        EXPECT_EQ(in_constructor, in_main) << "a constructor ran before the guard was seeded";
    }
    EXPECT_NE(first.out, second.out) << "the same guard in two runs";
}

// A canary written over, or a fortified call that would write past its
// buffer, ends the program at once, with abort's status and the failure's
// line: nothing after it runs, not even the handlers of a normal exit.
TEST_P(stack_guard_overrun, ends_the_program_at_once)
{
    if (!stack_protected)
        GTEST_SKIP() << "built without stack protection";
    finished_program run;
    ASSERT_TRUE(run_guard_program(GetParam().argument, run));
    EXPECT_EQ(run.exit_code, 3u);
    EXPECT_EQ(run.out, "overrunning\r\n"); // a text stream
    EXPECT_EQ(run.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    cases, stack_guard_overrun,
    testing::Values(overrun_case{"smash", "[bug] stack smashing detected\n"},
                    overrun_case{"overflow", "[bug] buffer overflow detected\n"}),
    [](const testing::TestParamInfo<overrun_case>& info) { return info.param.argument; });
