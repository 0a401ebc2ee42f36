// The tool's two message functions.
#pragma once

#include "ts_failure.h"

#include <cstddef>

namespace tessra {

// Prints one formatted line on the standard error stream. A message that
// cannot be formatted, or is longer than 1,022 characters, is dropped, and
// the result is false.
bool report(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Prints the line that says why a failure reported just before happened,
// in plain words; nothing for ts_failure::none.
void report_cause(ts_failure why);

// Those words for `why`; "" for ts_failure::none.
const char* cause_words(ts_failure why);

// Writes one message line, `length` bytes with its line end, to the
// standard error stream: the message functions' one way out, one source
// file per platform (ts_messages_posix.cpp, ts_messages_win32.cpp).
void write_message_line(const char* line, std::size_t length);

// Reports an internal failure with its source location and stops the
// process at once, without clean-up. Only for conditions that cannot
// happen whatever the user gives the tool.
[[noreturn]] void check_failed(const char* file, unsigned line);

} // namespace tessra

#define TS_CHECK(condition)                                                                        \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::tessra::check_failed(__FILE__, __LINE__);                                            \
    } while (0)
