// The message functions' way out on POSIX systems: the bytes as they are.
#include "ts_messages.h"

#include <cstddef>
#include <cstdio>

namespace tessra {

void write_message_line(const char* line, std::size_t length)
{
    std::fwrite(line, 1, length, stderr);
}

} // namespace tessra
