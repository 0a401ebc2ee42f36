// The file system on Windows: the readers, the choice of writer for a
// path, folders and the ts_file_system methods. Below it: the writer, its
// temporary file and its commit (ts_writer_win32.h), paths read by their
// characters in a code page (ts_paths_win32.h), the errors' words
// (ts_disk_win32.h).
//
// Paths are 8-bit strings in the process's code page (GetACP(): UTF-8 under
// the program's manifest, the system's code page where that is not
// honoured), read by its characters (ts_paths_win32.h).
#include "ts_file_system_win32.h"
#include "ts_disk_win32.h"
#include "ts_list.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"
#include "ts_signals.h"
#include "ts_writer_win32.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <windows.h>

namespace tessra {

namespace {

// ---------------------------------------------------------------------------
// Readers

// Which file a handle has open: its volume and its index on it.
struct file_identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
};

bool identity_of(HANDLE file, file_identity& identity)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information))
        return false;
    identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
                information.nFileIndexLow};
    return true;
}

class ts_mmap_reader_win32;

// The mapped inputs, so that a failed open of one for writing is told as
// the run's own input rather than another program's file. Only the thread
// that opens readers and writers walks it.
ts_list<ts_mmap_reader_win32> mapped_readers;

// The view stays valid only while the file and mapping handles are open; the
// file handle, shared for reading only, also keeps anyone (this tool
// included) from opening the file for writing while it is mapped. A page
// the file loses while it is mapped (a network share or a removable disk
// that fails) raises a fault on the thread that reads it; the handler
// (ts_signals_win32.cpp) puts zeros in the view's place instead and marks
// it, so the conversion goes on to fail as the input is not intact.
class ts_mmap_reader_win32 : public ts_reader, public ts_list_node<ts_mmap_reader_win32> {
public:
    ts_mmap_reader_win32(const char* path, HANDLE file, HANDLE mapping, const void* view,
                         std::size_t size)
        : file_(file), mapping_(mapping), path_(path)
    {
        data = cursor = static_cast<const unsigned char*>(view);
        end = data + size;
        watch_.start = view;
        watch_.size = size;
        watch_.path = path_.c_str();
        watch_view(watch_);
        known_ = identity_of(file, identity_);
        mapped_readers.push(*this);
    }

    ~ts_mmap_reader_win32() override
    {
        mapped_readers.remove(*this);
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

    static bool is_mapped(const file_identity& file)
    {
        for (const ts_mmap_reader_win32* reader = mapped_readers.first(); reader;
             reader = ts_list<ts_mmap_reader_win32>::after(*reader))
            if (reader->known_ && reader->identity_.volume == file.volume &&
                reader->identity_.high == file.high && reader->identity_.low == file.low)
                return true;
        return false;
    }

private:
    HANDLE file_;
    HANDLE mapping_;
    std::string path_;
    ts_watched_view watch_;
    bool known_ = false;
    file_identity identity_;
};

std::unique_ptr<ts_reader> copy_into_heap(HANDLE file, DWORD size, ts_failure& why)
{
    // malloc(0) may give null; one byte keeps "no buffer" unambiguous.
    auto* buffer = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    DWORD got = 0;
    bool read = buffer && ReadFile(file, buffer, size, &got, nullptr);
    if (!buffer)
        why = ts_failure::out_of_memory;
    else if (!read)
        why = failure_of_error(GetLastError());
    else if (got != size)
        why = ts_failure::cut_short;
    CloseHandle(file); // opened for reading: a failed close loses nothing
    if (!read || got != size) {
        std::free(buffer);
        return nullptr;
    }
    auto* reader = new (std::nothrow) ts_temp_reader(buffer, size);
    if (!reader) {
        why = ts_failure::out_of_memory;
        std::free(buffer);
    }
    return std::unique_ptr<ts_reader>(reader);
}

std::unique_ptr<ts_reader> map_whole(const char* path, HANDLE file, DWORD size, ts_failure& why)
{
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, size, nullptr);
    if (!mapping) {
        why = failure_of_error(GetLastError());
        CloseHandle(file);
        return nullptr;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    if (!view) {
        why = failure_of_error(GetLastError());
        CloseHandle(mapping);
        CloseHandle(file);
        return nullptr;
    }
    why = ts_failure::out_of_memory;
    auto* reader = new (std::nothrow) ts_mmap_reader_win32(path, file, mapping, view, size);
    if (!reader) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        CloseHandle(file);
    }
    return std::unique_ptr<ts_reader>(reader);
}

bool make_folder(const char* path, ts_failure& why)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        why = ts_failure::file_in_folder_path;
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    if (CreateDirectoryA(path, nullptr))
        return true;
    DWORD error = GetLastError();
    why = failure_of_error(error);
    return error == ERROR_ALREADY_EXISTS;
}

} // namespace

bool is_mapped_input(void* file)
{
    file_identity identity;
    return identity_of(static_cast<HANDLE>(file), identity) &&
           ts_mmap_reader_win32::is_mapped(identity);
}

namespace {

// The writer over the output that the Windows writer's opener gives: the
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

std::unique_ptr<ts_writer> open_replacement(const std::string& target, bool replaces,
                                            open_result& result, ts_failure& why)
{
    return writer_over(replacement_output(target, replaces, result, why), result, why);
}

// A writer that writes through `file` where it is, taking it over; null
// only for want of memory.
std::unique_ptr<ts_writer> write_in_place(void* file, open_result& result, ts_failure& why)
{
    why = ts_failure::out_of_memory;
    return writer_over(in_place_output(file), result, why);
}

// Whether `path` is an input this run has mapped: a file it holds open
// itself, which refuses a writer as another program's would.
bool is_mapped(const char* path)
{
    HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool mapped = is_mapped_input(file);
    CloseHandle(file);
    return mapped;
}

// The writer for `path`: in place for a device, otherwise a temporary file
// that the commit moves over the target. Null with `result` saying whether
// the path's folder was missing, and `why` why.
std::unique_ptr<ts_writer> create_writer(const char* path, open_result& result, ts_failure& why)
{
    result = open_result::failed;
    std::string target = path;
    if (!ts_file_system::get().names_a_file(path)) {
        why = ts_failure::names_no_file;
        return nullptr;
    }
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
        if (error == ERROR_FILE_NOT_FOUND)
            return open_replacement(target, false, result, why);
        why = failure_of_error(error);
        if (error == ERROR_ACCESS_DENIED && is_folder(path))
            why = ts_failure::folder_at_output;
        else if (error == ERROR_SHARING_VIOLATION && is_mapped(path))
            why = ts_failure::own_input;
        return nullptr;
    }
    if (GetFileType(file) == FILE_TYPE_DISK) {
        // The system refuses to open a read-only file for writing, but wine
        // lets a process running as root do it.
        BY_HANDLE_FILE_INFORMATION information;
        bool writable = GetFileInformationByHandle(file, &information) &&
                        !(information.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
        CloseHandle(file);
        if (writable)
            return open_replacement(target, true, result, why);
        why = ts_failure::no_permission;
        return nullptr;
    }
    return write_in_place(file, result, why);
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

std::size_t ts_file_system::mapping_granularity()
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwAllocationGranularity;
}

std::unique_ptr<ts_reader> ts_file_system::open_reader(const char* path, ts_failure* why)
{
    ts_failure cause = ts_failure::none;
    ts_failure& failure = why ? *why : cause;
    failure = ts_failure::none;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        failure = error == ERROR_ACCESS_DENIED && is_folder(path) ? ts_failure::a_folder
                                                                  : failure_of_error(error);
        return nullptr;
    }
    LARGE_INTEGER size;
    if (GetFileType(file) != FILE_TYPE_DISK)
        failure = ts_failure::not_a_regular_file;
    else if (!GetFileSizeEx(file, &size))
        failure = failure_of_error(GetLastError());
    else if (size.HighPart != 0)
        failure = ts_failure::too_large_to_read;
    if (failure != ts_failure::none) {
        CloseHandle(file);
        return nullptr;
    }
    // Mapping costs a few system calls and page faults, and views start on
    // granularity boundaries; below one unit a single read is cheaper.
    if (size.LowPart < mapping_granularity())
        return copy_into_heap(file, size.LowPart, failure);
    return map_whole(path, file, size.LowPart, failure);
}

std::unique_ptr<ts_writer> ts_file_system::open_once(const char* path, bool& folder_missing,
                                                     ts_failure& why)
{
    open_result result;
    std::unique_ptr<ts_writer> writer = create_writer(path, result, why);
    folder_missing = !writer && result == open_result::path_not_found;
    return writer;
}

// The folders were made in lower case. In a case-sensitive folder (a
// per-folder setting of NTFS, which WSL sets) only that spelling finds
// them; elsewhere it names the same file as the path given.
std::string ts_file_system::as_made(const char* path)
{
    return win32::as_created(path, GetACP());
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

bool ts_file_system::make_folders(const std::string& folder_path, ts_failure* why)
{
    ts_failure cause = ts_failure::none;
    ts_failure& failure = why ? *why : cause;
    // An empty first prefix (a path rooted without a drive, or a network
    // path) can be neither found nor made, and fails.
    std::string prefix = folder_path;
    for (std::size_t separator : win32::separator_offsets(folder_path, GetACP())) {
        char kept = prefix[separator];
        prefix[separator] = '\0';
        bool made = make_folder(prefix.c_str(), failure);
        prefix[separator] = kept;
        if (!made)
            return false;
    }
    return make_folder(prefix.c_str(), failure);
}

} // namespace tessra
