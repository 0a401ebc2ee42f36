// The tool's two message functions.
#pragma once

namespace tessra {

// Prints one formatted line on the standard error stream. A message that
// cannot be formatted, or is longer than 1,022 characters, is dropped.
void report(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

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
