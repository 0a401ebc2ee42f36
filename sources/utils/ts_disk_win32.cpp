// The Windows steps that the readers and the writer both take: the words
// for a system error, and whether a path is a folder.
#include "ts_disk_win32.h"

#include <windows.h>

namespace tessra {

ts_failure failure_of_error(unsigned long error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ts_failure::no_such_file;
    case ERROR_DIRECTORY:
        return ts_failure::folder_at_output;
    case ERROR_ACCESS_DENIED:
        return ts_failure::no_permission;
    case ERROR_WRITE_PROTECT:
        return ts_failure::read_only_file_system;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ts_failure::no_space_left;
    case ERROR_FILE_TOO_LARGE:
        return ts_failure::file_too_large;
    case ERROR_FILENAME_EXCED_RANGE:
        return ts_failure::name_too_long;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return ts_failure::held_by_another_program;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ts_failure::out_of_memory;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
        return ts_failure::io_error;
    default:
        return ts_failure::other;
    }
}

bool is_folder(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace tessra
