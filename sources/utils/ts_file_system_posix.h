// Internal to the POSIX file system (ts_file_system_posix.cpp) and its
// tests. Below it, in files of their own: the writer (ts_writer_posix.h),
// the chain of links (ts_links_posix.h), the steps they all take
// (ts_disk_posix.h). No other platform sees it, so POSIX types may appear
// here; ts_file_system.h stays free of them.
#pragma once

#include "ts_file_system.h"

namespace tessra {

// True when `path` names a file to write: it has a last name, and not "."
// or "..".
bool names_a_file(const char* path);

} // namespace tessra
