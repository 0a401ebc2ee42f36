// The message functions' way out on Windows: a console gets UTF-16, any
// other error stream the bytes.
#include "ts_messages.h"

#include <cstddef>
#include <cstdio>

#include <windows.h>

namespace tessra {

namespace {

// The longest line written to a console as UTF-16, with room for its "\r".
constexpr std::size_t console_line_limit = 1024;

// A console shows text given as UTF-16 right whatever its own code page;
// bytes would be read in that code page, which is seldom the process's.
// False when the error stream is no console (or the line cannot go there),
// and nothing was written.
bool write_to_console(const char* line, std::size_t length)
{
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !console || !GetConsoleMode(console, &mode))
        return false;
    bool line_end = length > 0 && line[length - 1] == '\n';
    std::size_t text = line_end ? length - 1 : length;
    // Each byte gives at most one UTF-16 unit.
    static wchar_t wide[console_line_limit + 2];
    if (text > console_line_limit)
        return false;
    int count = 0;
    if (text > 0) {
        count = MultiByteToWideChar(CP_ACP, 0, line, static_cast<int>(text), wide,
                                    static_cast<int>(console_line_limit));
        if (count <= 0)
            return false;
    }
    // The same line end as the error stream's text mode gives a file.
    if (line_end) {
        wide[count++] = L'\r';
        wide[count++] = L'\n';
    }
    DWORD written = 0;
    for (int at = 0; at < count; at += static_cast<int>(written)) {
        if (!WriteConsoleW(console, wide + at, static_cast<DWORD>(count - at), &written, nullptr) ||
            written == 0)
            return at != 0; // a line partly shown is not shown twice
    }
    return true;
}

} // namespace

void write_message_line(const char* line, std::size_t length)
{
    // A file or a pipe gets the bytes as they are: the process's code page,
    // UTF-8 under the program's manifest.
    if (!write_to_console(line, length))
        std::fwrite(line, 1, length, stderr);
}

} // namespace tessra
