#include "windows_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

listening_pipe::listening_pipe(const std::string& label, DWORD buffer_size)
    : name_("\\\\.\\pipe\\corvane-" + label + "-" + std::to_string(GetCurrentProcessId()))
{
    // Without FILE_FLAG_OVERLAPPED the connect below would block the constructor until a client
    // came.
    server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, buffer_size, buffer_size, 0, nullptr);
    if (server_ == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "can't make " << name_ << ": error " << GetLastError();
        return;
    }
    // Manual reset keeps the event set after a wait, so wait_for_client() can be asked repeatedly.
    connection_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!connection_.hEvent) {
        ADD_FAILURE() << "can't make an event: error " << GetLastError();
        return;
    }
    // An overlapped connect waits in the background; until a client comes
    // it fails with ERROR_IO_PENDING.
    BOOL connected_at_once = ConnectNamedPipe(server_, &connection_);
    DWORD error = GetLastError();
    if (connected_at_once || error != ERROR_IO_PENDING) {
        ADD_FAILURE() << name_ << " does not wait for a client: error " << error;
        return;
    }
    listening_ = true;
}

listening_pipe::~listening_pipe()
{
    // Later constructor failures still leave a pipe to close, perhaps without an event.
    if (server_ == INVALID_HANDLE_VALUE)
        return;
    // A connect still waiting is ended before its event goes.
    CancelIo(server_);
    if (connection_.hEvent)
        CloseHandle(connection_.hEvent);
    CloseHandle(server_);
}

DWORD listening_pipe::wait_for_client(DWORD milliseconds) const
{
    return WaitForSingleObject(connection_.hEvent, milliseconds);
}

LONG WINAPI end_on_fault(EXCEPTION_POINTERS*)
{
    std::fputs("a thread touched memory it may not\n", stderr);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), status_faulted);
    return EXCEPTION_EXECUTE_HANDLER;
}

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

bool wait_for_file(const std::string& path)
{
    for (int waited = 0; waited < 60000; waited += 5) {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        Sleep(5);
    }
    return false;
}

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
