// Helpers shared by the Windows unit tests.
#pragma once

#include "ts_file_system.h"

#include "test_support.h"

#include <string>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The server end of a new named pipe, open for overlapped reads, waiting
// for its one client. A server sees a client as soon as anyone opens the
// pipe, so a test learns from it whether a path was opened.
class listening_pipe {
public:
    // \\.\pipe\corvane-`label`-PID (this process's id), with buffers of
    // `buffer_size` bytes; listening() says whether it is made and waits.
    listening_pipe(const std::string& label, DWORD buffer_size);
    ~listening_pipe();
    listening_pipe(const listening_pipe&) = delete;
    listening_pipe& operator=(const listening_pipe&) = delete;

    // False, with a test failure that says why, when the pipe could not be
    // made or does not wait for a client.
    bool listening() const { return listening_; }
    const std::string& name() const { return name_; }
    HANDLE server() const { return server_; }
    // Set once a client has opened the pipe.
    HANDLE connected() const { return connection_.hEvent; }
    // WAIT_OBJECT_0 once a client has opened the pipe, WAIT_TIMEOUT when
    // none has within `milliseconds` (0: asks without waiting).
    DWORD wait_for_client(DWORD milliseconds) const;

private:
    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    OVERLAPPED connection_ = {};
    bool listening_ = false;
};

// A fresh folder to work in, with the file system.
class win32_file_system_test : public temp_folder_test {
protected:
    tessra::ts_file_system& fs = tessra::ts_file_system::get();
};

inline bool write_all(tessra::ts_writer& writer, const bytes& content)
{
    return writer.write_bytes(content.data(), content.size());
}

// A fault anywhere ends the test program at once with this status, rather
// than waiting for a debugger (wine starts one and waits for it).
constexpr UINT status_faulted = 0xFA;

// The unhandled-exception filter that does so.
LONG WINAPI end_on_fault(EXCEPTION_POINTERS*);

// Set, to a value for it, in a test run again as a child process.
constexpr char child_variable[] = "CORVANE_TEST_CHILD";

// Starts the current test again in a child process with a console of its
// own and `value` in child_variable; null when it cannot be started. A test
// process has no console under ctest; a child started without a window gets
// one, which wine keeps without a display.
HANDLE start_child(const std::string& value);

// Waits for a child of start_child and gives its exit status; a child that
// lives on for a minute is ended and fails the test.
DWORD wait_for_child(HANDLE child);

DWORD run_in_child_with_console(const std::string& value);

// Waits until `path` exists; false after a minute.
bool wait_for_file(const std::string& path);

// The parts of a child's value, which are separated by "|" (no path has one).
std::vector<std::string> parts_of(const std::string& value);
