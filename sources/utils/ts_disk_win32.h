// The Windows steps that the readers and the writer both take
// (ts_disk_win32.cpp): the words for a system error, and whether a path is
// a folder. Internal to the support layer's Windows files and their tests.
#pragma once

#include "ts_failure.h"

namespace tessra {

// The words of ts_failure for the system's `error` (GetLastError()).
ts_failure failure_of_error(unsigned long error);

// True when `path` names a folder: the system refuses to open one as a
// file with ERROR_ACCESS_DENIED, as it refuses a file it protects.
bool is_folder(const char* path);

} // namespace tessra
