// The writer: an output file in the making, as the container sees it.
// The file system opens one for a path (ts_file_system.h); one source file
// per platform implements it. Nothing here names a platform type.
#pragma once

#include "ts_failure.h"

#include <cstddef>
#include <cstdint>

namespace tessra {

// An output file in the making. Nothing is visible at the output path
// until finish() succeeds: a writer destroyed before that leaves the old
// file (or no file) where it was.
class ts_writer {
public:
    // Discards an output that was not finished.
    virtual ~ts_writer() = default;

    // Appends `size` bytes at the current position. False when the bytes
    // could not all be written (a full disk, a size limit, an I/O error).
    virtual bool write_bytes(const void* bytes, std::size_t size) = 0;

    // Moves to an absolute position. False when the output cannot seek.
    virtual bool seek(std::uint32_t position) = 0;

    // The current position.
    virtual std::uint32_t tell() = 0;

    // True for an output written where it is (a device, a FIFO, a
    // descriptor), whose readers see every byte as it is written; false for
    // a file that is put in place only by finish().
    virtual bool in_place() const = 0;

    // What map_output() did.
    enum class map_result { mapped, refused, failed };

    // For a result made straight in the file's own pages: gives the new
    // file `length` bytes on the disk at once and, as `mapped`, sets `data`
    // to them as writable memory. Since the space is taken first, a full
    // disk or a size limit fails here (`failed`: the output is then only
    // to be discarded), before anything is made. `refused` where the
    // platform, the file system or the output cannot (an output written in
    // place, bytes already written): the output is as it was, and
    // write_bytes() works as ever. With `fault_ahead`, for memory that will
    // be written from its start to its end, helper threads fault its pages
    // in meanwhile, as allocate_result (ts_memory.h) does.
    virtual map_result map_output(std::size_t length, unsigned char*& data,
                                  bool fault_ahead = false)
    {
        (void)length;
        (void)fault_ahead;
        data = nullptr;
        return map_result::refused;
    }

    // Ends the memory of map_output(); the output is its first `length`
    // bytes. False when the file cannot be cut to them, or a page of the
    // memory could not be kept (a file system that found no room for it
    // after all): the output is then only to be discarded.
    virtual bool unmap_output(std::size_t length)
    {
        (void)length;
        return false;
    }

    // Closes the output and puts it in place. False when that fails; the
    // old file at the output path is then unchanged. Once an output is in
    // place, the signals that would end the process are held off until it
    // exits or opens its next file, so that it ends with its own status.
    virtual bool finish() = 0;

    // Why the step that last returned false (or `failed`) failed: the
    // system's error, in the words of ts_failure.
    virtual ts_failure failure() const { return ts_failure::other; }
};

} // namespace tessra
