// Starts a program with the exact command line in CORVANE_COMMAND_LINE, as
// Explorer starts a drop target (CreateProcessW, no cmd, no quoting of its
// own), for the end-to-end tests, which cannot hand wine a raw command
// line. With CORVANE_NEW_CONSOLE set, the program gets a console of its own
// (without a window), as a drop gives it, while its standard handles stay
// this launcher's. Ends with the program's exit status; 125 when it cannot
// start it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace {

HANDLE inheritable(DWORD which)
{
    HANDLE handle = GetStdHandle(which), copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return handle;
    return copy;
}

} // namespace

int main()
{
    std::vector<wchar_t> line(32768);
    DWORD length = GetEnvironmentVariableW(L"CORVANE_COMMAND_LINE", line.data(),
                                           static_cast<DWORD>(line.size()));
    if (length == 0 || length >= line.size())
        return 125;
    bool new_console = GetEnvironmentVariableW(L"CORVANE_NEW_CONSOLE", nullptr, 0) != 0;
    SetEnvironmentVariableW(L"CORVANE_COMMAND_LINE", nullptr);
    SetEnvironmentVariableW(L"CORVANE_NEW_CONSOLE", nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    DWORD flags = 0;
    if (new_console) {
        flags = CREATE_NO_WINDOW;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inheritable(STD_INPUT_HANDLE);
        startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
        startup.hStdError = inheritable(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup, &process))
        return 125;
    DWORD status = 125;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
