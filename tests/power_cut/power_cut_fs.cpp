// A file system for tests that loses what was not synced, as a power cut
// does. It passes everything through to a backing folder, but keeps each
// file's written data in memory until the file is synced: programs on the
// mount read their own writes, while the backing folder, which is what
// comes back after the reboot, holds only what was synced. Metadata
// changes (create, mkdir, rename, unlink, chmod, chown, truncate) reach
// the backing folder at once, as on a journaling file system; with
// --unordered-entries, changes to a folder's entries (create, mkdir, link,
// symlink, rename, unlink, rmdir) are lost at a cut unless that folder was
// synced since, as on a file system that does not order them with the data.
//
//   power_cut_fs [--cut-at N] [--unordered-entries] [--without-fallocate] BACKING MOUNTPOINT
//
// Prints "mounted" once the mount is in place, then reads commands on
// standard input, one a line. "cut": the power goes now, unless it already
// went; every unsynced write is dropped and every later call fails with
// EIO. The reply is "cut after N calls", or "cut at call N: WHAT" when
// --cut-at cut it earlier.
// The end of input unmounts the file system, and the program ends. With
// --cut-at N the power goes at the Nth call, before it takes effect, and
// that call fails already. Unmounted without a cut, it writes out what is
// pending, as a clean shutdown does.
//
// With --without-fallocate it refuses to give a file space ahead of its
// data (EOPNOTSUPP), as file systems without fallocate do.
//
// fsync and fdatasync both make a file's pending data durable together
// with its size (without the size the data could not be read back).
// fsyncdir makes the folder's entries durable; without --unordered-entries
// it has nothing to do, since they are durable at once.
#include "unsynced_data.h"
#include "unsynced_entries.h"

#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string backing;
std::string mount_point;

// Everything below is used by the file-system loop (one thread) and the
// command reader, under `state_lock`.
std::mutex state_lock;
unsynced_data unsynced;
long calls = 0;
long cut_at = 0; // 0: only on command
// Set with --unordered-entries: the folders' changes not yet synced.
std::unique_ptr<unsynced_entries> entries;
bool power_cut = false;
std::string cut_report;
// Set once the commands have ended and the unmount was asked for.
std::atomic<bool> unmounting{false};

std::string in_backing(const char* path)
{
    return backing + path;
}

void cut_power(const std::string& report)
{
    unsynced.drop();
    if (entries)
        entries->drop();
    power_cut = true;
    cut_report = report;
}

// Entered by every call: counts it, and holds the state lock for the rest
// of the call. allowed() is false once the power is cut, and at the
// call that cuts it.
class file_system_call {
public:
    file_system_call(const char* what, const char* path, const char* other = nullptr)
        : hold_(state_lock)
    {
        ++calls;
        if (!power_cut && calls == cut_at) {
            std::string report = "cut at call " + std::to_string(calls) + ": " + what;
            for (const char* name : {path, other})
                if (name)
                    report += std::string(" ") + name;
            cut_power(report);
        }
    }
    bool allowed() const { return !power_cut; }

private:
    std::lock_guard<std::mutex> hold_;
};

int error_or(int result)
{
    return result < 0 ? -errno : result;
}

// A successful call that made `path`, noted where the folders' changes wait
// for a sync.
int made(int result, const char* path, bool folder = false)
{
    if (result == 0 && entries)
        entries->made(in_backing(path), folder);
    return result;
}

// An open file: the backing file's descriptor, and whether each write must
// be durable at once (O_SYNC, O_DSYNC).
struct open_file {
    int fd;
    bool sync_writes;
};

open_file* file_of(fuse_file_info* info)
{
    return reinterpret_cast<open_file*>(info->fh);
}

// An open folder: its listing and its backing path.
struct open_folder {
    DIR* listing;
    std::string path;
};

open_folder* folder_of(fuse_file_info* info)
{
    return reinterpret_cast<open_folder*>(info->fh);
}

// The files and folders open now, under `state_lock`. The kernel sends a
// release after the last close without waiting for it, so an unmount can
// end the connection before a release is read; what is left here then is
// released at the end.
std::set<open_file*> open_files;
std::set<open_folder*> open_folders;

int open_backing(const char* path, fuse_file_info* info, int flags, mode_t mode)
{
    // Always readable, so that a first unsynced write can read the file in;
    // never O_APPEND, so that a write out lands where the data belongs (the
    // kernel passes an appending write its offset).
    int access = flags & O_ACCMODE;
    int backing_flags = (flags & ~(O_ACCMODE | O_APPEND)) | O_CLOEXEC;
    if (access != O_RDONLY)
        backing_flags |= O_RDWR;
    int fd = open(in_backing(path).c_str(), backing_flags, mode);
    if (fd < 0)
        return -errno;
    if (flags & O_TRUNC) {
        if (std::vector<char>* content = unsynced.content_of(fd))
            content->clear();
    }
    auto* open = new open_file{fd, (flags & (O_SYNC | O_DSYNC)) != 0};
    open_files.insert(open);
    info->fh = reinterpret_cast<std::uint64_t>(open);
    return 0;
}

void* on_init(fuse_conn_info*, fuse_config* config)
{
    // Every lookup and status query reaches the file system, so that each
    // counts as a call and fails after a cut.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    // An open file that is removed goes at once, not to a hidden name in
    // the backing folder; its calls then come without a path.
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    return nullptr;
}

int on_getattr(const char* path, struct stat* status, fuse_file_info* info)
{
    file_system_call call("getattr", path);
    if (!call.allowed())
        return -EIO;
    int result = info ? fstat(file_of(info)->fd, status) : lstat(in_backing(path).c_str(), status);
    if (result != 0)
        return -errno;
    if (S_ISREG(status->st_mode) && unsynced.size_of(status->st_ino, status->st_size))
        status->st_blocks = (status->st_size + 511) / 512;
    return 0;
}

int on_access(const char* path, int mask)
{
    file_system_call call("access", path);
    if (!call.allowed())
        return -EIO;
    return error_or(access(in_backing(path).c_str(), mask));
}

int on_readlink(const char* path, char* buffer, size_t size)
{
    file_system_call call("readlink", path);
    if (!call.allowed())
        return -EIO;
    ssize_t length = readlink(in_backing(path).c_str(), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

int on_mknod(const char* path, mode_t mode, dev_t device)
{
    file_system_call call("mknod", path);
    if (!call.allowed())
        return -EIO;
    return made(error_or(mknod(in_backing(path).c_str(), mode, device)), path);
}

int on_mkdir(const char* path, mode_t mode)
{
    file_system_call call("mkdir", path);
    if (!call.allowed())
        return -EIO;
    return made(error_or(mkdir(in_backing(path).c_str(), mode)), path, true);
}

int on_unlink(const char* path)
{
    file_system_call call("unlink", path);
    if (!call.allowed())
        return -EIO;
    if (entries)
        return entries->remove(in_backing(path), false);
    return error_or(unlink(in_backing(path).c_str()));
}

int on_rmdir(const char* path)
{
    file_system_call call("rmdir", path);
    if (!call.allowed())
        return -EIO;
    if (entries)
        return entries->remove(in_backing(path), true);
    return error_or(rmdir(in_backing(path).c_str()));
}

int on_symlink(const char* target, const char* path)
{
    file_system_call call("symlink", path, target);
    if (!call.allowed())
        return -EIO;
    return made(error_or(symlink(target, in_backing(path).c_str())), path);
}

int on_rename(const char* from, const char* to, unsigned int flags)
{
    file_system_call call("rename", from, to);
    if (!call.allowed())
        return -EIO;
    if (entries)
        return entries->rename(in_backing(from), in_backing(to), flags);
    return error_or(
        renameat2(AT_FDCWD, in_backing(from).c_str(), AT_FDCWD, in_backing(to).c_str(), flags));
}

int on_link(const char* from, const char* to)
{
    file_system_call call("link", from, to);
    if (!call.allowed())
        return -EIO;
    return made(error_or(link(in_backing(from).c_str(), in_backing(to).c_str())), to);
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* info)
{
    file_system_call call("chmod", path);
    if (!call.allowed())
        return -EIO;
    return error_or(info ? fchmod(file_of(info)->fd, mode) : chmod(in_backing(path).c_str(), mode));
}

int on_chown(const char* path, uid_t owner, gid_t group, fuse_file_info* info)
{
    file_system_call call("chown", path);
    if (!call.allowed())
        return -EIO;
    return error_or(info ? fchown(file_of(info)->fd, owner, group)
                         : lchown(in_backing(path).c_str(), owner, group));
}

int on_truncate(const char* path, off_t size, fuse_file_info* info)
{
    file_system_call call("truncate", path);
    if (!call.allowed())
        return -EIO;
    int fd = info ? file_of(info)->fd : open(in_backing(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // The new size is metadata, durable at once; pending data past it goes.
    int result = error_or(ftruncate(fd, size));
    if (result == 0) {
        if (std::vector<char>* content = unsynced.content_of(fd))
            content->resize(static_cast<std::size_t>(size));
    }
    if (!info)
        close(fd);
    return result;
}

int on_utimens(const char* path, const struct timespec times[2], fuse_file_info* info)
{
    file_system_call call("utimens", path);
    if (!call.allowed())
        return -EIO;
    return error_or(
        info ? futimens(file_of(info)->fd, times)
             : utimensat(AT_FDCWD, in_backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int on_create(const char* path, mode_t mode, fuse_file_info* info)
{
    file_system_call call("create", path);
    if (!call.allowed())
        return -EIO;
    struct stat existing;
    bool existed = lstat(in_backing(path).c_str(), &existing) == 0;
    int result = open_backing(path, info, info->flags | O_CREAT, mode);
    return existed ? result : made(result, path);
}

int on_open(const char* path, fuse_file_info* info)
{
    file_system_call call("open", path);
    if (!call.allowed())
        return -EIO;
    return open_backing(path, info, info->flags, 0);
}

int on_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    file_system_call call("read", path);
    if (!call.allowed())
        return -EIO;
    int fd = file_of(info)->fd;
    if (std::vector<char>* content = unsynced.content_of(fd)) {
        auto start = static_cast<std::size_t>(offset);
        if (start >= content->size())
            return 0;
        std::size_t length = std::min(size, content->size() - start);
        std::memcpy(buffer, content->data() + start, length);
        return static_cast<int>(length);
    }
    ssize_t got = pread(fd, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int on_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* info)
{
    file_system_call call("write", path);
    if (!call.allowed())
        return -EIO;
    open_file* open = file_of(info);
    std::vector<char>* content = unsynced.content_for_write(open->fd);
    if (!content)
        return -EIO;
    auto start = static_cast<std::size_t>(offset);
    if (content->size() < start + size)
        content->resize(start + size);
    std::memcpy(content->data() + start, data, size);
    if (open->sync_writes && unsynced.sync(open->fd, false) != 0)
        return -EIO;
    return static_cast<int>(size);
}

// Set with --without-fallocate.
bool without_fallocate = false;

// Space given to a file ahead of its data (a program that maps its new
// file): the zeros it adds are pending as written bytes are, until the
// file is synced.
int on_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* info)
{
    file_system_call call("fallocate", path);
    if (!call.allowed())
        return -EIO;
    if (mode != 0 || without_fallocate)
        return -EOPNOTSUPP;
    std::vector<char>* content = unsynced.content_for_write(file_of(info)->fd);
    if (!content)
        return -EIO;
    auto end = static_cast<std::size_t>(offset + length);
    if (content->size() < end)
        content->resize(end);
    return 0;
}

int on_statfs(const char* path, struct statvfs* status)
{
    file_system_call call("statfs", path);
    if (!call.allowed())
        return -EIO;
    return error_or(statvfs(in_backing(path).c_str(), status));
}

int on_flush(const char* path, fuse_file_info*)
{
    // Closing a file does not make its data durable.
    file_system_call call("flush", path);
    return call.allowed() ? 0 : -EIO;
}

int on_release(const char* path, fuse_file_info* info)
{
    file_system_call call("release", path);
    // Whatever the power did, the descriptor goes; its pending data has one
    // of its own.
    open_file* open = file_of(info);
    close(open->fd);
    open_files.erase(open);
    delete open;
    return call.allowed() ? 0 : -EIO;
}

int on_fsync(const char* path, int data_only, fuse_file_info* info)
{
    file_system_call call(data_only ? "fdatasync" : "fsync", path);
    if (!call.allowed())
        return -EIO;
    return unsynced.sync(file_of(info)->fd, data_only != 0);
}

int on_opendir(const char* path, fuse_file_info* info)
{
    file_system_call call("opendir", path);
    if (!call.allowed())
        return -EIO;
    DIR* listing = opendir(in_backing(path).c_str());
    if (!listing)
        return -errno;
    auto* folder = new open_folder{listing, in_backing(path)};
    open_folders.insert(folder);
    info->fh = reinterpret_cast<std::uint64_t>(folder);
    return 0;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* info,
               fuse_readdir_flags)
{
    file_system_call call("readdir", path);
    if (!call.allowed())
        return -EIO;
    // The whole folder in one go, so the offset is always 0.
    DIR* folder = folder_of(info)->listing;
    rewinddir(folder);
    errno = 0;
    while (dirent* entry = readdir(folder)) {
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &status, 0, fuse_fill_dir_flags(0)) != 0)
            break;
    }
    return -errno;
}

int on_releasedir(const char* path, fuse_file_info* info)
{
    file_system_call call("releasedir", path);
    closedir(folder_of(info)->listing);
    open_folders.erase(folder_of(info));
    delete folder_of(info);
    return call.allowed() ? 0 : -EIO;
}

int on_fsyncdir(const char* path, int data_only, fuse_file_info* info)
{
    // Metadata is durable at once unless the folders' changes wait for it.
    file_system_call call(data_only ? "fdatasyncdir" : "fsyncdir", path);
    if (!call.allowed())
        return -EIO;
    // The call may come without a path, for a folder that is open.
    if (entries)
        entries->synced(folder_of(info)->path);
    return 0;
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.access = on_access;
    ops.readlink = on_readlink;
    ops.mknod = on_mknod;
    ops.mkdir = on_mkdir;
    ops.unlink = on_unlink;
    ops.rmdir = on_rmdir;
    ops.symlink = on_symlink;
    ops.rename = on_rename;
    ops.link = on_link;
    ops.chmod = on_chmod;
    ops.chown = on_chown;
    ops.truncate = on_truncate;
    ops.utimens = on_utimens;
    ops.create = on_create;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.fallocate = on_fallocate;
    ops.statfs = on_statfs;
    ops.flush = on_flush;
    ops.release = on_release;
    ops.fsync = on_fsync;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.releasedir = on_releasedir;
    ops.fsyncdir = on_fsyncdir;
    return ops;
}

void reply(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A lazy unmount: the file-system loop then ends once the last file on the
// mount is closed.
void unmount()
{
    if (geteuid() == 0) {
        if (umount2(mount_point.c_str(), MNT_DETACH) != 0)
            std::perror("power_cut_fs: umount2");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", mount_point.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0)
        std::fprintf(stderr, "power_cut_fs: fusermount3 -u failed\n");
}

void read_commands()
{
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string command(line, std::strcspn(line, "\n"));
        std::lock_guard<std::mutex> hold(state_lock);
        if (command == "cut") {
            if (!power_cut)
                cut_power("cut after " + std::to_string(calls) + " calls");
            reply(cut_report);
        } else {
            reply("unknown command " + command);
        }
    }
    unmounting = true;
    unmount();
}

int usage()
{
    std::fprintf(stderr,
                 "usage: power_cut_fs [--cut-at N] [--unordered-entries] [--without-fallocate] "
                 "BACKING MOUNTPOINT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int next = 1;
    if (next + 1 < argc && std::strcmp(argv[next], "--cut-at") == 0) {
        char* end;
        cut_at = std::strtol(argv[next + 1], &end, 10);
        if (*end != '\0' || cut_at < 1)
            return usage();
        next += 2;
    }
    bool unordered_entries = next < argc && std::strcmp(argv[next], "--unordered-entries") == 0;
    if (unordered_entries)
        ++next;
    without_fallocate = next < argc && std::strcmp(argv[next], "--without-fallocate") == 0;
    if (without_fallocate)
        ++next;
    if (argc - next != 2)
        return usage();
    char* backing_path = realpath(argv[next], nullptr);
    char* mount_path = realpath(argv[next + 1], nullptr);
    if (!backing_path || !mount_path) {
        std::perror("power_cut_fs");
        return 2;
    }
    backing = backing_path;
    mount_point = mount_path;
    std::free(backing_path);
    std::free(mount_path);
    if (unordered_entries) {
        // Beside the backing folder, on its file system: what comes back
        // after the cut is the backing folder alone.
        std::string stash = backing + ".entries-XXXXXX";
        if (!mkdtemp(&stash[0])) {
            std::perror("power_cut_fs: mkdtemp");
            return 2;
        }
        entries = std::make_unique<unsynced_entries>(stash);
    }

    char program_name[] = "power_cut_fs";
    char* fuse_argv[] = {program_name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
    fuse_operations ops = operations();
    fuse* file_system = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!file_system)
        return 1;
    // libfuse has said why on standard error.
    if (fuse_mount(file_system, mount_point.c_str()) != 0) {
        fuse_destroy(file_system);
        return 3;
    }
    reply("mounted");
    std::thread(read_commands).detach();
    int result = fuse_loop(file_system);
    // The kernel can end the connection under a read that already took a
    // request (ECONNABORTED instead of ENODEV) when the unmount races it;
    // once the unmount was asked for, that is the end it asked for.
    if (result != 0) {
        std::fprintf(stderr, "power_cut_fs: the file-system loop ended with %s%s\n",
                     std::strerror(result < 0 ? -result : result),
                     unmounting ? ", after the unmount" : "");
        if (unmounting)
            result = 0;
    }
    fuse_unmount(file_system);
    {
        std::lock_guard<std::mutex> hold(state_lock);
        if (!power_cut && !unsynced.sync_all())
            std::fprintf(stderr, "power_cut_fs: can't write out the unsynced data\n");
        entries.reset(); // what the folders did is kept, cut or not
        for (open_file* open : open_files) {
            close(open->fd);
            delete open;
        }
        open_files.clear();
        for (open_folder* folder : open_folders) {
            closedir(folder->listing);
            delete folder;
        }
        open_folders.clear();
    }
    fuse_destroy(file_system);
    return result == 0 ? 0 : 1;
}
