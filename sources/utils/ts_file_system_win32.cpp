// The file system on Windows: the readers, folders, the error stream and
// the ts_file_system methods. Its siblings: ts_writer_win32.cpp (the
// writer, its temporary file and its commit), ts_paths_win32.cpp (paths
// read by their characters in a code page); ts_file_system_win32.h is what
// they share.
//
// Paths are 8-bit strings in the process's code page (GetACP(): UTF-8 under
// the program's manifest, the system's code page where that is not
// honoured), read by its characters (ts_paths_win32.h).
#include "ts_file_system_win32.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"
#include "ts_signals.h"
#include "ts_threads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>

#include <windows.h>

namespace tessra {

namespace {

// ---------------------------------------------------------------------------
// Readers

// The view stays valid only while the file and mapping handles are open; the
// file handle, shared for reading only, also keeps anyone (this tool
// included) from opening the file for writing while it is mapped. A page
// the file loses while it is mapped (a network share or a removable disk
// that fails) raises a fault on the thread that reads it; the handler
// (ts_signals_win32.cpp) puts zeros in the view's place instead and marks
// it, so the conversion goes on to fail as the input is not intact.
class ts_mmap_reader_win32 : public ts_reader {
public:
    ts_mmap_reader_win32(HANDLE file, HANDLE mapping, const void* view, std::size_t size)
        : file_(file), mapping_(mapping)
    {
        data = cursor = static_cast<const unsigned char*>(view);
        end = data + size;
        watch_.start = view;
        watch_.size = size;
        watch_view(watch_);
    }

    ~ts_mmap_reader_win32() override
    {
        unwatch_view(watch_);
        void* view = const_cast<void*>(watch_.start);
        switch (watch_.state.load()) {
        case view_state::mapped:
            TS_CHECK(UnmapViewOfFile(view));
            break;
        case view_state::zeros:
            TS_CHECK(VirtualFree(view, 0, MEM_RELEASE));
            break;
        default:
            break;
        }
        TS_CHECK(CloseHandle(mapping_));
        TS_CHECK(CloseHandle(file_));
    }

    // Windows keeps a mapped file from being cut short, but wine lets a
    // Linux program do it, and a file on a network share may change on
    // the server.
    bool intact() const override
    {
        LARGE_INTEGER now;
        return watch_.state.load() == view_state::mapped && GetFileSizeEx(file_, &now) &&
               static_cast<std::uint64_t>(now.QuadPart) >= watch_.size;
    }

    ts_mmap_reader_win32(const ts_mmap_reader_win32&) = delete;
    ts_mmap_reader_win32& operator=(const ts_mmap_reader_win32&) = delete;

private:
    HANDLE file_;
    HANDLE mapping_;
    ts_watched_view watch_;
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

bool make_folder(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return CreateDirectoryA(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

bool ts_file_system::opens_unseen(const char* path)
{
    // The name first: the system takes "NUL" for a file's name in some
    // calls (wine gives it the attributes of one), and asking about a pipe
    // may open it.
    if (win32::may_name_device(path, GetACP()))
        return false;
    WIN32_FILE_ATTRIBUTE_DATA file;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &file)) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // A reparse point (a symbolic link, a junction) may lead to a device.
    // wine answers for a FIFO, a socket or a device of its host with an
    // error, ERROR_INVALID_PARAMETER, and so are not taken as files either.
    return !(file.dwFileAttributes &
             (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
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
    // The folders were made in lower case. In a case-sensitive folder (a
    // per-folder setting of NTFS, which WSL sets) only that spelling finds
    // them; elsewhere it names the same file as the path given.
    return create_writer(win32::as_created(path, GetACP()).c_str(), result);
}

bool ts_file_system::names_a_file(const char* path)
{
    // A path without a file name ("", "saves\\", "saves/", "c:") names no
    // file to write.
    std::string whole = path;
    return win32::file_name_offset(whole, GetACP()) != whole.size();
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

} // namespace tessra
