// The writer on Windows (ts_writer_win32.cpp): the two ways the file system
// opens one, and the tests' stand-ins in its commit. Internal to the
// support layer's Windows files and their tests; ts_file_system.h stays
// free of Windows types.
#pragma once

#include "ts_writer_steps.h"

#include <memory>
#include <string>

namespace tessra {

enum class open_result { opened, path_not_found, failed };

// The output of a writer that writes through `file` (a HANDLE, of a
// device) where it is, taking it over; null, with `file` closed, for want
// of memory. The file system makes the writer over it (make_file_writer).
std::unique_ptr<ts_output> in_place_output(void* file);

// The output of a writer of a temporary file beside `target`, to be moved
// over it; `replaces` when `target` is an existing file. On null, `result`
// says whether the target's folder was missing, and `why` why.
std::unique_ptr<ts_output> replacement_output(const std::string& target, bool replaces,
                                              open_result& result, ts_failure& why);

} // namespace tessra

namespace tessra::win32 {

// For the tests: where a commit stands when the pause set here is called.
// `started`: the output is about to be put in place; `placed`: it is in
// place, and the commit is about to end. Null (the default) for none.
enum class commit_stage { started, placed };
void set_commit_pause(void (*pause)(commit_stage stage));

// For the tests: a stand-in for ReplaceFileA(target, replacement, backup),
// giving 0 when it replaced the file and the system's error otherwise, with
// the files left as ReplaceFileA leaves them for that error. Null (the
// default) for ReplaceFileA itself.
using replace_call = unsigned long (*)(const char* target, const char* replacement,
                                       const char* backup);
void set_replace_call(replace_call replace);

// For the tests: a stand-in for MoveFileExA(from, to, flags) in the
// commit's moves, giving 0 when it moved the file and the system's error
// otherwise. Null (the default) for MoveFileExA itself.
using move_call = unsigned long (*)(const char* from, const char* to, unsigned long flags);
void set_move_call(move_call move);

} // namespace tessra::win32
