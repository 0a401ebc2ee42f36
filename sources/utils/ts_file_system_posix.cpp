// The file system on POSIX systems. Every platform call of the tool lives
// here.
#include "ts_file_system.h"
#include "ts_messages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <new>

#include <sched.h>

#include <fcntl.h>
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

// From this size a result buffer asks for huge pages: a fresh buffer then
// faults in 2 MiB at a time instead of 4 KiB, which takes about half the
// system time of packing or unpacking a large save.
constexpr std::size_t huge_page_size = std::size_t(2) << 20;

// Symbolic links followed at most, as the kernel does.
constexpr int max_link_hops = 40;

// Signals that end the process while an output is being written. Their
// handler removes the unfinished temporary file first.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The power-cut test builds the tool once without syncing, to show that it
// notices the loss; nothing else leaves the syncs out.
#ifdef TESSRA_WITHOUT_SYNC
constexpr bool sync_to_disk = false;
#else
constexpr bool sync_to_disk = true;
#endif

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

bool sync_folder(const std::string& folder)
{
    if (!sync_to_disk)
        return true;
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // EINVAL: the file system cannot sync a folder; there is nothing more
    // to be done for the rename there.
    bool ok = sync_file(fd) || errno == EINVAL;
    close(fd); // opened for reading: a failed close loses nothing
    return ok;
}

std::string folder_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Holds off the cleanup signals while the list of temporary files and the
// files themselves change together.
class signal_block {
public:
    signal_block()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal_number : cleanup_signals)
            sigaddset(&set, signal_number);
        TS_CHECK(sigprocmask(SIG_BLOCK, &set, &saved_) == 0);
    }
    ~signal_block() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;

private:
    sigset_t saved_;
};

// ---------------------------------------------------------------------------
// Readers

class ts_mmap_reader_posix;

// The readers that hold a mapping, so that open_writer can refuse their
// files (a mapped input must not be replaced under the tool's own feet),
// and so that the SIGBUS handler can tell their pages.
ts_mmap_reader_posix* mapped_readers = nullptr;
std::size_t mapped_page_size = 0;

extern "C" void replace_lost_page(int signal_number, siginfo_t* info, void* context);

class ts_mmap_reader_posix : public ts_reader {
public:
    // Takes over `fd` and the mapping `view`.
    ts_mmap_reader_posix(int fd, void* view, std::size_t size, dev_t device, ino_t inode)
        : fd_(fd), view_(view), size_(size), device_(device), inode_(inode), next_(mapped_readers)
    {
        data = cursor = static_cast<const unsigned char*>(view);
        end = data + size;
        mapped_readers = this;
    }

    ~ts_mmap_reader_posix() override
    {
        ts_mmap_reader_posix** link = &mapped_readers;
        while (*link != this)
            link = &(*link)->next_;
        *link = next_;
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
    static void install_bus_error_handler()
    {
        struct sigaction action {};
        action.sa_sigaction = replace_lost_page;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        TS_CHECK(sigaction(SIGBUS, &action, nullptr) == 0);
    }

    // Called from the handler; true when `address` was a page of a mapped
    // input, which now reads as zeros.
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
    ts_mmap_reader_posix* next_;
    volatile bool lost_page_ = false;
};

extern "C" void replace_lost_page(int, siginfo_t* info, void*)
{
    // Any other bus error gets the default action when the access is retried.
    if (!ts_mmap_reader_posix::replace_page_at(info->si_addr))
        signal(SIGBUS, SIG_DFL);
}

bool read_whole(int fd, unsigned char* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false; // an error, or the file shrank since fstat
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::unique_ptr<ts_reader> copy_into_heap(int fd, std::size_t size)
{
    // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
    auto* buffer = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (!buffer)
        return nullptr;
    if (!read_whole(fd, buffer, size)) {
        std::free(buffer);
        return nullptr;
    }
    auto* reader = new (std::nothrow) ts_temp_reader(buffer, size);
    if (!reader)
        std::free(buffer);
    return std::unique_ptr<ts_reader>(reader);
}

// Takes over `fd`.
std::unique_ptr<ts_reader> map_whole(int fd, const struct stat& file, std::size_t page_size)
{
    auto size = static_cast<std::size_t>(file.st_size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* reader =
        new (std::nothrow) ts_mmap_reader_posix(fd, view, size, file.st_dev, file.st_ino);
    if (!reader) {
        TS_CHECK(munmap(view, size) == 0);
        close(fd);
        return nullptr;
    }
    mapped_page_size = page_size;
    ts_mmap_reader_posix::install_bus_error_handler();
    return std::unique_ptr<ts_reader>(reader);
}

// ---------------------------------------------------------------------------
// Writers

class ts_file_writer_posix;

// Writers whose temporary file is not yet in place; the signal handler
// walks this list, so it only changes under a signal_block.
ts_file_writer_posix* pending_writers = nullptr;

extern "C" void remove_temp_files_and_die(int signal_number);

// An output written either in place (a device or FIFO, which cannot be
// replaced) or, for a regular file, into a temporary file beside the
// target that finish() renames over it: the target is never seen half
// written, whatever stops the run.
class ts_file_writer_posix : public ts_writer {
public:
    explicit ts_file_writer_posix(int fd) : fd_(fd) {}

    // Takes over `temp_path`, an existing file that this writer now owns.
    // `replacing` says that it will replace an existing file, which is then
    // synced to disk. Call under a signal_block.
    ts_file_writer_posix(int fd, std::string temp_path, std::string target_path, bool replacing)
        : fd_(fd), replacing_(replacing), temp_path_(std::move(temp_path)),
          target_path_(std::move(target_path)), next_(pending_writers)
    {
        pending_writers = this;
        pending_ = true;
    }

    ~ts_file_writer_posix() override
    {
        // The output is being discarded, so a failing close changes nothing.
        if (fd_ >= 0)
            close(fd_);
        if (pending_) {
            signal_block block;
            unlink(temp_path_.c_str());
            unlist();
        }
    }

    ts_file_writer_posix(const ts_file_writer_posix&) = delete;
    ts_file_writer_posix& operator=(const ts_file_writer_posix&) = delete;

    bool write_bytes(const void* bytes, std::size_t size) override
    {
        const auto* next = static_cast<const unsigned char*>(bytes);
        while (size > 0 && !failed_) {
            ssize_t put = write(fd_, next, std::min(size, max_write_block));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                failed_ = true;
                break;
            }
            next += put;
            size -= static_cast<std::size_t>(put);
            position_ += static_cast<std::uint64_t>(put);
        }
        return !failed_;
    }

    bool seek(std::uint32_t position) override
    {
        if (lseek(fd_, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position))
            return false;
        position_ = position;
        return true;
    }

    std::uint32_t tell() override { return static_cast<std::uint32_t>(position_); }

    bool finish() override
    {
        if (fd_ < 0)
            return false;
        // Only a file that replaces a save is synced: a new file puts nothing
        // old at risk, and a device is the system's to flush.
        bool ok = !failed_ && (!replacing_ || sync_file(fd_));
        // A failing close can mean lost data (a full disk on a network or
        // delayed-allocation file system), so it fails the write.
        ok = close(fd_) == 0 && ok;
        fd_ = -1;
        if (!pending_)
            return ok;
        signal_block block;
        if (ok)
            ok = rename(temp_path_.c_str(), target_path_.c_str()) == 0;
        if (!ok)
            unlink(temp_path_.c_str());
        unlist();
        // The rename is on disk only once the folder is. Should that fail,
        // the new file is in place but may not survive a power cut, which
        // is reported as a failed write.
        if (ok && replacing_)
            ok = sync_folder(folder_of(target_path_));
        return ok;
    }

    static void remove_pending_files()
    {
        for (const ts_file_writer_posix* writer = pending_writers; writer; writer = writer->next_)
            unlink(writer->temp_path_.c_str());
    }

private:
    void unlist()
    {
        ts_file_writer_posix** link = &pending_writers;
        while (*link != this)
            link = &(*link)->next_;
        *link = next_;
        pending_ = false;
    }

    int fd_;
    bool replacing_ = false;
    bool failed_ = false;
    std::uint64_t position_ = 0;
    bool pending_ = false;
    std::string temp_path_;
    std::string target_path_;
    ts_file_writer_posix* next_ = nullptr;
};

extern "C" void remove_temp_files_and_die(int signal_number)
{
    ts_file_writer_posix::remove_pending_files();
    // SA_RESETHAND has restored the default action, and the signal stays
    // blocked until this handler returns: then it ends the process, so the
    // caller sees the run was killed by it.
    raise(signal_number);
}

// Looked at for each output, so that a signal set to its default action
// since the last one is covered too. Called under a signal_block, so that
// no signal meets the handler before an ignored signal is put back.
void install_cleanup_handlers()
{
    struct sigaction action {};
    action.sa_handler = remove_temp_files_and_die;
    sigemptyset(&action.sa_mask);
    for (int other : cleanup_signals)
        sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : cleanup_signals) {
        struct sigaction previous;
        TS_CHECK(sigaction(signal_number, &action, &previous) == 0);
        // A signal ignored by whoever started the tool (nohup, a background
        // job) stays ignored.
        if (previous.sa_handler == SIG_IGN)
            TS_CHECK(sigaction(signal_number, &previous, nullptr) == 0);
    }
}

mode_t process_umask()
{
    // umask() can only be read by setting it; the tool has one thread.
    static const mode_t mask = [] {
        mode_t current = umask(0);
        umask(current);
        return current;
    }();
    return mask;
}

enum class open_result { opened, path_not_found, failed };

bool is_path_not_found(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The file that `path` finally names, following symbolic links, so that a
// link's target is replaced rather than the link. `file` gets that file's
// status and `lookup_error` is 0, or `lookup_error` says why there is none.
// None for a link loop.
std::optional<std::string> resolve_links(const char* path, struct stat& file, int& lookup_error)
{
    std::string current = path;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        lookup_error = lstat(current.c_str(), &file) == 0 ? 0 : errno;
        if (lookup_error != 0 || !S_ISLNK(file.st_mode))
            return current;
        char target[PATH_MAX];
        ssize_t length = readlink(current.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
            return std::nullopt;
        std::string next(target, static_cast<std::size_t>(length));
        current = next[0] == '/' ? next : folder_of(current) + next;
    }
    return std::nullopt;
}

// A temporary file beside `target` that will replace it. `old` describes
// the file being replaced, or is null when there is none.
std::unique_ptr<ts_writer> open_replacement(const std::string& target, const struct stat* old,
                                            open_result& result)
{
    std::string folder = folder_of(target);
    // Short enough that the added characters never make the name too long.
    std::string name = target.substr(folder.size()).substr(0, 200);
    std::string temp_path = folder + "." + name + ".XXXXXX";

    signal_block block;
    install_cleanup_handlers();
    int fd = mkostemp(&temp_path[0], O_CLOEXEC);
    if (fd < 0) {
        result = is_path_not_found(errno) ? open_result::path_not_found : open_result::failed;
        return nullptr;
    }
    bool ok;
    if (old) {
        // Keep the owner where the process may (as root, on a user's save);
        // elsewhere the new file is the user's own, as with any rename.
        if (old->st_uid != geteuid() || old->st_gid != getegid())
            (void)!fchown(fd, old->st_uid, old->st_gid);
        ok = fchmod(fd, old->st_mode & 07777) == 0;
    } else {
        ok = fchmod(fd, 0666 & ~process_umask()) == 0;
    }
    ts_file_writer_posix* writer = nullptr;
    if (ok)
        writer = new (std::nothrow) ts_file_writer_posix(fd, temp_path, target, old != nullptr);
    if (!writer) {
        close(fd);
        unlink(temp_path.c_str());
        result = open_result::failed;
        return nullptr;
    }
    result = open_result::opened;
    return std::unique_ptr<ts_writer>(writer);
}

std::unique_ptr<ts_writer> create_writer(const char* path, open_result& result)
{
    result = open_result::failed;
    struct stat file;
    int lookup_error;
    std::optional<std::string> target = resolve_links(path, file, lookup_error);
    // A path without a file name ("", "saves/") names no file to write.
    if (!target || target->empty() || target->back() == '/')
        return nullptr;
    if (lookup_error != 0) {
        if (!is_path_not_found(lookup_error))
            return nullptr;
        return open_replacement(*target, nullptr, result);
    }
    if (S_ISDIR(file.st_mode) || ts_mmap_reader_posix::is_mapped(file))
        return nullptr;
    if (S_ISREG(file.st_mode))
        return open_replacement(*target, &file, result);
    // A device or FIFO is written where it is: it cannot be replaced, and
    // removing or re-moding /dev/null would be damage.
    int fd = open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    auto* writer = new (std::nothrow) ts_file_writer_posix(fd);
    if (!writer) {
        close(fd);
        return nullptr;
    }
    result = open_result::opened;
    return std::unique_ptr<ts_writer>(writer);
}

bool make_folder(const char* path)
{
    struct stat file;
    if (stat(path, &file) == 0)
        return S_ISDIR(file.st_mode);
    return mkdir(path, 0777) == 0 || errno == EEXIST;
}

} // namespace

void ts_buffer_release::operator()(unsigned char* data) const
{
    if (mapped_size)
        TS_CHECK(munmap(data, mapped_size) == 0);
    else
        std::free(data);
}

ts_buffer ts_file_system::allocate_result(std::size_t size)
{
    if (size < huge_page_size) {
        // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
        return ts_buffer(static_cast<unsigned char*>(std::malloc(size ? size : 1)));
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        return nullptr;
    // Only advice: without huge pages the buffer works all the same.
    (void)madvise(data, size, MADV_HUGEPAGE);
    return ts_buffer(static_cast<unsigned char*>(data), ts_buffer_release{size});
}

unsigned ts_file_system::processor_count()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<unsigned>(count) : 1;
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
    // tell later whether it was cut short.
    if (size >= mapping_granularity())
        return map_whole(fd, file, mapping_granularity());
    std::unique_ptr<ts_reader> reader = copy_into_heap(fd, size);
    close(fd); // opened for reading: a failed close loses nothing
    return reader;
}

std::unique_ptr<ts_writer> ts_file_system::open_writer(const char* path)
{
    open_result result;
    std::unique_ptr<ts_writer> writer = create_writer(path, result);
    if (writer || result != open_result::path_not_found)
        return writer;
    std::optional<std::string> folder = folder_part(path);
    if (!folder || !make_folders(*folder))
        return nullptr;
    return create_writer(path, result);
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
