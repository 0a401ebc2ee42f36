// The writer on POSIX systems: its temporary names, its output, the steps
// that the writer's protocol (ts_writer.cpp) is made of here, and the
// functions that open its output. The file system (ts_file_system_posix.cpp)
// chooses one for a path and makes the writer over what it opened; what
// the signal handler is to clean up is registered with ts_signals.h.
#include "ts_writer_posix.h"
#include "ts_disk_posix.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_metadata_posix.h"
#include "ts_signals.h"
#include "ts_writer_steps.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessra {

namespace {

// One write() moves at most 0x7ffff000 bytes on Linux; blocks of 1 GiB
// keep every call well inside that.
constexpr std::size_t max_write_block = std::size_t(1) << 30;

// From this many bytes written since the last time, a replacement's data is
// sent on to the disk while the rest is still being made.
constexpr std::uint64_t write_out_every = std::uint64_t(2) << 20;

// Names tried for a temporary file before giving up.
constexpr int temp_name_attempts = 100;

// The benchmark builds the tool once without mapping its outputs, to set
// the mapped output beside the one written with write(); nothing else
// leaves the mapping out.
#ifdef TESSRA_WITHOUT_MAPPED_OUTPUT
constexpr bool map_outputs = false;
#else
constexpr bool map_outputs = true;
#endif

// For the tests: called once the new file's data is synced, before its
// length is checked and it is put in place.
void (*commit_pause)(int fd) = nullptr;

// ---------------------------------------------------------------------------
// Writers

// The name through which an open file can be linked into a folder. Linking
// it by its descriptor alone (AT_EMPTY_PATH) needs a privilege that users
// lack; following this link does not.
std::string descriptor_link(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// ".NAME." beside `target`, to which a temporary name adds six characters.
// The name is cut short enough that the added characters never make it too
// long.
std::string temp_prefix(const std::string& target)
{
    std::string folder = folder_of(target);
    return folder + "." + target.substr(folder.size()).substr(0, 200) + ".";
}

// Six characters for a temporary name, different at each call.
std::string temp_suffix()
{
    static std::uint64_t state = [] {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (std::uint64_t(now.tv_nsec) ^ std::uint64_t(now.tv_sec) << 30 ^
                std::uint64_t(getpid()) << 40) |
               1;
    }();
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        suffix += letters[state % (sizeof letters - 1)];
    }
    return suffix;
}

// An output in the making. It is written either in place (a device, a FIFO,
// an open descriptor, which cannot be replaced) or, for a regular file, into
// a new file beside the target that the commit puts over it: the target is
// never seen half written, whatever stops the run. Where the file system
// allows it, the new file has no name at all until it is complete
// (O_TMPFILE), so that a run killed outright (SIGKILL, the out-of-memory
// killer), which no handler sees, leaves nothing behind either. Elsewhere
// it is a temporary file ".NAME.XXXXXX", which the signal handler removes.
struct posix_output : ts_output {
    int fd = -1;                   // -1 once closed
    int error = 0;                 // the errno of the first step that failed
    bool changed = false;          // another program changed the file while it was written
    std::uint64_t length = 0;      // what the file holds: where the furthest write ended
    std::uint64_t written_out = 0; // sent on to the disk up to here
    bool append_only = false;      // its folder takes no rename (chattr +a)
    unsigned char* map = nullptr;  // the output's pages, from map_output()
    std::size_t map_length = 0;
    ts_fault_ahead* helpers = nullptr; // faulting the mapped pages in
    ts_mapped_range mapped;            // watched while `map`
    // Held from the commit window's opening to the commit's end.
    std::optional<signal_block> window;
};

posix_output& as_posix(ts_output& out)
{
    return static_cast<posix_output&>(out);
}

const posix_output& as_posix(const ts_output& out)
{
    return static_cast<const posix_output&>(out);
}

// Marks the output failed by the step that just set errno, and returns
// false; the first such error is the one the output keeps.
bool fail(posix_output& out, int error)
{
    out.failed = true;
    if (out.error == 0)
        out.error = error;
    return false;
}

// Writes `size` bytes at the output's position. False, and the output
// failed, when they cannot all be written.
bool write_all(posix_output& out, const unsigned char* next, std::size_t size)
{
    while (size > 0 && !out.failed) {
        ssize_t put = write(out.fd, next, std::min(size, max_write_block));
        if (put < 0 && errno == EINTR)
            continue;
        // A descriptor handed over by the caller may be non-blocking.
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{out.fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        if (put <= 0) {
            // A write that moves nothing without an error finds no room.
            fail(out, put < 0 ? errno : ENOSPC);
            break;
        }
        next += put;
        size -= static_cast<std::size_t>(put);
        out.position += static_cast<std::uint64_t>(put);
        out.length = std::max(out.length, out.position);
    }
    return !out.failed;
}

// A replacement is synced before it is put in place; its data goes to the
// disk meanwhile, so that the sync waits only for the tail.
void write_out_behind(posix_output& out)
{
    if (out.replacing && !out.failed && out.position >= out.written_out + write_out_every) {
        start_writing_out(out.fd, out.written_out, out.position - out.written_out);
        out.written_out = out.position;
    }
}

// Gives the new file `length` bytes on the disk and maps them, writable, as
// `view`. The blocks are the file's before a byte is made: writing the
// memory later cannot fail for want of room (but on a file system that
// cannot keep that promise, where the handler takes the lost page). Where
// the length does not fit (a full disk, a quota, a size limit: SIGXFSZ is
// ignored while writing) or the file cannot be mapped, the output is
// refused the mapping and written with write(), as long as the data is.
ts_writer::map_result reserve_and_map(posix_output& out, std::size_t length, void*& view)
{
    int result;
    do
        result = fallocate(out.fd, 0, 0, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return ts_writer::map_result::refused;
        // No room for the length asked for, which a packed header may claim
        // beyond what its stream holds: written with write() instead, the
        // output takes only the bytes decoded, which may fit. What the
        // failed call may have left is cut off first.
        int error = errno;
        if ((error == ENOSPC || error == EFBIG || error == EDQUOT) && ftruncate(out.fd, 0) == 0)
            return ts_writer::map_result::refused;
        fail(out, error);
        return ts_writer::map_result::failed;
    }
    view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd, 0);
    if (view == MAP_FAILED) {
        // Written with write() instead, from an empty file again.
        if (ftruncate(out.fd, 0) == 0)
            return ts_writer::map_result::refused;
        fail(out, errno);
        return ts_writer::map_result::failed;
    }
    // Only advice: the file's pages then come 2 MiB at a time where the
    // file system can, which took a fifth to a half of the time to fill
    // 256 MiB on 4 to 15 threads here, most of it the locks of the file's
    // page cache that the threads' faults contend for.
    (void)madvise(view, length, MADV_HUGEPAGE);
    return ts_writer::map_result::mapped;
}

// Whether the output's data is all written and, for a replacement, on the
// disk. Only a file that replaces a save is synced: a new file puts nothing
// old at risk, and a device is the system's to flush.
bool data_on_disk(posix_output& out)
{
    return !out.failed && (!out.replacing || sync_file(out.fd) || fail(out, errno));
}

// Whether `folder` is append-only (chattr +a): names are added there but
// never taken away, so a rename over a file or of a temporary file, and the
// removal of a temporary file, are all refused. Read with statx, which
// needs no right to read the folder (a folder of mode 0333 cannot be
// opened); false where the file system does not say.
bool is_append_only(const std::string& folder)
{
    struct statx status {};
    return statx(AT_FDCWD, folder.empty() ? "." : folder.c_str(), 0, 0, &status) == 0 &&
           (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Whether the new file, about to be put in place, holds exactly what was
// written: another program may have cut it short (or added to it) since.
bool holds_what_was_written(const posix_output& out)
{
    struct stat file;
    return fstat(out.fd, &file) == 0 && static_cast<std::uint64_t>(file.st_size) == out.length;
}

// Gives the open file that `via` names a temporary name beside `target` and
// renames it over `target`: a link never replaces a file, a rename does.
// Both calls are made by a child process, which a run killed outright
// between them (SIGKILL, which no handler sees) leaves to finish: the new
// file is then in place, and no temporary name is left behind. False, with
// errno set, when the file is not in place.
bool link_and_rename(int fd, const std::string& via, const std::string& target)
{
    // Made here: the child may only make calls that are safe after fork()
    // in a process with threads, which allocate nothing.
    std::vector<std::string> names;
    names.reserve(temp_name_attempts);
    const std::string prefix = temp_prefix(target);
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt)
        names.push_back(prefix + temp_suffix());
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        for (const std::string& name : names) {
            if (linkat(AT_FDCWD, via.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                if (rename(name.c_str(), target.c_str()) == 0)
                    _exit(0);
                int error = errno;
                unlink(name.c_str());
                _exit(error);
            }
            if (errno != EEXIST)
                _exit(errno);
        }
        _exit(EEXIST);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno == EINTR)
            continue;
        // A run started with SIGCHLD ignored (as a parent that ignores it
        // passes on) has its children reaped by the kernel, and no status
        // to wait for: whether the file is in place is then told by the
        // target's name leading to it.
        struct stat file, now;
        if (errno == ECHILD && fstat(fd, &file) == 0 && stat(target.c_str(), &now) == 0 &&
            file.st_dev == now.st_dev && file.st_ino == now.st_ino)
            return true;
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    errno = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    return false;
}

// Gives the complete file the target's name. Call under a signal_block.
bool put_in_place(posix_output& out)
{
    if (out.pending)
        return rename(out.temp_path.c_str(), out.target_path.c_str()) == 0;
    std::string via = descriptor_link(out.fd);
    // A new file takes its name at once, unless another file has come to
    // the path meanwhile, which it then replaces.
    if (!out.replacing &&
        linkat(AT_FDCWD, via.c_str(), AT_FDCWD, out.target_path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (!out.replacing && errno != EEXIST)
        return false;
    // A link never replaces a file, a rename does. Not in an append-only
    // folder, which would refuse the rename and then keep the temporary
    // name for good.
    if (out.append_only) {
        errno = EPERM; // what the folder would give the rename
        return false;
    }
    return link_and_rename(out.fd, via, out.target_path);
}

// Unmaps the output, if it is mapped; false when that fails.
bool end_mapping(posix_output& out)
{
    if (!out.map)
        return true;
    stop_fault_ahead(out.helpers);
    out.helpers = nullptr;
    signal_block block;
    unwatch_mapped_range(out.mapped);
    bool ok = munmap(out.map, out.map_length) == 0;
    out.map = nullptr;
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------
// The steps of the writer's protocol (ts_writer.cpp)

bool write_step(ts_output& output, const unsigned char* bytes, std::size_t size)
{
    posix_output& out = as_posix(output);
    write_all(out, bytes, size);
    write_out_behind(out);
    return !out.failed;
}

bool seek_step(ts_output& output, std::uint32_t position)
{
    posix_output& out = as_posix(output);
    if (lseek(out.fd, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position))
        return fail(out, errno);
    out.position = position;
    return true;
}

ts_writer::map_result map_step(ts_output& output, std::size_t length, unsigned char*& data,
                               bool fault_ahead)
{
    posix_output& out = as_posix(output);
    data = nullptr;
    if (!map_outputs || out.in_place || out.failed || out.map || out.position != 0 || length == 0)
        return ts_writer::map_result::refused;
    void* view = nullptr;
    ts_writer::map_result reserved = reserve_and_map(out, length, view);
    if (reserved != ts_writer::map_result::mapped)
        return reserved;
    // A page of a mapped output that the file system could not keep (a
    // copy-on-write file system out of room despite fallocate) raises
    // SIGBUS when written. The handler maps a page of zeros there, so the
    // run goes on to its end, and marks the range: the output is then
    // discarded and the run fails as on a full disk.
    signal_block block;
    out.map = static_cast<unsigned char*>(view);
    out.map_length = length;
    out.mapped.start = out.map;
    out.mapped.size = length;
    out.mapped.writable = true;
    watch_mapped_range(out.mapped);
    data = out.map;
    if (fault_ahead)
        out.helpers = start_fault_ahead(out.map, length);
    return ts_writer::map_result::mapped;
}

bool unmap_step(ts_output& output, std::size_t length)
{
    posix_output& out = as_posix(output);
    if (!out.map || length > out.map_length)
        return false;
    if (!end_mapping(out))
        fail(out, errno);
    // A page the file system could not keep found no room for it, unless
    // another program cut the file short under the mapping.
    if (out.mapped.lost_page.load()) {
        struct stat now;
        out.changed =
            fstat(out.fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < out.map_length;
        fail(out, ENOSPC);
    }
    // The file's data is in its pages now, which the sync of a replacement
    // writes out as it does written bytes.
    if (!out.failed && length != out.map_length &&
        ftruncate(out.fd, static_cast<off_t>(length)) != 0)
        fail(out, errno);
    out.position = out.length = length;
    return !out.failed;
}

bool sync_data_step(ts_output& output)
{
    return data_on_disk(as_posix(output));
}

bool close_in_place_step(ts_output& output)
{
    posix_output& out = as_posix(output);
    bool ok = close(out.fd) == 0 || fail(out, errno);
    out.fd = -1;
    return ok;
}

bool before_commit_step(ts_output& output, bool ok)
{
    posix_output& out = as_posix(output);
    if (commit_pause)
        commit_pause(out.fd);
    // A failing close can mean lost data (a full disk on a network or
    // delayed-allocation file system), so it fails the write. The file
    // stays open until it has its name, and for the folder's sync, so a
    // copy of its descriptor is what is closed here.
    int copy = fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
    ok = ((copy >= 0 && close(copy) == 0) || fail(out, errno)) && ok;
    // Another program may have cut the file short (or added to it) since
    // it was written; such a file is not put in place.
    if (ok && !holds_what_was_written(out)) {
        out.changed = true;
        ok = fail(out, EIO);
    }
    return ok;
}

bool open_commit_window_step(ts_output& output, bool ok)
{
    as_posix(output).window.emplace();
    return ok;
}

bool put_in_place_step(ts_output& output, bool& temp_kept)
{
    posix_output& out = as_posix(output);
    temp_kept = false;
    return put_in_place(out) || fail(out, errno);
}

void remove_step(const std::string& path)
{
    unlink(path.c_str());
}

void close_commit_window_step(ts_output& output, bool in_place)
{
    if (in_place)
        as_posix(output).window->hold_until_exit();
}

bool after_commit_step(ts_output& output, bool ok)
{
    posix_output& out = as_posix(output);
    // The rename is on disk only once the folder is. Should that fail, the
    // new file is in place but may not survive a power cut, which is
    // reported as a failed write.
    if (ok)
        ok = !out.replacing || sync_folder(folder_of(out.target_path), out.fd) || fail(out, errno);
    close(out.fd); // its data is written and, for a replacement, synced
    out.fd = -1;
    out.window.reset();
    return ok;
}

void discard_step(ts_output& output)
{
    posix_output& out = as_posix(output);
    end_mapping(out);
    // The output is being discarded, so a failing close changes nothing.
    // An unnamed file goes with its descriptor.
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
}

ts_failure failure_step(const ts_output& output)
{
    const posix_output& out = as_posix(output);
    if (out.changed)
        return ts_failure::output_changed;
    return out.error == 0 ? ts_failure::other : failure_of_error(out.error);
}

void set_commit_pause(void (*pause)(int fd))
{
    commit_pause = pause;
}

std::unique_ptr<ts_output> in_place_output(int fd)
{
    std::unique_ptr<posix_output> out(new (std::nothrow) posix_output);
    if (!out) {
        close(fd);
        return nullptr;
    }
    out->fd = fd;
    out->in_place = true;
    return out;
}

namespace {

// A new file in `folder` without a name (O_TMPFILE), or -1 where the kernel
// or the file system has none (an older kernel opens the folder itself and
// fails), or where it could not be given its name once complete: that goes
// through /proc, which may not be mounted. It is open for reading too, as a
// shared mapping of it must be.
int open_unnamed(const std::string& folder, mode_t mode)
{
    int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat file, linked;
    if (fstat(fd, &file) == 0 && stat(descriptor_link(fd).c_str(), &linked) == 0 &&
        file.st_dev == linked.st_dev && file.st_ino == linked.st_ino)
        return fd;
    close(fd);
    return -1;
}

// A new temporary file ".NAME.XXXXXX" beside `target`, made with `mode`,
// its path in `temp_path`; -1 with errno set where none can be made.
int open_temporary(const std::string& target, mode_t mode, std::string& temp_path)
{
    std::string prefix = temp_prefix(target);
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        temp_path = prefix + temp_suffix();
        int fd = open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

// A new file beside `target` that will replace it: unnamed where the file
// system allows, otherwise a temporary file. `old` describes the file being
// replaced, open as `old_fd`, or is null when there is none.
std::unique_ptr<ts_output> replacement_output(const std::string& target, int old_fd,
                                              const struct stat* old, open_result& result,
                                              ts_failure& why)
{
    // A new file is made as any program makes one, so that the kernel
    // gives it the umask or the folder's default ACL. A replacement stays
    // private until it carries what was set on the old save.
    mode_t mode = old ? 0600 : 0666;
    // An append-only folder takes a new file under its name, linked there
    // at once, and nothing that needs a rename: a replacement fails before
    // anything is made, which would stay beside the save.
    bool append_only = is_append_only(folder_of(target));
    if (append_only && old) {
        result = open_result::failed;
        why = ts_failure::no_permission; // what the folder would give the rename
        return nullptr;
    }

    std::unique_ptr<posix_output> out(new (std::nothrow) posix_output);
    if (!out) {
        result = open_result::failed;
        why = ts_failure::out_of_memory;
        return nullptr;
    }
    out->replacing = old != nullptr;
    out->append_only = append_only;
    out->target_path = target;

    signal_block block;
    out->fd = open_unnamed(folder_of(target), mode);
    if (out->fd < 0) {
        if (append_only) {
            result = open_result::failed;
            why = ts_failure::no_permission;
            return nullptr;
        }
        out->fd = open_temporary(target, mode, out->temp_path);
        if (out->fd < 0) {
            result = is_path_not_found(errno) ? open_result::path_not_found : open_result::failed;
            why = failure_of_error(errno);
            return nullptr;
        }
        // The file now has a name, which the signal handler removes.
        out->pending_file.path = out->temp_path.c_str();
        remove_file_on_signal(out->pending_file);
        out->pending = true;
    }
    result = open_result::failed;
    // Before the data: some flags (No_COW) take only on an empty file.
    if (old && !posix::copy_metadata(old_fd, *old, out->fd)) {
        why = failure_of_error(errno);
        discard_step(*out);
        if (out->pending) {
            remove_step(out->temp_path);
            dont_remove_file_on_signal(out->pending_file);
            out->pending = false;
        }
        return nullptr;
    }
    result = open_result::opened;
    return out;
}

} // namespace tessra
