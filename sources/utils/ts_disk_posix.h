// The POSIX steps that the readers, the writer and the walk of links all
// take (ts_disk_posix.cpp): a path's folder, the words for an errno value,
// the syncs. Internal to the support layer's POSIX files and their tests;
// POSIX types may appear here.
#pragma once

#include "ts_failure.h"

#include <cstdint>
#include <string>

namespace tessra {

// The folder part of `path`, with its last "/", or "" for none.
std::string folder_of(const std::string& path);

// Whether `error` (an errno value) says that a folder of the path is
// missing or is no folder.
bool is_path_not_found(int error);

// The words of ts_failure for the system's `error` (an errno value).
ts_failure failure_of_error(int error);

// Puts the data of `fd` on disk; false, with errno set, when that fails.
bool sync_file(int fd);
// Makes the entries of `folder` durable; `file` is an open descriptor on
// the same file system.
bool sync_folder(const std::string& folder, int file);
// Starts writing `length` bytes of `fd` from `offset` to the disk without
// waiting.
void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length);

} // namespace tessra
