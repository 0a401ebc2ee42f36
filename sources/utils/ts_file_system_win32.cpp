// The file system on Windows. Every platform call of the tool lives here.
// Paths are 8-bit strings in the system's code page.
#include "ts_file_system.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// "C:" and the like. A colon elsewhere is refused by the system.
std::size_t drive_length(const std::string& path, unsigned code_page)
{
    return path.size() >= 2 && path[1] == ':' && next_character(path, 0, code_page) == 1 ? 2 : 0;
}

std::string folder_of(const std::string& path)
{
    return path.substr(0, win32::file_name_offset(path, GetACP()));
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
// runs on a thread of its own, so the list and the renames are guarded.
SRWLOCK pending_lock = SRWLOCK_INIT;
ts_file_writer_win32* pending_writers = nullptr;

BOOL WINAPI remove_temp_files_on_exit(DWORD event);

// An output written either in place (a device, which cannot be replaced) or,
// for a disk file, into a temporary file beside the target that finish()
// moves over it: the target is never seen half written.
class ts_file_writer_win32 : public ts_writer {
public:
    explicit ts_file_writer_win32(HANDLE file) : file_(file) {}

    // Takes over `temp_path`, a file just created that this writer now owns.
    ts_file_writer_win32(HANDLE file, std::string temp_path, std::string target_path)
        : file_(file), temp_path_(std::move(temp_path)), target_path_(std::move(target_path))
    {
        AcquireSRWLockExclusive(&pending_lock);
        next_ = pending_writers;
        pending_writers = this;
        pending_ = true;
        ReleaseSRWLockExclusive(&pending_lock);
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
        bool ok = CloseHandle(file_) && !failed_;
        file_ = INVALID_HANDLE_VALUE;
        if (!pending_)
            return ok;
        AcquireSRWLockExclusive(&pending_lock);
        // Refused while anyone (a mapped input of this run, the game) holds
        // the target open without delete sharing; the target is then as it
        // was.
        if (ok)
            ok = MoveFileExA(temp_path_.c_str(), target_path_.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!ok)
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

enum class open_result { opened, path_not_found, failed };

// A temporary file beside `target`, to be moved over it.
std::unique_ptr<ts_writer> open_replacement(const std::string& target, open_result& result)
{
    install_console_handler();
    std::string folder = folder_of(target);
    // Short enough that the added characters never make the name too long.
    std::string name = target.substr(folder.size()).substr(0, 200);
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08lx%02x",
                      static_cast<unsigned long>(GetCurrentProcessId()), counter++ & 0xFF);
        std::string temp_path = folder + "." + name + suffix;
        HANDLE file =
            CreateFileA(temp_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            result =
                error == ERROR_PATH_NOT_FOUND ? open_result::path_not_found : open_result::failed;
            return nullptr;
        }
        auto* writer = new (std::nothrow) ts_file_writer_win32(file, temp_path, target);
        if (!writer) {
            CloseHandle(file);
            DeleteFileA(temp_path.c_str());
            result = open_result::failed;
            return nullptr;
        }
        result = open_result::opened;
        return std::unique_ptr<ts_writer>(writer);
    }
    result = open_result::failed;
    return nullptr;
}

std::unique_ptr<ts_writer> create_writer(const char* path, open_result& result)
{
    result = open_result::failed;
    std::string target = path;
    // A path without a file name ("", "saves\", "c:") names no file to write.
    if (win32::file_name_offset(target, GetACP()) == target.size())
        return nullptr;
    // Opening an existing file for writing tells a device from a disk file,
    // and is refused while the file is mapped by this run (or open
    // elsewhere without write sharing), as creating it over would be.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_PATH_NOT_FOUND)
            result = open_result::path_not_found;
        if (error != ERROR_FILE_NOT_FOUND)
            return nullptr;
        return open_replacement(path, result);
    }
    if (GetFileType(file) == FILE_TYPE_DISK) {
        CloseHandle(file);
        return open_replacement(path, result);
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

ts_buffer ts_file_system::allocate_result(std::size_t size)
{
    // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
    return ts_buffer(static_cast<unsigned char*>(std::malloc(size ? size : 1)));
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
