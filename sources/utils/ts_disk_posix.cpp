// The POSIX steps that the readers, the writer and the walk of links all
// take: a path's folder, the words for an errno value, and the syncs that
// put a replacement and its name on disk.
#include "ts_disk_posix.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tessra {

namespace {

// The power-cut test builds the tool once without syncing, to show that it
// notices the loss; nothing else leaves the syncs out.
#ifdef TESSRA_WITHOUT_SYNC
constexpr bool sync_to_disk = false;
#else
constexpr bool sync_to_disk = true;
#endif

} // namespace

std::string folder_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Puts the file's data (or the folder's entries) on disk. Once the new save
// is on disk, and the rename that put it in place too, a power cut can no
// longer lose both the old save and the new one.
bool sync_file(int fd)
{
    if (!sync_to_disk)
        return true;
    int result;
    do
        result = fsync(fd);
    while (result < 0 && errno == EINTR);
    return result == 0;
}

// Makes the entries of `folder` durable: the rename that put a save in
// place is on disk only once they are. `file` is an open descriptor on the
// same file system. A folder its user may write but not read (mode 0333)
// cannot be opened to be synced; the whole file system is then synced
// instead, which takes its entries with it.
bool sync_folder(const std::string& folder, int file)
{
    if (!sync_to_disk)
        return true;
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return (errno == EACCES || errno == EPERM) && syncfs(file) == 0;
    // EINVAL: the file system cannot sync a folder; there is nothing more
    // to be done for the rename there.
    bool ok = sync_file(fd) || errno == EINVAL;
    close(fd); // opened for reading: a failed close loses nothing
    return ok;
}

// Starts writing `length` bytes of `fd` from `offset` to the disk without
// waiting, so that the sync before a replacement finds most of the file
// there already.
void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length)
{
    if (sync_to_disk)
        (void)sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                              SYNC_FILE_RANGE_WRITE);
}

bool is_path_not_found(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

ts_failure failure_of_error(int error)
{
    switch (error) {
    case ENOENT:
        return ts_failure::no_such_file;
    case ENOTDIR:
        return ts_failure::file_in_folder_path;
    case EISDIR:
        return ts_failure::folder_at_output;
    case EACCES:
    case EPERM:
        return ts_failure::no_permission;
    case EROFS:
        return ts_failure::read_only_file_system;
    case ENOSPC:
    case EDQUOT:
        return ts_failure::no_space_left;
    case EFBIG:
        return ts_failure::file_too_large;
    case ENAMETOOLONG:
        return ts_failure::name_too_long;
    case ENOMEM:
        return ts_failure::out_of_memory;
    case EIO:
        return ts_failure::io_error;
    case EBADF:
        return ts_failure::not_open_for_writing;
    default:
        return ts_failure::other;
    }
}

} // namespace tessra
