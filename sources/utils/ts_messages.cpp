#include "ts_messages.h"

#include "ts_file_system.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tessra {

namespace {
// Kept for the whole run so that reporting never allocates.
char message_buffer[1024];
// The text and its terminator must fit here, which leaves room for the
// line end after it.
constexpr int message_bound = 1023;
} // namespace

// A printf-like function, so that the compiler checks each format against
// its arguments (the header's format attribute).
// NOLINTNEXTLINE(cert-dcl50-cpp): variadic on purpose, for that check
void report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(message_buffer, message_bound, format, args);
    va_end(args);
    if (length < 0 || length >= message_bound)
        return;
    message_buffer[length] = '\n';
    message_buffer[length + 1] = '\0';
    write_message_line(message_buffer, static_cast<std::size_t>(length) + 1);
}

void check_failed(const char* file, unsigned line)
{
    report("[bug] %s at %s:%u", "assertion failed", file, line);
    std::abort();
}

} // namespace tessra
