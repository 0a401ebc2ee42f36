// Internal to the Windows files of the file system (ts_file_system_win32.cpp,
// ts_writer_win32.cpp, ts_paths_win32.cpp) and their tests: what the
// readers, the writer and the code-page walk of paths share. No other
// platform sees it; ts_file_system.h stays free of Windows types.
#pragma once

#include "ts_file_system.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tessra {

// The longest name of a file or folder, in characters (NTFS, FAT32 and
// exFAT alike).
constexpr std::size_t max_part_length = 255;

// Characters of bytes `from` to `to` of `text`, as the system counts them
// (UTF-16 units); see ts_paths_win32.cpp.
std::size_t character_count(const std::string& text, std::size_t from, std::size_t to,
                            unsigned code_page);

// `path` made absolute, or none; see ts_paths_win32.cpp.
std::optional<std::string> full_path(const std::string& path);

enum class open_result { opened, path_not_found, failed };

// The writer for `path`: in place for a device, otherwise a temporary file
// that the commit moves over the target. Null with `result` saying whether
// the path's folder was missing, and `why` why.
std::unique_ptr<ts_writer> create_writer(const char* path, open_result& result, ts_failure& why);

// The words of ts_failure for the system's `error` (GetLastError()).
ts_failure failure_of_error(unsigned long error);

// True when `path` names a folder: the system refuses to open one as a
// file with ERROR_ACCESS_DENIED, as it refuses a file it protects.
bool is_folder(const char* path);

// Whether the file open as `file` (a HANDLE) is an input that this process
// has mapped, which no writer may replace.
bool is_mapped_input(void* file);

} // namespace tessra
