// The file system on POSIX systems.
#include "ts_file_system.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_metadata_posix.h"
#include "ts_signals.h"
#include "ts_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tessra {

namespace {

// Sizes are 32-bit words in the packed header, so no larger file can be a
// save of either form.
constexpr std::uint64_t max_file_size = 0xFFFFFFFFull;

// One write() moves at most 0x7ffff000 bytes on Linux; blocks of 1 GiB
// keep every call well inside that.
constexpr std::size_t max_write_block = std::size_t(1) << 30;

// From this many bytes written since the last time, a replacement's data is
// sent on to the disk while the rest is still being made.
constexpr std::uint64_t write_out_every = std::uint64_t(2) << 20;

// Names tried for a temporary file before giving up.
constexpr int temp_name_attempts = 100;

// Symbolic links followed at most, as the kernel does.
constexpr int max_link_hops = 40;

// What an input of unknown length is first read into: most /proc and sysfs
// files are shorter.
constexpr std::size_t first_read_block = 65536;

// The benchmark builds the tool once without mapping its outputs, to set
// the mapped output beside the one written with write(); nothing else
// leaves the mapping out.
#ifdef TESSRA_WITHOUT_MAPPED_OUTPUT
constexpr bool map_outputs = false;
#else
constexpr bool map_outputs = true;
#endif

// The power-cut test builds the tool once without syncing, to show that it
// notices the loss; nothing else leaves the syncs out.
#ifdef TESSRA_WITHOUT_SYNC
constexpr bool sync_to_disk = false;
#else
constexpr bool sync_to_disk = true;
#endif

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

// ---------------------------------------------------------------------------
// Readers

class ts_mmap_reader_posix;
class ts_file_writer_posix;

// The readers that hold a mapping, so that open_writer can refuse their
// files (a mapped input must not be replaced under the tool's own feet),
// and so that the SIGBUS handler can tell their pages.
ts_mmap_reader_posix* mapped_readers = nullptr;
std::size_t mapped_page_size = 0;

// Writers whose temporary file is not yet in place; the signal handler
// walks this list, so it only changes under a signal_block.
ts_file_writer_posix* pending_writers = nullptr;
unsigned open_writers = 0;

// Writers whose output is mapped, so that the SIGBUS handler can tell their
// pages; it only changes under a signal_block.
ts_file_writer_posix* mapped_writers = nullptr;

void update_signal_actions()
{
    tessra::update_signal_actions(open_writers > 0,
                                  mapped_readers != nullptr || mapped_writers != nullptr);
}

class ts_mmap_reader_posix : public ts_reader {
public:
    // Takes over `fd` and the mapping `view`.
    ts_mmap_reader_posix(int fd, void* view, std::size_t size, dev_t device, ino_t inode)
        : fd_(fd), view_(view), size_(size), device_(device), inode_(inode)
    {
        data = cursor = static_cast<const unsigned char*>(view);
        end = data + size;
        signal_block block;
        next_ = mapped_readers;
        mapped_readers = this;
        update_signal_actions();
    }

    ~ts_mmap_reader_posix() override
    {
        {
            signal_block block;
            ts_mmap_reader_posix** link = &mapped_readers;
            while (*link != this)
                link = &(*link)->next_;
            *link = next_;
            update_signal_actions();
        }
        TS_CHECK(munmap(view_, size_) == 0);
        close(fd_); // opened for reading: a failed close loses nothing
    }

    bool intact() const override
    {
        struct stat file;
        return !lost_page_ && fstat(fd_, &file) == 0 &&
               static_cast<std::uint64_t>(file.st_size) >= size_;
    }

    // A file cut short by another process while it is mapped makes a read
    // of its lost pages raise SIGBUS, which would kill the run. The handler
    // maps a page of zeros there instead, so the read goes on, and marks
    // the reader: the conversion then fails as the input is not intact.
    // True when `address` was a page of a mapped input, which now reads as
    // zeros.
    static bool replace_page_at(const void* address)
    {
        const auto* byte = static_cast<const unsigned char*>(address);
        for (ts_mmap_reader_posix* reader = mapped_readers; reader; reader = reader->next_) {
            if (byte < reader->data || byte >= reader->end)
                continue;
            std::size_t offset = std::size_t(byte - reader->data) & ~(mapped_page_size - 1);
            void* page = const_cast<unsigned char*>(reader->data) + offset;
            if (mmap(page, mapped_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                     0) == MAP_FAILED)
                return false;
            reader->lost_page_ = true;
            return true;
        }
        return false;
    }

    ts_mmap_reader_posix(const ts_mmap_reader_posix&) = delete;
    ts_mmap_reader_posix& operator=(const ts_mmap_reader_posix&) = delete;

    static bool is_mapped(const struct stat& file)
    {
        for (const ts_mmap_reader_posix* reader = mapped_readers; reader; reader = reader->next_)
            if (reader->device_ == file.st_dev && reader->inode_ == file.st_ino)
                return true;
        return false;
    }

private:
    int fd_;
    void* view_;
    std::size_t size_;
    dev_t device_;
    ino_t inode_;
    ts_mmap_reader_posix* next_ = nullptr;
    volatile bool lost_page_ = false;
};

// Reads `fd` to its end, whatever size the file claims: files made up as
// they are read (/proc, sysfs, some FUSE files) say 0 or a page. `size` is
// what fstat says, a first guess; one byte more lets the read that finds
// the end need no larger buffer.
std::unique_ptr<ts_reader> read_to_end(int fd, std::size_t size)
{
    std::size_t capacity = std::max(size + 1, first_read_block);
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    std::size_t done = 0;
    while (buffer) {
        ssize_t got = read(fd, buffer + done, capacity - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            break;
        if (got < 0 || done + static_cast<std::size_t>(got) > max_file_size) {
            std::free(buffer);
            return nullptr;
        }
        done += static_cast<std::size_t>(got);
        if (done == capacity) {
            // Never beyond the largest input plus the byte that shows it
            // goes on.
            std::uint64_t larger =
                std::min<std::uint64_t>(std::uint64_t(capacity) * 2, max_file_size + 1);
            if (larger > SIZE_MAX) {
                std::free(buffer);
                return nullptr;
            }
            auto* grown = static_cast<unsigned char*>(std::realloc(buffer, std::size_t(larger)));
            if (!grown)
                std::free(buffer);
            buffer = grown;
            capacity = std::size_t(larger);
        }
    }
    if (!buffer)
        return nullptr;
    auto* reader = new (std::nothrow) ts_temp_reader(buffer, done);
    if (!reader)
        std::free(buffer);
    return std::unique_ptr<ts_reader>(reader);
}

// Takes over `fd` when it gives a reader; null when the file cannot be
// mapped (it may still be read), with `fd` left open.
std::unique_ptr<ts_reader> map_whole(int fd, const struct stat& file, std::size_t page_size)
{
    auto size = static_cast<std::size_t>(file.st_size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED)
        return nullptr;
    mapped_page_size = page_size;
    auto* reader =
        new (std::nothrow) ts_mmap_reader_posix(fd, view, size, file.st_dev, file.st_ino);
    if (!reader) {
        TS_CHECK(munmap(view, size) == 0);
        return nullptr;
    }
    return std::unique_ptr<ts_reader>(reader);
}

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
struct posix_output {
    int fd = -1; // -1 once committed
    bool in_place = false;
    bool replacing = false; // replaces an existing file, which is then synced
    bool failed = false;
    std::uint64_t position = 0;
    std::uint64_t written_out = 0; // sent on to the disk up to here
    bool pending = false;          // the file has the name temp_path
    std::string temp_path;
    std::string target_path;
    unsigned char* map = nullptr; // the output's pages, from map_output()
    std::size_t map_length = 0;
    volatile bool lost_page = false;
    ts_fault_ahead* helpers = nullptr; // faulting the mapped pages in
};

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
            out.failed = true;
            break;
        }
        next += put;
        size -= static_cast<std::size_t>(put);
        out.position += static_cast<std::uint64_t>(put);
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
// `view`. The blocks are the file's before a byte is made: a full disk, a
// quota or a size limit (SIGXFSZ is ignored while writing) fails now, and
// writing the memory later cannot fail for want of room.
ts_writer::map_result reserve_and_map(posix_output& out, std::size_t length, void*& view)
{
    int result;
    do
        result = fallocate(out.fd, 0, 0, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return ts_writer::map_result::refused;
        out.failed = true;
        return ts_writer::map_result::failed;
    }
    view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd, 0);
    if (view == MAP_FAILED) {
        // Written with write() instead, from an empty file again.
        if (ftruncate(out.fd, 0) == 0)
            return ts_writer::map_result::refused;
        out.failed = true;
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
bool data_on_disk(const posix_output& out)
{
    return !out.failed && (!out.replacing || sync_file(out.fd));
}

// Links the open file that `via` names to a new temporary name beside
// `target`; that name, or none.
std::optional<std::string> link_beside(const std::string& target, const std::string& via)
{
    std::string prefix = temp_prefix(target);
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        std::string temp_path = prefix + temp_suffix();
        if (linkat(AT_FDCWD, via.c_str(), AT_FDCWD, temp_path.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return temp_path;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// The writer: the steps above over its output, and the lists that the signal
// handler walks.
class ts_file_writer_posix : public ts_writer {
public:
    // Opens: writes in place through `fd`, which it takes over.
    explicit ts_file_writer_posix(int fd)
    {
        out_.fd = fd;
        out_.in_place = true;
        signal_block block;
        opened();
    }

    // Opens: takes over `fd`, the new file for `target_path`: an unnamed one
    // when `temp_path` is empty, otherwise the temporary file at
    // `temp_path`, which this writer now owns. `replacing` says that it will
    // replace an existing file, which is then synced to disk. Call under a
    // signal_block.
    ts_file_writer_posix(int fd, std::string temp_path, std::string target_path, bool replacing)
    {
        out_.fd = fd;
        out_.replacing = replacing;
        out_.target_path = std::move(target_path);
        if (!temp_path.empty())
            list_pending(std::move(temp_path));
        opened();
    }

    // Discards an output that was not committed.
    ~ts_file_writer_posix() override
    {
        end_mapping();
        // The output is being discarded, so a failing close changes nothing.
        // An unnamed file goes with its descriptor.
        if (out_.fd >= 0)
            close(out_.fd);
        signal_block block;
        if (out_.pending) {
            unlink(out_.temp_path.c_str());
            unlist();
        }
        --open_writers;
        update_signal_actions();
    }

    ts_file_writer_posix(const ts_file_writer_posix&) = delete;
    ts_file_writer_posix& operator=(const ts_file_writer_posix&) = delete;

    bool in_place() const override { return out_.in_place; }

    bool write_bytes(const void* bytes, std::size_t size) override
    {
        write_all(out_, static_cast<const unsigned char*>(bytes), size);
        write_out_behind(out_);
        return !out_.failed;
    }

    bool seek(std::uint32_t position) override
    {
        if (lseek(out_.fd, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position))
            return false;
        out_.position = position;
        return true;
    }

    std::uint32_t tell() override { return static_cast<std::uint32_t>(out_.position); }

    map_result map_output(std::size_t length, unsigned char*& data, bool fault_ahead) override
    {
        data = nullptr;
        if (!map_outputs || out_.in_place || out_.failed || out_.map || out_.position != 0 ||
            length == 0)
            return map_result::refused;
        void* view = nullptr;
        map_result reserved = reserve_and_map(out_, length, view);
        if (reserved != map_result::mapped)
            return reserved;
        signal_block block;
        static const long page_size = sysconf(_SC_PAGESIZE);
        TS_CHECK(page_size > 0);
        mapped_page_size = static_cast<std::size_t>(page_size);
        out_.map = static_cast<unsigned char*>(view);
        out_.map_length = length;
        next_mapped_ = mapped_writers;
        mapped_writers = this;
        update_signal_actions();
        data = out_.map;
        if (fault_ahead)
            out_.helpers = start_fault_ahead(out_.map, length);
        return map_result::mapped;
    }

    bool unmap_output(std::size_t length) override
    {
        if (!out_.map || length > out_.map_length)
            return false;
        bool unmapped = end_mapping();
        bool ok = unmapped && !out_.lost_page;
        // The file's data is in its pages now, which the sync of a
        // replacement writes out as it does written bytes.
        ok = ok &&
             (length == out_.map_length || ftruncate(out_.fd, static_cast<off_t>(length)) == 0);
        out_.position = length;
        out_.failed = out_.failed || !ok;
        return ok;
    }

    // A page of a mapped output that the file system could not keep (a
    // copy-on-write file system out of room despite fallocate) raises
    // SIGBUS when written. The handler maps a page of zeros there, so the
    // run goes on to its end, and marks the writer: the output is then
    // discarded and the run fails as on a full disk. True when `address`
    // was a page of a mapped output.
    static bool replace_page_at(const void* address)
    {
        const auto* byte = static_cast<const unsigned char*>(address);
        for (ts_file_writer_posix* writer = mapped_writers; writer; writer = writer->next_mapped_) {
            posix_output& out = writer->out_;
            if (byte < out.map || byte >= out.map + out.map_length)
                continue;
            std::size_t offset = std::size_t(byte - out.map) & ~(mapped_page_size - 1);
            if (mmap(out.map + offset, mapped_page_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                return false;
            out.lost_page = true;
            return true;
        }
        return false;
    }

    bool finish() override
    {
        if (out_.fd < 0)
            return false;
        bool ok = data_on_disk(out_);
        if (out_.in_place) {
            ok = close(out_.fd) == 0 && ok;
            out_.fd = -1;
            return ok;
        }
        // A failing close can mean lost data (a full disk on a network or
        // delayed-allocation file system), so it fails the write. The file
        // stays open until it has its name, and for the folder's sync, so a
        // copy of its descriptor is what is closed here.
        int copy = fcntl(out_.fd, F_DUPFD_CLOEXEC, 0);
        ok = copy >= 0 && close(copy) == 0 && ok;
        int fd = out_.fd;
        out_.fd = -1;
        return commit(fd, ok);
    }

    // Called from the signal handler.
    static void remove_pending_files()
    {
        for (const ts_file_writer_posix* writer = pending_writers; writer; writer = writer->next_)
            unlink(writer->out_.temp_path.c_str());
    }

private:
    // Puts the complete file `fd` in place, when `ok`, or removes it, and
    // closes it. From here a signal either comes before the rename, and the
    // run ends by it with the old file kept, or after, and waits for the run
    // to end with the new file in place.
    bool commit(int fd, bool ok)
    {
        signal_block block;
        if (ok)
            ok = put_in_place(fd);
        if (!ok && out_.pending)
            unlink(out_.temp_path.c_str());
        if (out_.pending)
            unlist();
        if (!ok) {
            close(fd);
            return false;
        }
        block.hold_until_exit();
        // The rename is on disk only once the folder is. Should that fail,
        // the new file is in place but may not survive a power cut, which
        // is reported as a failed write.
        ok = !out_.replacing || sync_folder(folder_of(out_.target_path), fd);
        close(fd); // its data is written and, for a replacement, synced
        return ok;
    }

    // Gives the complete file `fd` the target's name. Call under a
    // signal_block.
    bool put_in_place(int fd)
    {
        if (out_.pending)
            return rename(out_.temp_path.c_str(), out_.target_path.c_str()) == 0;
        std::string via = descriptor_link(fd);
        // A new file takes its name at once, unless another file has come to
        // the path meanwhile, which it then replaces.
        if (!out_.replacing && linkat(AT_FDCWD, via.c_str(), AT_FDCWD, out_.target_path.c_str(),
                                      AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (!out_.replacing && errno != EEXIST)
            return false;
        // A link never replaces a file, a rename does: the file gets a
        // temporary name beside the target first, for the two calls until
        // the rename.
        std::optional<std::string> temp_path = link_beside(out_.target_path, via);
        if (!temp_path)
            return false;
        list_pending(std::move(*temp_path));
        return rename(out_.temp_path.c_str(), out_.target_path.c_str()) == 0;
    }

    // Unmaps the output, if it is mapped; false when that fails.
    bool end_mapping()
    {
        if (!out_.map)
            return true;
        stop_fault_ahead(out_.helpers);
        out_.helpers = nullptr;
        signal_block block;
        ts_file_writer_posix** link = &mapped_writers;
        while (*link != this)
            link = &(*link)->next_mapped_;
        *link = next_mapped_;
        update_signal_actions();
        bool ok = munmap(out_.map, out_.map_length) == 0;
        out_.map = nullptr;
        return ok;
    }

    // Call under a signal_block.
    void opened()
    {
        ++open_writers;
        update_signal_actions();
    }

    // The file now has a name that the signal handler removes. Call under
    // a signal_block.
    void list_pending(std::string temp_path)
    {
        out_.temp_path = std::move(temp_path);
        next_ = pending_writers;
        pending_writers = this;
        out_.pending = true;
    }

    void unlist()
    {
        ts_file_writer_posix** link = &pending_writers;
        while (*link != this)
            link = &(*link)->next_;
        *link = next_;
        out_.pending = false;
    }

    posix_output out_;
    ts_file_writer_posix* next_ = nullptr;        // in pending_writers
    ts_file_writer_posix* next_mapped_ = nullptr; // in mapped_writers
};

} // namespace

void remove_pending_files()
{
    ts_file_writer_posix::remove_pending_files();
}

bool replace_lost_page(const void* address)
{
    return ts_mmap_reader_posix::replace_page_at(address) ||
           ts_file_writer_posix::replace_page_at(address);
}

namespace {

enum class open_result { opened, path_not_found, failed };

bool is_path_not_found(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// How one step along a chain of symbolic links ended.
enum class link_step { followed, not_a_link, broken };

// One step along a chain of symbolic links, by their text: `file` gets the
// status of what `current` names and `lookup_error` is 0, or `lookup_error`
// says why there is none; where `current` is a link, it becomes the name
// the link's text gives. Both walks of a chain take their steps here, each
// under its own bound.
link_step follow_link(std::string& current, struct stat& file, int& lookup_error)
{
    lookup_error = lstat(current.c_str(), &file) == 0 ? 0 : errno;
    if (lookup_error != 0 || !S_ISLNK(file.st_mode))
        return link_step::not_a_link;
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return link_step::broken;
    std::string next(target, static_cast<std::size_t>(length));
    current = next[0] == '/' ? next : folder_of(current) + next;
    return link_step::followed;
}

// The file that `path` finally names, following symbolic links by their
// text. `file` gets that file's status and `lookup_error` is 0, or
// `lookup_error` says why there is none. None for a link loop. Only used
// where the kernel has already followed the same links.
std::optional<std::string> resolve_links(const char* path, struct stat& file, int& lookup_error)
{
    std::string current = path;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        link_step step = follow_link(current, file, lookup_error);
        if (step == link_step::not_a_link)
            return current;
        if (step == link_step::broken)
            return std::nullopt;
    }
    return std::nullopt;
}

// The number that `text` spells in decimal, or -1.
int descriptor_number(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return -1;
    long fd = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9')
            return -1;
        fd = fd * 10 + (digit - '0');
    }
    return fd <= INT_MAX ? static_cast<int>(fd) : -1;
}

// Whether `folder`, whatever links lead to it, is this process's folder of
// descriptors: /proc/PID/fd, or /proc/PID/task/TID/fd of one of its
// threads, which share its descriptors. /dev/fd, /proc/self/fd and
// /proc/thread-self/fd lead there.
bool is_own_descriptor_folder(const std::string& folder)
{
    char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (!real)
        return false;
    std::string resolved = real;
    std::free(real);
    std::string own = "/proc/" + std::to_string(getpid());
    if (resolved == own + "/fd")
        return true;
    std::string task = own + "/task/";
    if (resolved.compare(0, task.size(), task) != 0 || resolved.size() < task.size() + 4 ||
        resolved.compare(resolved.size() - 3, 3, "/fd") != 0)
        return false;
    return descriptor_number(resolved.substr(task.size(), resolved.size() - task.size() - 3)) >= 0;
}

// The descriptor of this process that `path` reaches, as it stands or
// through any chain of symbolic links (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, /proc/thread-self/fd/N, /proc/PID/fd/N, a link to one of
// those), or -1. Opening such a path anew would open the file behind the
// descriptor from its start, or fail for a pipe or a socket; replacing it
// would write to a file that the descriptor no longer reaches.
int named_descriptor(const char* path)
{
    static const char* const streams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    std::string current = path;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        for (int fd = 0; fd < 3; ++fd)
            if (current == streams[fd])
                return fd;
        std::string folder = folder_of(current);
        int fd = descriptor_number(current.substr(folder.size()));
        if (fd >= 0 && (folder == "/dev/fd/" || folder == "/proc/self/fd/" ||
                        is_own_descriptor_folder(folder)))
            return fd;
        struct stat file;
        int lookup_error;
        if (follow_link(current, file, lookup_error) != link_step::followed)
            return -1;
    }
    return -1;
}

std::unique_ptr<ts_writer> write_in_place(int fd, open_result& result)
{
    auto* writer = new (std::nothrow) ts_file_writer_posix(fd);
    if (!writer) {
        close(fd);
        return nullptr;
    }
    result = open_result::opened;
    return std::unique_ptr<ts_writer>(writer);
}

// A writer on the process's descriptor `named`, at its current position,
// appending where it appends.
std::unique_ptr<ts_writer> write_through_descriptor(int named, open_result& result)
{
    int fd = fcntl(named, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr; // not open
    int flags = fcntl(fd, F_GETFL);
    struct stat file;
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &file) != 0 ||
        (S_ISREG(file.st_mode) && ts_mmap_reader_posix::is_mapped(file))) {
        close(fd);
        return nullptr;
    }
    return write_in_place(fd, result);
}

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

// A new file beside `target` that will replace it: unnamed where the file
// system allows, otherwise a temporary file. `old` describes the file being
// replaced, open as `old_fd`, or is null when there is none.
std::unique_ptr<ts_writer> open_replacement(const std::string& target, int old_fd,
                                            const struct stat* old, open_result& result)
{
    // A new file is made as any program makes one, so that the kernel
    // gives it the umask or the folder's default ACL. A replacement stays
    // private until it carries what was set on the old save.
    mode_t mode = old ? 0600 : 0666;
    std::string temp_path;

    signal_block block;
    int fd = open_unnamed(folder_of(target), mode);
    if (fd < 0) {
        fd = open_temporary(target, mode, temp_path);
        if (fd < 0) {
            result = is_path_not_found(errno) ? open_result::path_not_found : open_result::failed;
            return nullptr;
        }
    }
    // Before the data: some flags (No_COW) take only on an empty file.
    bool ok = !old || posix::copy_metadata(old_fd, *old, fd);
    ts_file_writer_posix* writer = nullptr;
    if (ok)
        writer = new (std::nothrow) ts_file_writer_posix(fd, temp_path, target, old != nullptr);
    if (!writer) {
        close(fd);
        if (!temp_path.empty())
            unlink(temp_path.c_str());
        result = open_result::failed;
        return nullptr;
    }
    result = open_result::opened;
    return std::unique_ptr<ts_writer>(writer);
}

// A path with no file name ("", "saves/") names no file to write, and one
// whose last name is "." or ".." names a folder.
bool names_a_file(const char* path)
{
    std::string whole = path;
    std::string name = whole.substr(folder_of(whole).size());
    return !name.empty() && name != "." && name != "..";
}

std::unique_ptr<ts_writer> create_writer(const char* path, open_result& result)
{
    result = open_result::failed;
    int named = named_descriptor(path);
    if (named >= 0)
        return write_through_descriptor(named, result);
    if (!names_a_file(path))
        return nullptr;
    // The kernel opens the target, following its links with its own rules
    // (fs.protected_symlinks refuses links planted in shared folders), and
    // refuses a file that this process may not write: a read-only save is
    // not replaced. A FIFO waits here for its reader, as any writer would.
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (!is_path_not_found(errno))
            return nullptr;
        // No file yet. A link to where one is to be made has passed the
        // kernel's rules (a link it may not follow gives EACCES), so the
        // file is made where it points.
        struct stat file;
        int lookup_error;
        std::optional<std::string> target = resolve_links(path, file, lookup_error);
        if (!target || !names_a_file(target->c_str()) || !is_path_not_found(lookup_error))
            return nullptr;
        return open_replacement(*target, -1, nullptr, result);
    }
    struct stat file;
    if (fstat(fd, &file) != 0) {
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(file.st_mode)) {
        // A device or FIFO is written where it is: it cannot be replaced,
        // and removing or re-moding /dev/null would be damage.
        return write_in_place(fd, result);
    }
    std::unique_ptr<ts_writer> writer;
    // The path that names the very file the kernel opened, through the same
    // links, so that the rename replaces it and not a link.
    struct stat named_file;
    int lookup_error = 0;
    std::optional<std::string> target;
    if (!ts_mmap_reader_posix::is_mapped(file))
        target = resolve_links(path, named_file, lookup_error);
    if (target && lookup_error == 0 && named_file.st_dev == file.st_dev &&
        named_file.st_ino == file.st_ino)
        writer = open_replacement(*target, fd, &file, result);
    // Opened to be allowed, and for what the new file copies of it: nothing
    // was written.
    close(fd);
    return writer;
}

bool make_folder(const char* path)
{
    struct stat file;
    if (stat(path, &file) == 0)
        return S_ISDIR(file.st_mode);
    return mkdir(path, 0777) == 0 || errno == EEXIST;
}

} // namespace

bool ts_file_system::opens_unseen(const char* path)
{
    if (named_descriptor(path) >= 0)
        return false;
    struct stat file;
    if (stat(path, &file) == 0)
        return S_ISREG(file.st_mode);
    return is_path_not_found(errno);
}

void write_message_line(const char* line, std::size_t length)
{
    std::fwrite(line, 1, length, stderr);
}

ts_file_system& ts_file_system::get()
{
    static ts_file_system instance;
    return instance;
}

std::size_t ts_file_system::mapping_granularity()
{
    static const long page_size = sysconf(_SC_PAGESIZE);
    TS_CHECK(page_size > 0);
    return static_cast<std::size_t>(page_size);
}

std::unique_ptr<ts_reader> ts_file_system::open_reader(const char* path)
{
    release_commit_hold();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; regular
    // files ignore the flag.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat file;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        static_cast<std::uint64_t>(file.st_size) > max_file_size) {
        close(fd);
        return nullptr;
    }
    auto size = static_cast<std::size_t>(file.st_size);
    // Mapping costs a few system calls and page faults; below one mapping
    // unit a single read is cheaper. A mapped file keeps its descriptor, to
    // tell later whether it was cut short. A file that refuses to be mapped
    // (sysfs, some FUSE files) is read instead.
    if (size >= mapping_granularity()) {
        std::unique_ptr<ts_reader> mapped = map_whole(fd, file, mapping_granularity());
        if (mapped)
            return mapped;
    }
    std::unique_ptr<ts_reader> reader = read_to_end(fd, size);
    close(fd); // opened for reading: a failed close loses nothing
    return reader;
}

std::unique_ptr<ts_writer> ts_file_system::open_writer(const char* path)
{
    release_commit_hold();
    open_result result;
    std::unique_ptr<ts_writer> writer = create_writer(path, result);
    if (writer || result != open_result::path_not_found)
        return writer;
    std::optional<std::string> folder = folder_part(path);
    if (!folder || !make_folders(*folder))
        return nullptr;
    return create_writer(path, result);
}

bool ts_file_system::names_a_file(const char* path)
{
    return tessra::names_a_file(path);
}

std::optional<std::string> ts_file_system::folder_part(const char* path)
{
    std::string folder = folder_of(path);
    if (folder.size() >= PATH_MAX)
        return std::nullopt;
    return folder;
}

bool ts_file_system::folder_exists(const std::string& path)
{
    struct stat file;
    return stat(path.c_str(), &file) == 0 && S_ISDIR(file.st_mode);
}

bool ts_file_system::make_folders(const std::string& folder_path)
{
    std::string prefix = folder_path;
    // Position 0 is skipped: the empty prefix before a leading "/" is the
    // root, which always exists.
    for (std::size_t i = 1; i < prefix.size(); ++i) {
        if (prefix[i] != '/')
            continue;
        prefix[i] = '\0';
        bool made = make_folder(prefix.c_str());
        prefix[i] = '/';
        if (!made)
            return false;
    }
    return make_folder(prefix.c_str());
}

} // namespace tessra
