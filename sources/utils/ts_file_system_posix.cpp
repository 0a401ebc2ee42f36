// The file system on POSIX systems: the readers, the choice of writer for a
// path, folders and the ts_file_system methods. Below it, each with its
// header: the writer, its temporary names and its commit
// (ts_writer_posix.h), the chain of symbolic links and the process's own
// descriptors (ts_links_posix.h), the errors' words and the syncs
// (ts_disk_posix.h); what a replacement keeps of the old save
// (ts_metadata_posix.h) is the writer's.
#include "ts_file_system_posix.h"
#include "ts_disk_posix.h"
#include "ts_links_posix.h"
#include "ts_list.h"
#include "ts_messages.h"
#include "ts_signals.h"
#include "ts_writer_posix.h"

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

// What an input of unknown length is first read into: most /proc and sysfs
// files are shorter.
constexpr std::size_t first_read_block = 65536;

} // namespace

// ---------------------------------------------------------------------------
// Readers

namespace {

class ts_mmap_reader_posix;

// The readers that hold a mapping, so that a writer can refuse their files:
// a mapped input must not be replaced under the tool's own feet.
ts_list<ts_mmap_reader_posix> mapped_readers;

class ts_mmap_reader_posix : public ts_reader, public ts_list_node<ts_mmap_reader_posix> {
public:
    // Takes over `fd` and the mapping `view`.
    ts_mmap_reader_posix(int fd, void* view, std::size_t size, dev_t device, ino_t inode)
        : fd_(fd), view_(view), size_(size), device_(device), inode_(inode)
    {
        data = cursor = static_cast<const unsigned char*>(view);
        end = data + size;
        // A file cut short by another process while it is mapped makes a
        // read of its lost pages raise SIGBUS, which would kill the run.
        // The handler maps a page of zeros there instead, so the read goes
        // on, and marks the range: the conversion then fails as the input
        // is not intact.
        range_.start = static_cast<unsigned char*>(view);
        range_.size = size;
        signal_block block;
        mapped_readers.push(*this);
        watch_mapped_range(range_);
    }

    ~ts_mmap_reader_posix() override
    {
        {
            signal_block block;
            unwatch_mapped_range(range_);
            mapped_readers.remove(*this);
        }
        TS_CHECK(munmap(view_, size_) == 0);
        close(fd_); // opened for reading: a failed close loses nothing
    }

    bool intact() const override
    {
        struct stat file;
        return !range_.lost_page.load() && fstat(fd_, &file) == 0 &&
               static_cast<std::uint64_t>(file.st_size) >= size_;
    }

    ts_mmap_reader_posix(const ts_mmap_reader_posix&) = delete;
    ts_mmap_reader_posix& operator=(const ts_mmap_reader_posix&) = delete;

    static bool is_mapped(const struct stat& file)
    {
        for (const ts_mmap_reader_posix* reader = mapped_readers.first(); reader;
             reader = ts_list<ts_mmap_reader_posix>::after(*reader))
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
    ts_mapped_range range_;
};

} // namespace

namespace {

// Reads `fd` to its end, whatever size the file claims: files made up as
// they are read (/proc, sysfs, some FUSE files) say 0 or a page. `size` is
// what fstat says, a first guess; one byte more lets the read that finds
// the end need no larger buffer.
std::unique_ptr<ts_reader> read_to_end(int fd, std::size_t size, ts_failure& why)
{
    why = ts_failure::out_of_memory;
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
            why = got < 0 ? failure_of_error(errno) : ts_failure::too_large_to_read;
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
                return nullptr; // no address space for it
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
std::unique_ptr<ts_reader> map_whole(int fd, const struct stat& file)
{
    auto size = static_cast<std::size_t>(file.st_size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED)
        return nullptr;
    auto* reader =
        new (std::nothrow) ts_mmap_reader_posix(fd, view, size, file.st_dev, file.st_ino);
    if (!reader) {
        TS_CHECK(munmap(view, size) == 0);
        return nullptr;
    }
    return std::unique_ptr<ts_reader>(reader);
}

} // namespace

namespace {

// The writer over the output that the POSIX writer's opener gives: the
// writer's protocol (make_file_writer) sits below the file system, beside
// the steps, and the openers hand up what they opened.
std::unique_ptr<ts_writer> writer_over(std::unique_ptr<ts_output> out, open_result& result,
                                       ts_failure& why)
{
    if (!out)
        return nullptr;
    std::unique_ptr<ts_writer> writer = make_file_writer(std::move(out));
    if (writer) {
        result = open_result::opened;
    } else {
        result = open_result::failed;
        why = ts_failure::out_of_memory;
    }
    return writer;
}

// A writer that writes through `fd` where it is, taking it over; null only
// for want of memory.
std::unique_ptr<ts_writer> write_in_place(int fd, open_result& result)
{
    ts_failure why = ts_failure::out_of_memory;
    return writer_over(in_place_output(fd), result, why);
}

// A writer of a new file that will replace `target` (replacement_output).
std::unique_ptr<ts_writer> open_replacement(const std::string& target, int old_fd,
                                            const struct stat* old, open_result& result,
                                            ts_failure& why)
{
    signal_block block;
    return writer_over(replacement_output(target, old_fd, old, result, why), result, why);
}

// A writer on the process's descriptor `named`, at its current position,
// appending where it appends.
std::unique_ptr<ts_writer> write_through_descriptor(int named, open_result& result, ts_failure& why)
{
    int fd = fcntl(named, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        why = failure_of_error(errno); // not open: EBADF
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    struct stat file;
    if (flags < 0 || fstat(fd, &file) != 0)
        why = failure_of_error(errno);
    else if ((flags & O_ACCMODE) == O_RDONLY)
        why = ts_failure::not_open_for_writing;
    else if (S_ISREG(file.st_mode) && ts_mmap_reader_posix::is_mapped(file))
        why = ts_failure::own_input;
    else
        return write_in_place(fd, result);
    close(fd);
    return nullptr;
}

} // namespace

// A path with no file name ("", "saves/") names no file to write, and one
// whose last name is "." or ".." names a folder.
bool names_a_file(const char* path)
{
    std::string whole = path;
    std::string name = whole.substr(folder_of(whole).size());
    return !name.empty() && name != "." && name != "..";
}

std::unique_ptr<ts_writer> create_writer(const char* path, open_result& result, ts_failure& why)
{
    result = open_result::failed;
    // write_in_place fails only for want of memory.
    why = ts_failure::out_of_memory;
    int named = named_descriptor(path);
    if (named >= 0)
        return write_through_descriptor(named, result, why);
    if (!names_a_file(path)) {
        why = ts_failure::names_no_file;
        return nullptr;
    }
    // The kernel opens the target, following its links with its own rules
    // (fs.protected_symlinks refuses links planted in shared folders), and
    // refuses a file that this process may not write: a read-only save is
    // not replaced. A FIFO waits here for its reader, as any writer would.
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = failure_of_error(errno);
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
        return open_replacement(*target, -1, nullptr, result, why);
    }
    struct stat file;
    if (fstat(fd, &file) != 0) {
        why = failure_of_error(errno);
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
    if (ts_mmap_reader_posix::is_mapped(file))
        why = ts_failure::own_input;
    else
        target = resolve_links(path, named_file, lookup_error);
    if (target && lookup_error == 0 && named_file.st_dev == file.st_dev &&
        named_file.st_ino == file.st_ino)
        writer = open_replacement(*target, fd, &file, result, why);
    else if (why != ts_failure::own_input)
        // The path's links failed, or led elsewhere once the file was open.
        why = lookup_error != 0 ? failure_of_error(lookup_error) : ts_failure::other;
    // Opened to be allowed, and for what the new file copies of it: nothing
    // was written.
    close(fd);
    return writer;
}

namespace {

bool make_folder(const char* path, ts_failure& why)
{
    struct stat file;
    if (stat(path, &file) == 0) {
        why = ts_failure::file_in_folder_path;
        return S_ISDIR(file.st_mode);
    }
    if (mkdir(path, 0777) == 0 || errno == EEXIST)
        return true;
    why = failure_of_error(errno);
    return false;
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

std::size_t ts_file_system::mapping_granularity()
{
    static const long page_size = sysconf(_SC_PAGESIZE);
    TS_CHECK(page_size > 0);
    return static_cast<std::size_t>(page_size);
}

std::unique_ptr<ts_reader> ts_file_system::open_reader(const char* path, ts_failure* why)
{
    release_commit_hold();
    ts_failure cause = ts_failure::none;
    ts_failure& failure = why ? *why : cause;
    failure = ts_failure::none;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; regular
    // files ignore the flag.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        failure = is_path_not_found(errno) ? ts_failure::no_such_file : failure_of_error(errno);
        return nullptr;
    }
    struct stat file;
    if (fstat(fd, &file) != 0)
        failure = failure_of_error(errno);
    else if (S_ISDIR(file.st_mode))
        failure = ts_failure::a_folder;
    else if (!S_ISREG(file.st_mode))
        failure = ts_failure::not_a_regular_file;
    else if (static_cast<std::uint64_t>(file.st_size) > max_file_size)
        failure = ts_failure::too_large_to_read;
    if (failure != ts_failure::none) {
        close(fd);
        return nullptr;
    }
    auto size = static_cast<std::size_t>(file.st_size);
    // Mapping costs a few system calls and page faults; below one mapping
    // unit a single read is cheaper. A mapped file keeps its descriptor, to
    // tell later whether it was cut short. A file that refuses to be mapped
    // (sysfs, some FUSE files) is read instead.
    if (size >= mapping_granularity()) {
        std::unique_ptr<ts_reader> mapped = map_whole(fd, file);
        if (mapped)
            return mapped;
    }
    std::unique_ptr<ts_reader> reader = read_to_end(fd, size, failure);
    close(fd); // opened for reading: a failed close loses nothing
    return reader;
}

std::unique_ptr<ts_writer> ts_file_system::open_once(const char* path, bool& folder_missing,
                                                     ts_failure& why)
{
    release_commit_hold();
    open_result result;
    std::unique_ptr<ts_writer> writer = create_writer(path, result, why);
    folder_missing = !writer && result == open_result::path_not_found;
    return writer;
}

std::string ts_file_system::as_made(const char* path)
{
    return path;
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

bool ts_file_system::make_folders(const std::string& folder_path, ts_failure* why)
{
    ts_failure cause = ts_failure::none;
    ts_failure& failure = why ? *why : cause;
    std::string prefix = folder_path;
    // Position 0 is skipped: the empty prefix before a leading "/" is the
    // root, which always exists.
    for (std::size_t i = 1; i < prefix.size(); ++i) {
        if (prefix[i] != '/')
            continue;
        prefix[i] = '\0';
        bool made = make_folder(prefix.c_str(), failure);
        prefix[i] = '/';
        if (!made)
            return false;
    }
    return make_folder(prefix.c_str(), failure);
}

} // namespace tessra
