// The support layer's file system: whole-file readers, the writer that
// produces an output file (ts_writer.h), and the folder helpers of the
// write step. One source file per platform implements it; nothing here
// names a platform type.
#pragma once

#include "ts_failure.h"
#include "ts_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessra {

// A whole file as one contiguous, read-only image. Clients move `cursor`
// themselves; the file's size is size(), the distance from `data` to `end`.
class ts_reader {
public:
    virtual ~ts_reader() = default;

    // False once the image no longer holds the file as it was opened: a
    // mapped file that another process cut short. Bytes read from it may
    // then be zeros instead of the file's.
    virtual bool intact() const { return true; }

    // The image's length. Computed on addresses, not as `end - data`: a
    // pointer difference is signed, and a view of more than 2 GiB in a
    // 32-bit process would overflow it.
    std::size_t size() const
    {
        return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(end) -
                                        reinterpret_cast<std::uintptr_t>(data));
    }

    const unsigned char* data = nullptr;
    const unsigned char* cursor = nullptr;
    const unsigned char* end = nullptr;
};

// A reader over a heap copy of the file, which it owns and frees.
class ts_temp_reader : public ts_reader {
public:
    // Takes ownership of `buffer`, which must come from std::malloc.
    ts_temp_reader(unsigned char* buffer, std::size_t size) : buffer_(buffer)
    {
        data = cursor = buffer;
        end = buffer + size;
    }
    ~ts_temp_reader() override { std::free(buffer_); }

    ts_temp_reader(const ts_temp_reader&) = delete;
    ts_temp_reader& operator=(const ts_temp_reader&) = delete;

private:
    unsigned char* buffer_;
};

// The process-wide file-system service.
class ts_file_system {
public:
    // The one instance, created on first request.
    static ts_file_system& get();

    // The whole file at `path`, or null when it cannot be opened, is not a
    // regular file, is 4 GiB or larger, or cannot be read. Files smaller
    // than mapping_granularity() are copied into the heap; larger ones are
    // mapped read-only and, while mapped, cannot be opened for writing. A
    // file that cannot be mapped is read to its end, whatever its size says.
    // On null, `why` (when given) says why.
    std::unique_ptr<ts_reader> open_reader(const char* path, ts_failure* why = nullptr);

    // A writer for `path`, or null. Missing folders on the path are
    // created once and the open retried; a path that names no file
    // (names_a_file) gives null with nothing made. An existing special file (a
    // device, a FIFO) or a path naming one of the process's descriptors is
    // written in place; a regular file is replaced only when the writer
    // finishes. A file that this process may not write, or has mapped for
    // reading, cannot be opened. On null, `why` (when given) says why.
    std::unique_ptr<ts_writer> open_writer(const char* path, ts_failure* why = nullptr);

    // Whether `path` could name a file to write. False for the empty path,
    // a path that ends with a folder separator ("saves/", and on Windows
    // "saves\" too), one whose last name is "." or ".." (POSIX) and a
    // drive alone ("c:", Windows): such a path names a folder or nothing,
    // and is refused before any folder on it is made.
    bool names_a_file(const char* path);

    // The folder part of `path`, with its trailing separator ("" for a bare
    // file name), or none when the path is too long to split.
    std::optional<std::string> folder_part(const char* path);

    // True when `path` names an existing folder.
    bool folder_exists(const std::string& path);

    // Creates each missing folder of `folder_path`, left to right. False
    // when a prefix exists but is not a folder, or a folder cannot be made,
    // with `why` (when given) saying which.
    bool make_folders(const std::string& folder_path, ts_failure* why = nullptr);

    // The size from which a file is mapped instead of copied.
    std::size_t mapping_granularity();

    // Whether an output at `path` can be opened before its content is
    // known: no file there yet, or a regular file, which a failed
    // conversion leaves as it was. Opening anything else (a FIFO, a
    // device) would be seen by its reader.
    bool opens_unseen(const char* path);

private:
    ts_file_system() = default;

    // One attempt of open_writer, the platform's own: null with
    // `folder_missing` set when a folder of the path is missing, and `why`
    // why.
    std::unique_ptr<ts_writer> open_once(const char* path, bool& folder_missing, ts_failure& why);

    // `path` spelt as make_folders made its folders: Windows makes them in
    // lower case; `path` itself elsewhere.
    std::string as_made(const char* path);
};

} // namespace tessra
