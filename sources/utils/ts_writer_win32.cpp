// The writer on Windows: its output, its temporary file beside the target,
// the steps that the writer's protocol (ts_writer.cpp) is made of here,
// and the functions that open its output. The file system
// (ts_file_system_win32.cpp) chooses one for a path and makes the writer
// over what it opened; what a console event is to clean up, and where the
// commit stands, is registered with ts_signals.h.
#include "ts_writer_win32.h"
#include "ts_disk_win32.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"
#include "ts_signals.h"
#include "ts_writer_steps.h"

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

// Blocks of 1 GiB keep every WriteFile call well inside a DWORD.
constexpr std::size_t max_write_block = std::size_t(1) << 30;

// ---------------------------------------------------------------------------
// Writers

void (*commit_pause)(win32::commit_stage) = nullptr;
win32::replace_call replace_stand_in = nullptr;
win32::move_call move_stand_in = nullptr;

// ReplaceFileA, or the tests' stand-in for it. False with `error` set when
// the file was not replaced.
bool replace_file(const std::string& target, const std::string& replacement,
                  const std::string& backup, DWORD& error)
{
    if (replace_stand_in) {
        error = replace_stand_in(target.c_str(), replacement.c_str(), backup.c_str());
        return error == NO_ERROR;
    }
    if (ReplaceFileA(target.c_str(), replacement.c_str(), backup.c_str(), 0, nullptr, nullptr))
        return true;
    error = GetLastError();
    return false;
}

void pause_at(win32::commit_stage stage)
{
    if (commit_pause)
        commit_pause(stage);
}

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

// Marks the file open as `file` (opened with DELETE access) to be removed
// when its last handle closes, or takes the mark off again. A run that is
// killed (TerminateProcess, End Task) closes its handles with it, so a
// marked temporary file goes with the run.
bool set_delete_on_close(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

bool file_exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Antivirus scanners, the search indexer, backup and sync clients open a
// fresh or replaced file for a moment, and a move fails while they hold it
// (or the save) without delete sharing. Such a move is retried for this
// long in all, with waits that double from the first.
constexpr ULONGLONG retry_for_ms = 2000;
constexpr DWORD first_wait_ms = 10;

// Whether `error` from a move onto `target` can come from another
// program's handle and go when it closes. A read-only target gives
// ERROR_ACCESS_DENIED too, but for good.
bool transient(DWORD error, const std::string& target)
{
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED: // both files keep their names
        return true;
    case ERROR_ACCESS_DENIED: {
        DWORD attributes = GetFileAttributesA(target.c_str());
        return attributes == INVALID_FILE_ATTRIBUTES ||
               !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    }
    default:
        return false;
    }
}

// The waits between the attempts at a move: doubling from first_wait_ms,
// retry_for_ms in all, cut short by a console event.
class retry_pacing {
public:
    // Waits before the next attempt, with the temporary file `temp_path`
    // marked for deletion meanwhile, as it was while it was written. False,
    // at once, when the time is up or the run was interrupted.
    bool wait(const std::string& temp_path)
    {
        ULONGLONG spent = GetTickCount64() - started_;
        if (commit_interrupted() || spent >= retry_for_ms)
            return false;
        DWORD wait = next_;
        if (wait > retry_for_ms - spent)
            wait = static_cast<DWORD>(retry_for_ms - spent);
        next_ *= 2;
        HANDLE held = CreateFileA(temp_path.c_str(), DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        bool marked = held != INVALID_HANDLE_VALUE && set_delete_on_close(held, true);
        Sleep(wait);
        // Should the mark not come off, the file goes as the handle closes,
        // and the next attempt fails with the old save kept.
        if (marked)
            set_delete_on_close(held, false);
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        return !commit_interrupted();
    }

private:
    ULONGLONG started_ = GetTickCount64();
    DWORD next_ = first_wait_ms;
};

// Whether a file at `target` may still be replaced: a plain file, or none.
// A folder or a reparse point (a link, a junction) put there since the run
// opened it is another program's or the user's: ReplaceFileA would move it
// aside as the old save (wine does), and what a link leads to is not the
// save that was opened. Checked before every attempt, as each wait leaves
// time for it to change.
bool may_replace(const std::string& target)
{
    DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// Moves `from` to `to`, waiting with `pacing` while another program's
// handle refuses it.
bool move_file(const std::string& from, const std::string& to, DWORD flags, retry_pacing& pacing,
               const std::string& temp_path)
{
    for (;;) {
        if (!may_replace(to))
            return false;
        DWORD error = NO_ERROR;
        if (move_stand_in)
            error = move_stand_in(from.c_str(), to.c_str(), flags);
        else if (!MoveFileExA(from.c_str(), to.c_str(), flags))
            error = GetLastError();
        if (error == NO_ERROR)
            return true;
        if (!transient(error, to) || !pacing.wait(temp_path))
            return false;
    }
}

std::string temp_path_beside(const std::string& target);

// A path beside `target` (a full path) that nothing has, for the old file
// while ReplaceFileA moves it; none when none is found.
std::optional<std::string> unused_path_beside(const std::string& target)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = temp_path_beside(target);
        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
            GetLastError() == ERROR_FILE_NOT_FOUND)
            return path;
    }
    return std::nullopt;
}

// An output in the making. It is written either in place (a device, which
// cannot be replaced) or, for a disk file, into a temporary file beside the
// target that the commit moves over it: the target is never seen half
// written.
struct win32_output : ts_output {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool marked = false;    // the temporary file goes when `file` closes
    DWORD error = NO_ERROR; // the error of the first step that failed
};

win32_output& as_win32(ts_output& out)
{
    return static_cast<win32_output&>(out);
}

// Marks the output failed by `error`, and returns false; the first such
// error is the one the output keeps.
bool fail(win32_output& out, DWORD error)
{
    out.failed = true;
    if (out.error == NO_ERROR)
        out.error = error;
    return false;
}

// Writes `size` bytes at the output's position. False, and the output
// failed, when they cannot all be written.
bool write_all(win32_output& out, const unsigned char* next, std::size_t size)
{
    while (size > 0 && !out.failed) {
        DWORD put = 0;
        DWORD block = static_cast<DWORD>(size < max_write_block ? size : max_write_block);
        if (!WriteFile(out.file, next, block, &put, nullptr)) {
            fail(out, GetLastError());
            break;
        }
        // A write that moves nothing without an error finds no room.
        if (put == 0) {
            fail(out, ERROR_DISK_FULL);
            break;
        }
        next += put;
        size -= put;
        out.position += put;
    }
    return !out.failed;
}

// Removes the old file, which ReplaceFileA left at `backup`. Another
// program may have opened it meanwhile; it is waited for like a move.
void remove_old_file(const std::string& backup)
{
    retry_pacing pacing;
    while (!DeleteFileA(backup.c_str())) {
        if (!transient(GetLastError(), backup) || !pacing.wait(backup)) {
            report("old file left as %s", backup.c_str());
            return;
        }
    }
}

// How ReplaceFileA's attempts on a target ended.
enum class replace_outcome { replaced, refused, moved_aside };

// Replaces the target with the output's temporary file, leaving the old
// file at `backup`, then removes it. `moved_aside` when the old file has
// left the target's name, or the target has gone meanwhile, with the new
// file not yet in its place.
replace_outcome replace_keeping_old(const win32_output& out, const std::string& backup,
                                    retry_pacing& pacing)
{
    for (;;) {
        if (!may_replace(out.target_path))
            return replace_outcome::refused;
        DWORD error = NO_ERROR;
        if (replace_file(out.target_path, out.temp_path, backup, error)) {
            remove_old_file(backup);
            return replace_outcome::replaced;
        }
        if (file_exists(backup) || !file_exists(out.target_path))
            return replace_outcome::moved_aside;
        if (!transient(error, out.target_path) || !pacing.wait(out.temp_path))
            return replace_outcome::refused;
    }
}

// Ends a replacement that ReplaceFileA left half done. The new file,
// complete and flushed, takes the target's name, or the old one goes back
// to it and the result is false. `temp_kept` as for put_in_place.
bool finish_moved_aside(const win32_output& out, const std::string& backup, retry_pacing& pacing,
                        bool& temp_kept)
{
    if (move_file(out.temp_path, out.target_path,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, pacing, out.temp_path)) {
        if (file_exists(backup))
            remove_old_file(backup);
        return true;
    }
    temp_kept = true;
    if (file_exists(backup)) {
        retry_pacing again;
        if (move_file(backup, out.target_path, MOVEFILE_WRITE_THROUGH, again, out.temp_path)) {
            temp_kept = false;
            return false;
        }
        report("old file left as %s", backup.c_str());
    }
    report("output left as %s", out.temp_path.c_str());
    return false;
}

// Moves the temporary file over the target. Retried for a while when
// another program holds either open without delete sharing; refused at
// once for a target made read-only since it was opened, for a folder or
// a reparse point found at its name, and when the target cannot be
// replaced for good. The target is then as it was,
// unless `temp_kept` is set: the temporary file is then the only copy
// of the new output, and a message line said where it is.
bool put_in_place(const win32_output& out, bool& temp_kept)
{
    retry_pacing pacing;
    if (!out.replacing)
        return move_file(out.temp_path, out.target_path, MOVEFILE_REPLACE_EXISTING, pacing,
                         out.temp_path);
    // What Windows keeps for a file replaced in place (its attributes,
    // security settings and streams) is what ReplaceFileA carries over.
    // Given a backup name of this run's own, it leaves the old file
    // either at the target or at that name, so every outcome is known.
    std::optional<std::string> backup = unused_path_beside(out.target_path);
    if (!backup)
        return false;
    replace_outcome outcome = replace_keeping_old(out, *backup, pacing);
    if (outcome != replace_outcome::moved_aside)
        return outcome == replace_outcome::replaced;
    return finish_moved_aside(out, *backup, pacing, temp_kept);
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

// Creates the temporary file `temp_path`, which must not exist yet, and
// marks it for deletion until it is put in place. It is registered for
// the handler's removal before it is made, under a signal_block, so that a
// Ctrl-C at any moment either finds it or comes before it. NO_ERROR, or the
// system's error.
DWORD create_temp(win32_output& out, const std::string& temp_path)
{
    signal_block block;
    out.temp_path = temp_path;
    out.pending_file.path = out.temp_path.c_str();
    remove_file_on_signal(out.pending_file);
    out.pending = true;
    out.file = CreateFileA(out.temp_path.c_str(), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = out.file == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
    if (error != NO_ERROR) {
        // Someone else's file, perhaps: not to be removed.
        dont_remove_file_on_signal(out.pending_file);
        out.pending = false;
    } else {
        // A file system that cannot mark it keeps the named file, which the
        // clean-up here still removes on a console event.
        out.marked = set_delete_on_close(out.file, true);
    }
    return error;
}

} // namespace

// ---------------------------------------------------------------------------
// The steps of the writer's protocol (ts_writer.cpp)

bool write_step(ts_output& out, const unsigned char* bytes, std::size_t size)
{
    return write_all(as_win32(out), bytes, size);
}

bool seek_step(ts_output& output, std::uint32_t position)
{
    win32_output& out = as_win32(output);
    LONG high = 0;
    DWORD low = SetFilePointer(out.file, static_cast<LONG>(position), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return fail(out, GetLastError());
    if (high != 0 || low != position)
        return fail(out, ERROR_SEEK);
    out.position = position;
    return true;
}

// No output is made in its own pages here.
ts_writer::map_result map_step(ts_output&, std::size_t, unsigned char*& data, bool)
{
    data = nullptr;
    return ts_writer::map_result::refused;
}

bool unmap_step(ts_output&, std::size_t)
{
    return false;
}

bool sync_data_step(ts_output& output)
{
    win32_output& out = as_win32(output);
    return !out.failed && (!out.replacing || flush_to_disk(out.file) || fail(out, GetLastError()));
}

bool close_in_place_step(ts_output& output)
{
    win32_output& out = as_win32(output);
    bool ok = CloseHandle(out.file) || fail(out, GetLastError());
    out.file = INVALID_HANDLE_VALUE;
    return ok;
}

bool before_commit_step(ts_output&, bool ok)
{
    return ok;
}

bool open_commit_window_step(ts_output& output, bool ok)
{
    win32_output& out = as_win32(output);
    begin_commit();
    pause_at(win32::commit_stage::started);
    // The mark comes off only now, just before the moves, which cannot take
    // a file that is to be deleted.
    if (ok && out.marked)
        ok = set_delete_on_close(out.file, false) || fail(out, GetLastError());
    ok = (CloseHandle(out.file) || fail(out, GetLastError())) && ok;
    out.file = INVALID_HANDLE_VALUE;
    return ok;
}

bool put_in_place_step(ts_output& output, bool& temp_kept)
{
    win32_output& out = as_win32(output);
    temp_kept = false;
    if (!put_in_place(out, temp_kept))
        // A folder put at the output's name meanwhile is refused before any
        // call that would say so.
        return fail(out, is_folder(out.target_path.c_str()) ? ERROR_DIRECTORY : GetLastError());
    pause_at(win32::commit_stage::placed);
    return true;
}

void remove_step(const std::string& path)
{
    // A file still marked for deletion refuses this, and goes when its
    // handle closes.
    DeleteFileA(path.c_str());
}

void close_commit_window_step(ts_output&, bool in_place)
{
    end_commit(in_place);
}

bool after_commit_step(ts_output&, bool ok)
{
    return ok;
}

void discard_step(ts_output& output)
{
    win32_output& out = as_win32(output);
    // The output is being discarded, so a failing close changes nothing. A
    // marked file goes as it closes.
    if (out.file != INVALID_HANDLE_VALUE)
        CloseHandle(out.file);
    out.file = INVALID_HANDLE_VALUE;
}

ts_failure failure_step(const ts_output& output)
{
    const auto& out = static_cast<const win32_output&>(output);
    return out.error == NO_ERROR ? ts_failure::other : failure_of_error(out.error);
}

// ---------------------------------------------------------------------------
// The openers

std::unique_ptr<ts_output> replacement_output(const std::string& target, bool replaces,
                                              open_result& result, ts_failure& why)
{
    result = open_result::failed;
    install_console_handler();
    std::optional<std::string> full_target = full_path(target);
    if (!full_target) {
        why = ts_failure::name_too_long;
        return nullptr;
    }
    why = ts_failure::out_of_memory;
    std::unique_ptr<win32_output> out(new (std::nothrow) win32_output);
    if (!out)
        return nullptr;
    out->target_path = *full_target;
    out->replacing = replaces;
    for (int attempt = 0; attempt < 100; ++attempt) {
        DWORD error = create_temp(*out, temp_path_beside(*full_target));
        if (error == NO_ERROR) {
            result = open_result::opened;
            return out;
        }
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            continue;
        if (error == ERROR_PATH_NOT_FOUND)
            result = open_result::path_not_found;
        why = failure_of_error(error);
        return nullptr;
    }
    why = ts_failure::other; // every temporary name taken
    return nullptr;
}

std::unique_ptr<ts_output> in_place_output(void* file)
{
    std::unique_ptr<win32_output> out(new (std::nothrow) win32_output);
    if (!out) {
        CloseHandle(static_cast<HANDLE>(file));
        return nullptr;
    }
    out->file = static_cast<HANDLE>(file);
    out->in_place = true;
    return out;
}

void win32::set_commit_pause(void (*pause)(commit_stage stage))
{
    commit_pause = pause;
}

void win32::set_replace_call(replace_call replace)
{
    replace_stand_in = replace;
}

void win32::set_move_call(move_call move)
{
    move_stand_in = move;
}

} // namespace tessra
