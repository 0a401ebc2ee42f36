// The file system on Windows. Every platform call of the tool lives here.
// Paths are 8-bit strings in the process's code page (GetACP(): UTF-8 under
// the program's manifest, the system's code page where that is not
// honoured), read by its characters (ts_paths_win32.h).
#include "ts_file_system.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include <windows.h>

namespace tessra {

namespace {

// Blocks of 1 GiB keep every WriteFile call well inside a DWORD.
constexpr std::size_t max_write_block = std::size_t(1) << 30;

// The bound of each part of a path that folder_part accepts, in characters:
// that of the system's path splitter, whose buffers hold 256 with the
// terminator.
constexpr std::size_t max_part_length = 255;

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// The offset of the character after the one at `at`. A lead byte at the end
// of the string stands alone.
std::size_t next_character(const std::string& text, std::size_t at, unsigned code_page)
{
    if (code_page != CP_UTF8 && at + 1 < text.size() &&
        IsDBCSLeadByteEx(code_page, static_cast<unsigned char>(text[at])))
        return at + 2;
    return at + 1;
}

// Characters as the system counts them (UTF-16 units), which is what its
// limits on names are in.
std::size_t character_count(const std::string& text, std::size_t from, std::size_t to,
                            unsigned code_page)
{
    if (from >= to)
        return 0;
    int count = MultiByteToWideChar(code_page, 0, text.data() + from, static_cast<int>(to - from),
                                    nullptr, 0);
    return count > 0 ? static_cast<std::size_t>(count) : to - from;
}

// "C:" and the like. A colon elsewhere separates nothing.
std::size_t drive_length(const std::string& path, unsigned code_page)
{
    return path.size() >= 2 && path[1] == ':' && next_character(path, 0, code_page) == 1 ? 2 : 0;
}

// ---------------------------------------------------------------------------
// Readers

// The view stays valid only while the file and mapping handles are open; the
// file handle, shared for reading only, also keeps anyone (this tool
// included) from opening the file for writing while it is mapped.
class ts_mmap_reader_win32 : public ts_reader {
public:
    ts_mmap_reader_win32(HANDLE file, HANDLE mapping, const void* view, std::size_t size)
        : file_(file), mapping_(mapping), view_(view)
    {
        data = cursor = static_cast<const unsigned char*>(view);
        end = data + size;
    }

    ~ts_mmap_reader_win32() override
    {
        TS_CHECK(UnmapViewOfFile(view_));
        TS_CHECK(CloseHandle(mapping_));
        TS_CHECK(CloseHandle(file_));
    }

    ts_mmap_reader_win32(const ts_mmap_reader_win32&) = delete;
    ts_mmap_reader_win32& operator=(const ts_mmap_reader_win32&) = delete;

private:
    HANDLE file_;
    HANDLE mapping_;
    const void* view_;
};

std::unique_ptr<ts_reader> copy_into_heap(HANDLE file, DWORD size)
{
    // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
    auto* buffer = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    DWORD got = 0;
    bool read = buffer && ReadFile(file, buffer, size, &got, nullptr) && got == size;
    CloseHandle(file); // opened for reading: a failed close loses nothing
    if (!read) {
        std::free(buffer);
        return nullptr;
    }
    auto* reader = new (std::nothrow) ts_temp_reader(buffer, size);
    if (!reader)
        std::free(buffer);
    return std::unique_ptr<ts_reader>(reader);
}

std::unique_ptr<ts_reader> map_whole(HANDLE file, DWORD size)
{
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, size, nullptr);
    if (!mapping) {
        CloseHandle(file);
        return nullptr;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    if (!view) {
        CloseHandle(mapping);
        CloseHandle(file);
        return nullptr;
    }
    auto* reader = new (std::nothrow) ts_mmap_reader_win32(file, mapping, view, size);
    if (!reader) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        CloseHandle(file);
    }
    return std::unique_ptr<ts_reader>(reader);
}

// ---------------------------------------------------------------------------
// Writers

class ts_file_writer_win32;

// Writers whose temporary file is not yet in place. The console handler
// runs on a thread of its own, so the list, the creation of the temporary
// files and the renames are guarded.
SRWLOCK pending_lock = SRWLOCK_INIT;
ts_file_writer_win32* pending_writers = nullptr;

BOOL WINAPI remove_temp_files_on_exit(DWORD event);

// A replacement's data must be on disk before it takes an existing save's
// place: NTFS journals the rename but not the data, so a power cut after an
// unflushed rename can leave the save empty. TESSRA_WITHOUT_SYNC, a switch
// for tests only, builds the program that forgets it, which a test of lost
// writes must catch.
bool flush_to_disk(HANDLE file)
{
#ifdef TESSRA_WITHOUT_SYNC
    (void)file;
    return true;
#else
    return FlushFileBuffers(file) != 0;
#endif
}

// An output written either in place (a device, which cannot be replaced) or,
// for a disk file, into a temporary file beside the target that finish()
// moves over it: the target is never seen half written.
class ts_file_writer_win32 : public ts_writer {
public:
    explicit ts_file_writer_win32(HANDLE file) : file_(file) {}

    // An output for `target_path`, a full path, still without its temporary
    // file. `replaces` when an existing file is to be replaced.
    ts_file_writer_win32(std::string target_path, bool replaces)
        : file_(INVALID_HANDLE_VALUE), target_path_(std::move(target_path)), replaces_(replaces)
    {
    }

    ~ts_file_writer_win32() override
    {
        // The output is being discarded, so a failing close changes nothing.
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
        if (pending_) {
            AcquireSRWLockExclusive(&pending_lock);
            DeleteFileA(temp_path_.c_str());
            unlist();
            ReleaseSRWLockExclusive(&pending_lock);
        }
    }

    ts_file_writer_win32(const ts_file_writer_win32&) = delete;
    ts_file_writer_win32& operator=(const ts_file_writer_win32&) = delete;

    bool in_place() const override { return target_path_.empty(); }

    // Creates the temporary file `temp_path`, which must not exist yet. It
    // is listed for clean-up before it is made, under the lock, so that a
    // Ctrl-C at any moment either finds it or comes before it. NO_ERROR, or
    // the system's error.
    DWORD create_temp(const std::string& temp_path)
    {
        AcquireSRWLockExclusive(&pending_lock);
        temp_path_ = temp_path;
        next_ = pending_writers;
        pending_writers = this;
        pending_ = true;
        file_ = CreateFileA(temp_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD error = file_ == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
        if (error != NO_ERROR)
            unlist(); // someone else's file, perhaps: not to be removed
        ReleaseSRWLockExclusive(&pending_lock);
        return error;
    }

    bool write_bytes(const void* bytes, std::size_t size) override
    {
        const auto* next = static_cast<const unsigned char*>(bytes);
        while (size > 0 && !failed_) {
            DWORD put = 0;
            DWORD block = static_cast<DWORD>(size < max_write_block ? size : max_write_block);
            if (!WriteFile(file_, next, block, &put, nullptr) || put == 0) {
                failed_ = true;
                break;
            }
            next += put;
            size -= put;
            position_ += put;
        }
        return !failed_;
    }

    bool seek(std::uint32_t position) override
    {
        LONG high = 0;
        DWORD low = SetFilePointer(file_, static_cast<LONG>(position), &high, FILE_BEGIN);
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
            return false;
        if (high != 0 || low != position)
            return false;
        position_ = position;
        return true;
    }

    std::uint32_t tell() override { return static_cast<std::uint32_t>(position_); }

    bool finish() override
    {
        if (file_ == INVALID_HANDLE_VALUE)
            return false;
        bool ok = !failed_ && (!replaces_ || flush_to_disk(file_));
        ok = CloseHandle(file_) && ok;
        file_ = INVALID_HANDLE_VALUE;
        if (!pending_)
            return ok;
        AcquireSRWLockExclusive(&pending_lock);
        bool keep_temp = false;
        if (ok)
            ok = put_in_place(keep_temp);
        if (!ok && !keep_temp)
            DeleteFileA(temp_path_.c_str());
        unlist();
        ReleaseSRWLockExclusive(&pending_lock);
        return ok;
    }

    static void remove_pending_files()
    {
        for (const ts_file_writer_win32* writer = pending_writers; writer; writer = writer->next_)
            DeleteFileA(writer->temp_path_.c_str());
    }

private:
    // Moves the temporary file over the target. Refused while anyone (a
    // mapped input of this run, the game) holds the target open without
    // delete sharing, and for a target made read-only since it was opened;
    // the target is then as it was. `keep_temp` is set when the temporary
    // file has become the only copy of the save.
    bool put_in_place(bool& keep_temp)
    {
        if (!replaces_)
            return MoveFileExA(temp_path_.c_str(), target_path_.c_str(),
                               MOVEFILE_REPLACE_EXISTING) != 0;
        // What Windows keeps for a file replaced in place (its attributes,
        // security settings and streams) is what ReplaceFileA carries over.
        if (ReplaceFileA(target_path_.c_str(), temp_path_.c_str(), nullptr, 0, nullptr, nullptr))
            return true;
        DWORD error = GetLastError();
        if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
            error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            return false;
        // The old file has already left the target's name, and the new one,
        // complete and flushed, is the only copy of the save there is.
        if (MoveFileExA(temp_path_.c_str(), target_path_.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        keep_temp = true;
        return false;
    }

    void unlist()
    {
        ts_file_writer_win32** link = &pending_writers;
        while (*link != this)
            link = &(*link)->next_;
        *link = next_;
        pending_ = false;
    }

    HANDLE file_;
    bool failed_ = false;
    std::uint64_t position_ = 0;
    bool pending_ = false;
    std::string temp_path_;
    std::string target_path_;
    bool replaces_ = false;
    ts_file_writer_win32* next_ = nullptr;
};

BOOL WINAPI remove_temp_files_on_exit(DWORD)
{
    AcquireSRWLockExclusive(&pending_lock);
    // The temporary files were opened with delete sharing, so they can go
    // while the main thread still writes. The lock stays held: no output may
    // be put in place now, and the process is about to end.
    ts_file_writer_win32::remove_pending_files();
    return FALSE; // on to the default handler, which ends the process
}

void install_console_handler()
{
    static bool installed = false;
    if (!installed)
        installed = SetConsoleCtrlHandler(remove_temp_files_on_exit, TRUE) != 0;
}

// `path` made absolute, as ReplaceFileA wants it (wine refuses a relative
// path), or none.
std::optional<std::string> full_path(const std::string& path)
{
    DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return std::nullopt;
    std::string full(size, '\0');
    DWORD length = GetFullPathNameA(path.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size)
        return std::nullopt;
    full.resize(length);
    return full;
}

// A name for the temporary file beside `target`, a full path: ".NAME.ID",
// or only the last digits of ID where that would make the path longer than
// both the target's and MAX_PATH - 1 characters, or the name longer than
// 255. A target the system takes therefore never fails for the length of
// its temporary file's name. The ID varies from call to call.
std::string temp_path_beside(const std::string& target)
{
    static unsigned counter = 0;
    char id[16];
    int id_length =
        std::snprintf(id, sizeof id, "%08lx%02x", static_cast<unsigned long>(GetCurrentProcessId()),
                      counter++ & 0xFF);
    unsigned code_page = GetACP();
    std::size_t name = win32::file_name_offset(target, code_page);
    std::size_t folder_length = character_count(target, 0, name, code_page);
    std::size_t limit = character_count(target, 0, target.size(), code_page);
    if (limit < MAX_PATH - 1)
        limit = MAX_PATH - 1;
    std::size_t room = limit - folder_length;
    if (room > max_part_length)
        room = max_part_length;
    std::string long_name = "." + target.substr(name) + "." + id;
    if (character_count(long_name, 0, long_name.size(), code_page) <= room)
        return target.substr(0, name) + long_name;
    std::size_t digits = static_cast<std::size_t>(id_length);
    if (digits > room)
        digits = room;
    return target.substr(0, name) + (id + id_length - digits);
}

enum class open_result { opened, path_not_found, failed };

// A temporary file beside `target`, to be moved over it; `replaces` when
// `target` is an existing file.
std::unique_ptr<ts_writer> open_replacement(const std::string& target, bool replaces,
                                            open_result& result)
{
    result = open_result::failed;
    install_console_handler();
    std::optional<std::string> full_target = full_path(target);
    if (!full_target)
        return nullptr;
    std::unique_ptr<ts_file_writer_win32> writer(new (std::nothrow)
                                                     ts_file_writer_win32(*full_target, replaces));
    if (!writer)
        return nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        DWORD error = writer->create_temp(temp_path_beside(*full_target));
        if (error == NO_ERROR) {
            result = open_result::opened;
            return writer;
        }
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            continue;
        if (error == ERROR_PATH_NOT_FOUND)
            result = open_result::path_not_found;
        return nullptr;
    }
    return nullptr;
}

std::unique_ptr<ts_writer> create_writer(const char* path, open_result& result)
{
    result = open_result::failed;
    std::string target = path;
    // A path without a file name ("", "saves\\", "c:") names no file to write.
    if (win32::file_name_offset(target, GetACP()) == target.size())
        return nullptr;
    // Opening an existing file for writing tells a device from a disk file,
    // and is refused for a read-only file, while the file is mapped by this
    // run, or while it is open elsewhere without write sharing: such a file
    // is not replaced either.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_PATH_NOT_FOUND)
            result = open_result::path_not_found;
        if (error != ERROR_FILE_NOT_FOUND)
            return nullptr;
        return open_replacement(target, false, result);
    }
    if (GetFileType(file) == FILE_TYPE_DISK) {
        // The system refuses to open a read-only file for writing, but wine
        // lets a process running as root do it.
        BY_HANDLE_FILE_INFORMATION information;
        bool writable = GetFileInformationByHandle(file, &information) &&
                        !(information.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
        CloseHandle(file);
        return writable ? open_replacement(target, true, result) : nullptr;
    }
    auto* writer = new (std::nothrow) ts_file_writer_win32(file);
    if (!writer) {
        CloseHandle(file);
        return nullptr;
    }
    result = open_result::opened;
    return std::unique_ptr<ts_writer>(writer);
}

bool make_folder(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return CreateDirectoryA(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

void ts_buffer_release::operator()(unsigned char* data) const
{
    std::free(data);
}

ts_buffer ts_file_system::allocate_result(std::size_t size, bool)
{
    // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
    return ts_buffer(static_cast<unsigned char*>(std::malloc(size ? size : 1)));
}

bool ts_file_system::opens_unseen(const char*)
{
    // Only opening a path tells a device ("NUL", "CON", a pipe) from a disk
    // file here, so no output is opened before its content is known.
    return false;
}

unsigned ts_file_system::processor_count()
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    unsigned count = 0;
    for (; process_mask; process_mask &= process_mask - 1)
        ++count;
    return count > 0 ? count : 1;
}

namespace {

// The longest line written to a console as UTF-16, with room for its "\r".
constexpr std::size_t console_line_limit = 1024;

// A console shows text given as UTF-16 right whatever its own code page;
// bytes would be read in that code page, which is seldom the process's.
// False when the error stream is no console (or the line cannot go there),
// and nothing was written.
bool write_to_console(const char* line, std::size_t length)
{
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !console || !GetConsoleMode(console, &mode))
        return false;
    bool line_end = length > 0 && line[length - 1] == '\n';
    std::size_t text = line_end ? length - 1 : length;
    // Each byte gives at most one UTF-16 unit.
    static wchar_t wide[console_line_limit + 2];
    if (text > console_line_limit)
        return false;
    int count = 0;
    if (text > 0) {
        count = MultiByteToWideChar(CP_ACP, 0, line, static_cast<int>(text), wide,
                                    static_cast<int>(console_line_limit));
        if (count <= 0)
            return false;
    }
    // The same line end as the error stream's text mode gives a file.
    if (line_end) {
        wide[count++] = L'\r';
        wide[count++] = L'\n';
    }
    DWORD written = 0;
    for (int at = 0; at < count; at += static_cast<int>(written)) {
        if (!WriteConsoleW(console, wide + at, static_cast<DWORD>(count - at), &written, nullptr) ||
            written == 0)
            return at != 0; // a line partly shown is not shown twice
    }
    return true;
}

} // namespace

void write_message_line(const char* line, std::size_t length)
{
    // A file or a pipe gets the bytes as they are: the process's code page,
    // UTF-8 under the program's manifest.
    if (!write_to_console(line, length))
        std::fwrite(line, 1, length, stderr);
}

ts_file_system& ts_file_system::get()
{
    static ts_file_system instance;
    return instance;
}

std::size_t ts_file_system::mapping_granularity()
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwAllocationGranularity;
}

std::unique_ptr<ts_reader> ts_file_system::open_reader(const char* path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER size;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.HighPart != 0) {
        CloseHandle(file);
        return nullptr;
    }
    // Mapping costs a few system calls and page faults, and views start on
    // granularity boundaries; below one unit a single read is cheaper.
    if (size.LowPart < mapping_granularity())
        return copy_into_heap(file, size.LowPart);
    return map_whole(file, size.LowPart);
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
    return win32::folder_part(path, GetACP());
}

bool ts_file_system::folder_exists(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ts_file_system::make_folders(const std::string& folder_path)
{
    // An empty first prefix (a path rooted without a drive, or a network
    // path) can be neither found nor made, and fails.
    std::string prefix = folder_path;
    for (std::size_t separator : win32::separator_offsets(folder_path, GetACP())) {
        char kept = prefix[separator];
        prefix[separator] = '\0';
        bool made = make_folder(prefix.c_str());
        prefix[separator] = kept;
        if (!made)
            return false;
    }
    return make_folder(prefix.c_str());
}

std::size_t win32::file_name_offset(const std::string& path, unsigned code_page)
{
    std::size_t name = drive_length(path, code_page);
    for (std::size_t at = name; at < path.size(); at = next_character(path, at, code_page)) {
        if (is_separator(path[at]))
            name = at + 1;
    }
    return name;
}

std::optional<std::string> win32::folder_part(const std::string& path, unsigned code_page)
{
    std::size_t name = file_name_offset(path, code_page);
    std::size_t extension = path.size();
    for (std::size_t at = name; at < path.size(); at = next_character(path, at, code_page)) {
        if (path[at] == '.')
            extension = at;
    }
    if (character_count(path, drive_length(path, code_page), name, code_page) > max_part_length ||
        character_count(path, name, extension, code_page) > max_part_length ||
        character_count(path, extension, path.size(), code_page) > max_part_length)
        return std::nullopt;
    std::string result = path.substr(0, name);
    for (std::size_t at = 0; at < result.size(); at = next_character(result, at, code_page)) {
        if (result[at] >= 'A' && result[at] <= 'Z')
            result[at] = static_cast<char>(result[at] - 'A' + 'a');
    }
    return result;
}

std::vector<std::size_t> win32::separator_offsets(const std::string& path, unsigned code_page)
{
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < path.size(); at = next_character(path, at, code_page)) {
        if (is_separator(path[at]))
            offsets.push_back(at);
    }
    return offsets;
}

} // namespace tessra
