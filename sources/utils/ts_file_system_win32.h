// Internal to the Windows file system (ts_file_system_win32.cpp) and its
// tests. Below it, in files of their own: the writer (ts_writer_win32.h),
// the code-page walk of paths (ts_paths_win32.h), the steps the readers and
// the writer both take (ts_disk_win32.h). No other platform sees it;
// ts_file_system.h stays free of Windows types.
#pragma once

#include "ts_file_system.h"

namespace tessra {

// Whether the file open as `file` (a HANDLE) is an input that this process
// has mapped, which no writer may replace.
bool is_mapped_input(void* file);

} // namespace tessra
