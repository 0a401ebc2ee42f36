// The support layer's signals on Windows: Ctrl-C and killed runs while
// writing, console events around the commit, and a mapped input's lost
// pages.
#include "ts_file_system.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"
#include "ts_signals.h"
#include "ts_threads.h"
#include "ts_writer_win32.h"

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

namespace {

// Takes the first addresses of a view that has just been unmapped, as
// another thread's allocation can (under wine a new thread's stack did).
void take_the_addresses(const void* start)
{
    VirtualAlloc(const_cast<void*>(start), 65536, MEM_RESERVE, PAGE_NOACCESS);
}

} // namespace

// A lost page whose view's addresses are taken before the zeros are there
// ends the run as a failed read, not as a crash: status 2, "can't read"
// and its cause on the error stream, the temporary output gone and the
// old save kept.
TEST_F(win32_file_system_test, a_lost_page_whose_addresses_are_taken_ends_the_run_as_a_failed_read)
{
    if (const char* value = std::getenv(child_variable)) {
        SetUnhandledExceptionFilter(end_on_fault);
        std::vector<std::string> parts = parts_of(value);
        ASSERT_NE(std::freopen(parts[2].c_str(), "w", stderr), nullptr);
        std::unique_ptr<ts_writer> writer = fs.open_writer(parts[0].c_str());
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, {'n', 'e', 'w'}));
        std::unique_ptr<ts_reader> reader = fs.open_reader(parts[1].c_str());
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(dynamic_cast<ts_temp_reader*>(reader.get()), nullptr);
        set_replace_pause(take_the_addresses);
        const unsigned char* byte = reader->data + 300000;
        std::thread helper = start_helper_thread([&] {
            raise_fault(EXCEPTION_IN_PAGE_ERROR, 0, byte);
            (void)*static_cast<const volatile unsigned char*>(byte);
        });
        helper.join();
        ADD_FAILURE() << "the run went on";
        return;
    }
    const bytes old_content = {'o', 'l', 'd'};
    write_file("save.bin", old_content);
    write_file("input.bin", random_bytes(std::size_t(1) << 20, 32));
    DWORD status = run_in_child_with_console(path("save.bin") + "|" + path("input.bin") + "|" +
                                             path("messages.txt"));
    EXPECT_EQ(status, 2u);
    const std::string expected = "can't read " + path("input.bin") + "\r\ncut short while read\r\n";
    const bytes said = read_file("messages.txt");
    EXPECT_EQ(std::string(said.begin(), said.end()), expected);
    EXPECT_EQ(read_file("save.bin"), old_content);
    EXPECT_EQ(folder_entries(folder),
              (std::vector<std::string>{"input.bin", "messages.txt", "save.bin"}));
}
