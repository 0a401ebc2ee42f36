#include "ts_messages.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace tessra {

namespace {
// Kept for the whole run so that reporting never allocates.
char message_buffer[1024];
// The text and its terminator must fit here, which leaves room for the
// line end after it.
constexpr int message_bound = 1023;
// The one table of causes, in the order of ts_failure. Short and in lower
// case, as the line after a "can't" line that they explain.
const char* const cause_table[] = {
    "",
    "no such file",
    "a folder",
    "not a regular file",
    "too large for the format",
    "4 GiB or more",
    "no permission",
    "read-only file system",
    "no space left",
    "file too large",
    "the output is the run's own input",
    "a folder stands at the output path",
    "the output path names no file",
    "a file stands where a folder should be",
    "not open for writing",
    "name too long",
    "held by another program",
    "the save's stream is damaged",
    "shorter than the packed header",
    "the stream ends early",
    "extra bytes after the stream",
    "out of memory",
    "cut short while read",
    "changed by another program while written",
    "input/output error",
    "an unexpected system error",
};
static_assert(sizeof cause_table / sizeof cause_table[0] == std::size_t(ts_failure::other) + 1,
              "one cause for each ts_failure");

} // namespace

const char* cause_words(ts_failure why)
{
    auto index = static_cast<std::size_t>(why);
    return index < sizeof cause_table / sizeof cause_table[0]
               ? cause_table[index]
               : cause_table[std::size_t(ts_failure::other)];
}

void report_cause(ts_failure why)
{
    if (why != ts_failure::none)
        report("%s", cause_words(why));
}

// A printf-like function, so that the compiler checks each format against
// its arguments (the header's format attribute).
// NOLINTNEXTLINE(cert-dcl50-cpp): variadic on purpose, for that check
bool report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(message_buffer, message_bound, format, args);
    va_end(args);
    if (length < 0 || length >= message_bound)
        return false;
    message_buffer[length] = '\n';
    message_buffer[length + 1] = '\0';
    write_message_line(message_buffer, static_cast<std::size_t>(length) + 1);
    return true;
}

void check_failed(const char* file, unsigned line)
{
    report("[bug] %s at %s:%u", "assertion failed", file, line);
    std::abort();
}

} // namespace tessra
