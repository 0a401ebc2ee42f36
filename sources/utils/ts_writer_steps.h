// The writer's protocol (ts_writer.cpp) and the steps each platform makes
// it of (ts_writer_posix.cpp, ts_writer_win32.cpp), in the shape of a
// temporary file that is kept or discarded: the platform creates the
// output and its temporary file, writes, syncs and puts it in place; the
// protocol orders the steps, keeps the temporary file registered for the
// handler until it is in place or gone, and holds the commit. Internal to
// the writer's files; nothing here names a platform type.
#pragma once

#include "ts_signals.h"
#include "ts_writer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessra {

// An output in the making, as the protocol sees it; each platform's record
// extends it with its handle and what its steps keep (posix_output,
// win32_output), and its steps take it back as that record.
struct ts_output {
    virtual ~ts_output() = default;

    bool open = true;       // its handle is open: until the commit or the discard closes it
    bool in_place = false;  // written where it is (a device, a FIFO, a descriptor)
    bool replacing = false; // replaces an existing file, which is then synced
    bool failed = false;
    std::uint64_t position = 0;
    // The temporary file has the name temp_path and is registered for the
    // handler's removal (pending_file), from the create step, which
    // registers it under the signal_block that made it, until the protocol
    // takes it off.
    bool pending = false;
    std::string temp_path;
    std::string target_path;
    ts_removable_file pending_file;
};

// The writer over `out` (an output just opened); null for want of memory,
// with `out` discarded.
std::unique_ptr<ts_writer> make_file_writer(std::unique_ptr<ts_output> out);

// --- The steps, one source file per platform ----------------------------------
// Each fails the output (failed, and the platform's error) when it fails.

// Writes `size` bytes at the output's position.
bool write_step(ts_output& out, const unsigned char* bytes, std::size_t size);
// Moves to `position`.
bool seek_step(ts_output& out, std::uint32_t position);
// ts_writer::map_output and unmap_output: refused where the platform cannot.
ts_writer::map_result map_step(ts_output& out, std::size_t length, unsigned char*& data,
                               bool fault_ahead);
bool unmap_step(ts_output& out, std::size_t length);

// Whether the data is all written and, for a replacement, on the disk.
bool sync_data_step(ts_output& out);
// Closes an output written in place: false when the close fails.
bool close_in_place_step(ts_output& out);
// Before the commit window opens: the last of the new file's checks that a
// signal may still end (POSIX: the tests' pause, the close of a copy of
// the descriptor, the file's length). Gives whether the commit goes on.
bool before_commit_step(ts_output& out, bool ok);
// Opens the commit window: a signal or console event that comes from here
// waits for the outcome. Then the last steps inside it before the move
// (Windows: the tests' pause, the mark for deletion taken off, the close).
bool open_commit_window_step(ts_output& out, bool ok);
// Puts the new file in place over the target, or beside it as the target's
// name when there was none. `temp_kept`: it failed, and the temporary file
// is the only copy of the new output, which a message line located.
bool put_in_place_step(ts_output& out, bool& temp_kept);
// Removes the temporary file at `path`; its failure changes nothing.
void remove_step(const std::string& path);
// Ends the commit window with its outcome, under a signal_block: from
// `in_place` on, the run ends with its own status.
void close_commit_window_step(ts_output& out, bool in_place);
// After the window: makes the new name durable (the folder's sync) and
// closes what is still open. Gives the commit's result.
bool after_commit_step(ts_output& out, bool ok);
// Closes whatever the output holds, mapped pages included, without
// putting anything in place.
void discard_step(ts_output& out);
// Why the step that failed last failed.
ts_failure failure_step(const ts_output& out);

} // namespace tessra
